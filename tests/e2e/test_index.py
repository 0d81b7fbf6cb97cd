"""Index pages: the names tried in order, absolute names, names with
variables, the directory test and its messages, random_index, and the
shipped configuration serving html/."""
import os
import shutil
import subprocess

from server import free_port, wait_for
from test_static import (MIME_TYPES, answers, exchange, get, header, split,
                         status_of)

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def tree(prefix):
    html = prefix / "html"
    for d in ["a", "a/sub", "two", "none", "rnd", "rnd1", "rndx", "rndx/d"]:
        (html / d).mkdir(parents=True)
    (html / "a" / "index.html").write_bytes(b"index of a\n")
    (html / "a" / "x.txt").write_bytes(b"x of a\n")
    (html / "two" / "second.html").write_bytes(b"second\n")
    (html / "fallback.html").write_bytes(b"fallback\n")
    (html / "file.txt").write_bytes(b"a file\n")
    for n in ["r1", "r2", "r3"]:
        (html / "rnd" / n).write_bytes(n.encode())
    (html / "rnd" / ".hidden").write_bytes(b"hidden")
    (html / "rnd" / "sub").mkdir()
    (html / "rnd1" / "only").write_bytes(b"only one")
    (html / "rndx" / ".dot").write_bytes(b"dot")
    return html


def start(server, port, body):
    server.start(f"error_log logs/error.log info;\nevents {{ }}\n"
                 f"http {{\ninclude {MIME_TYPES};\n"
                 f"types_hash_max_size 4096;\n"
                 f"server {{\nlisten 127.0.0.1:{port};\n"
                 f"root {server.prefix}/html;\n{body}\n}}\n}}\n")
    wait_for(lambda: exchange(port, b"GET /fallback.html HTTP/1.0\r\n\r\n",
                              timeout=2.0) != b"", what="a first answer")


def test_index_names_in_order(server, prefix):
    html = tree(prefix)
    port = free_port()
    start(server, port,
          "location /two/ { index first.html; index second.html; }\n"
          "location /none/ { index index.php /fallback.html; }\n"
          "location /v/ { alias " + str(html) + "/a/; index $arg_i; }\n"
          "location /al { alias " + str(html) + "/a; }\n"
          "location /nf/ { alias " + str(html) + "/file.txt; }\n"
          "location /ng/ { alias " + str(html) + "/nodir; }\n"
          "location /sub/ { alias " + str(html) + "/a/; index sub; }\n")
    base = f"http://127.0.0.1:{port}".encode()

    for path, status, body in [
            (b"/a/", 200, b"index of a\n"),
            (b"/a/?q=1", 200, b"index of a\n"),
            # two directives make one list, in order
            (b"/two/", 200, b"second\n"),
            # index.php is tested, the absolute name is taken untested
            (b"/none/", 200, b"fallback\n"),
            (b"/v/?i=x.txt", 200, b"x of a\n"),
            (b"/v/?i=/file.txt", 200, b"a file\n"),
            # an alias without its "/": the name follows it directly
            (b"/al/", 200, b"index of a\n"),
            (b"/gone/", 404, None),
            # the directory test: the alias names no directory
            (b"/ng/", 404, None),
            (b"/nf/", 500, None)]:
        got = get(port, path)
        assert status_of(got) == status, (path, got[:200])
        if body is not None:
            assert split(got)[1] == body, path

    # the arguments follow the redirect: "sub" is a directory, whose
    # redirect carries them
    got = get(port, b"/sub/?k=v")
    assert status_of(got) == 301
    assert header(got, b"Location") == base + b"/sub/sub/?k=v"

    server.wait_log(b'"' + str(html).encode()
                    + b'/gone/index.html" is not found')
    server.wait_log(b'"' + str(html).encode() + b'/nodir" is not found')
    server.wait_log(b'"' + str(html).encode() + b'/file.txt" is not a '
                    b'directory')
    assert b"index.php" not in server.log_text()


def test_index_directive_messages(velno, prefix):
    for text, message in [
            ("index /abs.html other.html;",
             b'only the last index in "index" directive should be absolute'),
            ('index a.html "";',
             b'index "" in "index" directive is invalid')]:
        (prefix / "conf" / "velno.conf").write_text(
            "events { } http { server { " + text + " } }\n")
        got = velno("-t", "-p", str(prefix))
        assert message in got.stderr, got.stderr


def test_random_index(server, prefix):
    tree(prefix)
    port = free_port()
    start(server, port,
          "location /rnd/ { random_index on; }\n"
          "location /rnd1/ { random_index on; }\n"
          "location /rndx/ { random_index on; }\n")

    seen = set()
    for _ in range(60):
        got = get(port, b"/rnd/")
        assert status_of(got) == 200
        seen.add(split(got)[1])
    # only the regular files that do not start with "."
    assert seen <= {b"r1", b"r2", b"r3"}
    assert len(seen) >= 2

    for _ in range(10):
        assert split(get(port, b"/rnd1/"))[1] == b"only one"

    # nothing to pick: declined, the core forbids the directory
    assert status_of(get(port, b"/rndx/")) == 403
    assert status_of(get(port, b"/nothere/")) == 404


def test_shipped_configuration_serves_its_page(server, prefix):
    port = free_port()
    shutil.copy(os.path.join(REPO, "conf", "mime.types"),
                prefix / "conf" / "mime.types")
    conf = open(os.path.join(REPO, "conf", "velno.conf")).read()
    assert "listen       8080;" in conf
    conf = conf.replace("listen       8080;", f"listen 127.0.0.1:{port};")
    shutil.copytree(os.path.join(REPO, "html"), prefix / "html")
    server.write_conf(conf)
    server.start()
    wait_for(lambda: answers(port), what="a first answer")

    got = subprocess.run(["curl", "-sS", "-i", f"http://127.0.0.1:{port}/"],
                         stdout=subprocess.PIPE, timeout=30).stdout
    head, body = split(got)
    assert status_of(got) == 200
    assert b"Content-Type: text/html\r\n" in head
    assert body == open(os.path.join(REPO, "html", "index.html"),
                        "rb").read()
    assert b"[warn]" not in server.log_text()
