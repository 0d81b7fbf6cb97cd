"""The http block end to end: -t and -T on HTTP configurations, the
listening sockets as the system shows them, reloads that add and drop a
listen, and the server and location HTTP requests reach (told apart by
the body lengths the test build's content handler sends)."""
import re
import socket
import subprocess

import pytest

from conftest import run_velno
from server import Server, free_port, wait_for

LOG_LINE = re.compile(
    rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[([a-z]+)\] \d+#\d+: ", re.M)


def lines(*texts):
    return "".join(t + "\n" for t in texts).encode()


def check(prefix, text, option="-t"):
    (prefix / "conf" / "velno.conf").write_text(text)
    p = run_velno(option, "-p", str(prefix), cwd=prefix)
    return p.returncode, LOG_LINE.sub(rb"velno: [\1] ", p.stderr), p.stdout


def ok(conf, *before):
    return lines(*before, f"velno: the configuration file {conf} syntax is ok",
                 f"velno: configuration file {conf} test is successful")


def failed(conf, *messages):
    return lines(*messages, f"velno: configuration file {conf} test failed")


@pytest.fixture
def conf(prefix):
    return str(prefix / "conf" / "velno.conf")


@pytest.fixture
def server(prefix):
    s = Server(prefix)
    yield s
    s.kill()


def get(port, path, host_header=None, method="GET", host="127.0.0.1",
        timeout=10.0):
    """One HTTP/1.0 request; (status, body) of the answer, read until the
    close."""
    req = f"{method} {path} HTTP/1.0\r\n"
    if host_header:
        req += f"Host: {host_header}\r\n"
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.settimeout(timeout)
        s.sendall((req + "\r\n").encode())
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body


def serves(port, host="127.0.0.1"):
    try:
        return get(port, "/", host=host, timeout=2.0)[0] > 0
    except (OSError, IndexError, ValueError):
        return False


def refused(port, host="127.0.0.1"):
    try:
        socket.create_connection((host, port), timeout=2.0).close()
    except ConnectionRefusedError:
        return True
    return False


def listening(port):
    """(address, Send-Q) of every listening TCP socket on the port."""
    out = subprocess.run(["ss", "-Hltn", f"sport = :{port}"],
                         capture_output=True, text=True, check=True).stdout
    found = []
    for row in out.splitlines():
        f = row.split()
        found.append((f[3], int(f[2])))
    return sorted(found)


def inode(port):
    """The socket inode of the one listening socket on the port."""
    out = subprocess.run(["ss", "-Hltne", f"sport = :{port}"],
                         capture_output=True, text=True, check=True).stdout
    found = re.findall(r"\bino:(\d+)", out)
    assert len(found) == 1, out
    return int(found[0])


def http_conf(body, extra=""):
    return ("error_log logs/error.log info;\n" + extra +
            "events { }\nhttp {\n" + body + "\n}\n")


# -- configuration tests -----------------------------------------------------

def test_http_configuration_is_ok(prefix, conf):
    port = free_port()
    rc, err, out = check(prefix, "events {}\nhttp {\n"
                         f"    server {{ listen 127.0.0.1:{port};\n"
                         "        server_name a.test *.b.test ~^c\\d+$;\n"
                         "        location / { }\n"
                         "        location = /x { }\n"
                         "        location ~* \\.png$ { }\n"
                         "    }\n}\n")
    assert (rc, err, out) == (0, ok(conf), b"")


def test_dump_lists_the_types_file(prefix, conf):
    types = "types {\n    text/html html;\n}\n"
    (prefix / "conf" / "mime.types").write_text(types)
    text = "events {}\nhttp {\n    include mime.types;\n}\n"
    rc, err, out = check(prefix, text, option="-T")
    mime = str(prefix / "conf" / "mime.types")
    assert (rc, err) == (0, ok(conf))
    assert out == (f"# configuration file {conf}:\n{text}\n"
                   f"# configuration file {mime}:\n{types}\n").encode()


@pytest.mark.parametrize("body, message", [
    ("server { listen 127.0.0.1:{port} fastopen=3; }",
     'velno: [emerg] invalid parameter "fastopen=3" in {conf}:3'),
    ("server { listen 127.0.0.1:{port}; listen 127.0.0.1:{port}; }",
     "velno: [emerg] a duplicate listen 127.0.0.1:{port} in {conf}:3"),
    ("server { location /a { }\nlocation /a { } }",
     'velno: [emerg] duplicate location "/a" in {conf}:4'),
    ("server { listen 127.0.0.1:{port} bind; }\nserver { listen {port}; }",
     'velno: [emerg] "listen 127.0.0.1:{port}" cannot have its own socket '
     "beside the wildcard 0.0.0.0:{port} on this platform"),
    ("server { listen nonexistent.invalid:{port}; }",
     'velno: [emerg] host not found in "nonexistent.invalid:{port}" of the '
     '"listen" directive in {conf}:3'),
    ("server {",
     'velno: [emerg] unexpected end of file, expecting "}" in {conf}:5'),
])
def test_http_configuration_errors(prefix, conf, body, message):
    port = str(free_port())
    rc, err, out = check(prefix, "events {}\nhttp {\n"
                         + body.replace("{port}", port) + "\n}\n")
    assert (rc, out) == (1, b"")
    assert err == failed(conf, message.replace("{port}", port)
                         .replace("{conf}", conf))


def test_unsupported_listen_parameters_are_ignored(prefix, conf):
    port = free_port()
    rc, err, out = check(prefix, "events {}\nhttp {\n"
                         f"server {{ listen 127.0.0.1:{port} reuseport "
                         "deferred accept_filter=httpready multipath; }\n}\n")
    at = f"in {conf}:3"
    assert (rc, out) == (0, b"")
    assert err == ok(
        conf,
        f"velno: [emerg] reuseport is not supported on this platform, "
        f"ignored {at}",
        f"velno: [emerg] the deferred accept is not supported on this "
        f"platform, ignored {at}",
        f'velno: [emerg] accept filters "accept_filter=httpready" are not '
        f"supported on this platform, ignored {at}",
        f"velno: [emerg] multipath is not supported on this platform, "
        f"ignored {at}")


def test_prefix_without_temp_fails(prefix, conf):
    (prefix / "temp").rmdir()
    port = free_port()
    rc, err, out = check(prefix, "events {}\nhttp { server {"
                         f" listen 127.0.0.1:{port}; }} }}\n")
    path = prefix / "temp" / "client_body_temp"
    assert (rc, out) == (1, b"")
    assert err == lines(
        f"velno: the configuration file {conf} syntax is ok",
        f'velno: [emerg] CreateDirectory() "{path}" failed (3: No such '
        "directory or not a directory in the path)",
        f"velno: configuration file {conf} test failed")


# -- sockets, servers and locations ------------------------------------------

def test_sockets_backlog_and_the_location_of_a_request(server, prefix):
    p1, p2 = free_port(), free_port()
    server.start(http_conf(
        f"server {{ listen 127.0.0.1:{p1} backlog=7; listen 127.0.0.1:{p2};\n"
        "  server_name one.test;\n"
        "  location / { test_content 200 1 1; }\n"
        "  location = /a { test_content 200 2 1; }\n"
        "  location ^~ /s/ { test_content 200 3 1; }\n"
        "  location ~* \\.CSS$ { test_content 200 4 1; }\n"
        "  location /img/ { test_auto_redirect; test_content 200 5 1; }\n"
        "  location /l { limit_except GET { } test_content 200 6 1; }\n"
        "}\n"
        f"server {{ listen 127.0.0.1:{p1}; server_name two.test;\n"
        "  location = /a { test_content 200 7 1; } }"),
        ready_port=None)
    wait_for(lambda: serves(p1), what="the first answer")

    assert listening(p1) == [(f"127.0.0.1:{p1}", 7)]
    assert listening(p2) == [(f"127.0.0.1:{p2}", 511)]

    cases = [
        ("one.test", "/a", "GET", (200, 2)),
        ("one.test", "/a/b", "GET", (200, 1)),
        ("one.test", "/s/x.css", "GET", (200, 3)),
        ("one.test", "/x/y.css", "GET", (200, 4)),
        ("one.test", "/img", "GET", (301, None)),
        ("one.test", "/img/x", "GET", (200, 5)),
        ("one.test", "/l", "GET", (200, 6)),
        ("one.test", "/l", "HEAD", (200, 0)),
        # the limit_except block has no content handler of its own
        ("one.test", "/l", "POST", (404, None)),
        ("TWO.test", "/a", "GET", (200, 7)),
        ("TWO.test", "/b", "GET", (404, None)),
        ("other", "/a", "GET", (200, 2)),
    ]
    for host, path, method, (status, size) in cases:
        got = get(p1, path, host, method)
        assert got[0] == status, (host, path, method)
        if size is not None:
            assert len(got[1]) == size, (host, path, method)
    assert get(p2, "/a", "two.test") == (200, b"xx")


def test_two_addresses_on_one_wildcard_socket(server):
    port = free_port()
    server.start(http_conf(
        f"server {{ listen 127.0.0.1:{port};"
        "  location / { test_content 200 1 1; } }\n"
        f"server {{ listen {port}; location / {{ test_content 200 2 1; }} }}"))
    wait_for(lambda: serves(port), what="the first answer")

    assert listening(port) == [(f"0.0.0.0:{port}", 511)]
    assert get(port, "/", "h") == (200, b"x")
    assert get(port, "/", "h", host="127.0.0.2") == (200, b"xx")


def test_ipv6_addresses(server):
    port = free_port()
    server.start(http_conf(
        f"server {{ listen [::1]:{port}; server_name six;"
        "  location / { test_content 200 6 1; } }\n"
        f"server {{ listen 127.0.0.1:{port}; server_name four;"
        "  location / { test_content 200 4 1; } }"))
    wait_for(lambda: serves(port, host="::1"), what="the first answer")

    assert listening(port) == [(f"127.0.0.1:{port}", 511),
                               (f"[::1]:{port}", 511)]
    assert get(port, "/", "x", host="::1") == (200, b"x" * 6)
    assert get(port, "/", "x") == (200, b"x" * 4)


def test_reload_adds_and_drops_a_listen(server):
    p1, p2 = free_port(), free_port()
    server.start(http_conf(f"server {{ listen 127.0.0.1:{p1}; }}"))
    wait_for(lambda: serves(p1), what="the first answer")
    assert refused(p2)
    kept = inode(p1)

    server.write_conf(http_conf(f"server {{ listen 127.0.0.1:{p1};"
                                f" listen 127.0.0.1:{p2}; }}"))
    assert server.signal("reload").returncode == 0
    wait_for(lambda: serves(p2), what="the added listen")
    assert serves(p1)
    assert inode(p1) == kept

    server.write_conf(http_conf(f"server {{ listen 127.0.0.1:{p2}; }}"))
    assert server.signal("reload").returncode == 0
    wait_for(lambda: refused(p1), what="the dropped listen to close")
    assert serves(p2)


def test_reload_to_an_address_under_the_running_wildcard(server):
    port = free_port()
    server.start(http_conf(f"server {{ listen {port}; }}"))
    wait_for(lambda: serves(port), what="the first answer")

    server.write_conf(http_conf(f"server {{ listen 127.0.0.1:{port}; }}"))
    assert server.signal("reload").returncode == 0
    server.wait_log(b"still could not bind()", timeout=30)
    assert listening(port) == [(f"0.0.0.0:{port}", 511)]
    assert serves(port)
