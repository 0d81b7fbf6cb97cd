"""Files served from a docroot built by each test: exact header blocks,
redirects of directories, open failures and the names the file layer
refuses, gzip_static, the open file cache, output buffers, chunked bodies
and clients that read slowly or not at all."""
import email.utils
import hashlib
import os
import re
import socket
import subprocess
import time

import pytest

from server import free_port, wait_for
from test_http_response import exchange, split

MIME_TYPES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..",
                                          "..", "conf", "mime.types"))

def docroot(prefix):
    """The test tree: 0 B, 612 B and 1 MiB files, a directory, a name with
    a space, a precompressed stylesheet."""
    html = prefix / "html"
    html.mkdir()
    (html / "empty.txt").write_bytes(b"")
    (html / "612.html").write_bytes((b"<p>static</p>\n" * 44)[:612])
    (html / "big.bin").write_bytes(os.urandom(1 << 20))
    (html / "dir").mkdir()
    (html / "dir" / "x.txt").write_bytes(b"x\n")
    (html / "sp ace").mkdir()
    (html / "a.css").write_bytes(b"body { color: red; }\n" * 20)
    subprocess.run(["gzip", "-k", "-9", str(html / "a.css")], check=True)
    return html


def start(server, port, body, extra="", events=""):
    server.start(f"error_log logs/error.log info;\n"
                 f"events {{ {events} }}\n"
                 f"http {{\ninclude {MIME_TYPES};\n"
                 f"types_hash_max_size 4096;\n"
                 f"default_type application/octet-stream;\n"
                 f"{extra}\nserver {{\nlisten 127.0.0.1:{port};\n"
                 f"root {server.prefix}/html;\n{body}\n}}\n}}\n")
    wait_for(lambda: answers(port), what="a first answer")
    return server


def answers(port):
    try:
        return exchange(port, b"GET / HTTP/1.0\r\n\r\n", timeout=2.0) != b""
    except OSError:
        return False


def get(port, path, method=b"GET", headers=b""):
    return exchange(port, method + b" " + path + b" HTTP/1.0\r\n"
                    + headers + b"\r\n")


def status_of(data):
    return int(data.split(b" ", 2)[1])


def header(data, name):
    m = re.search(rb"\r\n" + name + rb": ([^\r]*)\r\n", data, re.I)
    return m.group(1) if m else None


def file_headers(path):
    st = os.stat(path)
    mtime = int(st.st_mtime)
    lm = email.utils.formatdate(mtime, usegmt=True).encode()
    etag = b'"%x-%x"' % (mtime, st.st_size)
    return st.st_size, lm, etag


def curl(*args, timeout=30):
    return subprocess.run(["curl", "-sS", "--max-time", str(timeout), *args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout + 5)


# -- the answer for a file ---------------------------------------------------

def test_file_header_block_byte_for_byte(server, prefix):
    html = docroot(prefix)
    port = free_port()
    start(server, port, "")

    for name, ctype in [(b"612.html", b"text/html"),
                        (b"empty.txt", b"text/plain"),
                        (b"big.bin", b"application/octet-stream")]:
        size, lm, etag = file_headers(html / name.decode())
        want = (b"HTTP/1.1 200 OK\r\nServer: velno/1.31.2\r\nDate: D\r\n"
                b"Content-Type: " + ctype + b"\r\n"
                b"Content-Length: " + str(size).encode() + b"\r\n"
                b"Last-Modified: " + lm + b"\r\n"
                b"Connection: close\r\n"
                b"ETag: " + etag + b"\r\n"
                b"Accept-Ranges: bytes\r\n\r\n")

        head, body = split(get(port, b"/" + name))
        assert head == want, name
        assert body == (html / name.decode()).read_bytes(), name

        # HEAD: the same block, no body
        head, body = split(get(port, b"/" + name, b"HEAD"))
        assert head == want, name
        assert body == b""


def test_large_file_and_keepalive_through_curl(server, prefix):
    html = docroot(prefix)
    port = free_port()
    start(server, port, "")
    want = hashlib.sha256((html / "big.bin").read_bytes()).hexdigest()
    url = f"http://127.0.0.1:{port}/big.bin"

    # twice on one connection: the first answer ends where it says
    got = curl(url, "-o", "-", url)
    assert got.returncode == 0, got.stderr
    assert len(got.stdout) == 2 << 20
    assert hashlib.sha256(got.stdout[:1 << 20]).hexdigest() == want
    assert hashlib.sha256(got.stdout[1 << 20:]).hexdigest() == want
    assert b"Re-using existing connection" in curl(
        "-v", "-o", "/dev/null", url, "-o", "/dev/null", url).stderr


def test_methods_and_directories(server, prefix):
    docroot(prefix)
    port = free_port()
    start(server, port, f"location /al/ {{ alias {prefix}/html/; }}")
    base = f"http://127.0.0.1:{port}".encode()

    for method, path, status, location in [
            (b"GET", b"/dir", 301, b"/dir/"),
            (b"GET", b"/dir?a=1&b", 301, b"/dir/?a=1&b"),
            (b"GET", b"/sp%20ace", 301, b"/sp%20ace/"),
            (b"POST", b"/dir", 301, b"/dir/"),
            # under alias the Location is always built from the URI
            (b"GET", b"/al/dir", 301, b"/al/dir/"),
            (b"GET", b"/al/sp%20ace?q", 301, b"/al/sp%20ace/?q"),
            (b"POST", b"/612.html", 405, None),
            (b"PUT", b"/612.html", 405, None),
            (b"DELETE", b"/nothing/", 405, None),
            (b"OPTIONS", b"/dir", 405, None),
            # a directory URI: nobody takes it, the core forbids it
            (b"GET", b"/dir/", 403, None),
            (b"GET", b"/al/x.css", 404, None)]:
        got = get(port, path, method)
        assert status_of(got) == status, (method, path, got[:200])
        if location:
            assert header(got, b"Location") == base + location, path
    server.wait_log(b'directory index of "' + str(prefix).encode()
                    + b'/html/dir/" is forbidden')


def test_missing_files_log_only_with_log_not_found(server, prefix):
    docroot(prefix)
    port = free_port()
    start(server, port, "location /quiet/ { log_not_found off; }")

    assert status_of(get(port, b"/quiet/gone")) == 404
    assert status_of(get(port, b"/loud")) == 404
    server.wait_log(b'CreateFile() "' + str(prefix).encode()
                    + b'/html/loud" failed (2: ')
    assert b"quiet/gone" not in server.log_text()


# -- names the server refuses ------------------------------------------------

def test_names_outside_the_tree_and_odd_names(server, prefix):
    html = docroot(prefix)
    (prefix / "secret").write_bytes(b"SECRET")
    (html / "colon:name").write_bytes(b"C")
    (html / "blank ").write_bytes(b"B")
    (html / "dot.").write_bytes(b"D")
    (html / "loop").symlink_to(html / "loop")
    os.mkfifo(html / "fifo")
    (html / "zero").symlink_to("/dev/zero")
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(html / "sock"))
    with open(os.fsencode(str(html)) + b"/bad\xff", "wb") as f:
        f.write(b"U")
    (html / "img").mkdir()
    (html / "img" / "a.txt").write_bytes(b"A")

    port = free_port()
    start(server, port, f"location /img {{ alias {prefix}/html/img/; }}\n"
                        f"location /ev {{ alias {prefix}/html/img/$arg_p; }}\n"
                        f"location ~ ^/cap(.*)$ {{ alias {prefix}/html/img/$1; }}")

    for path, status in [
            (b"/img/a.txt", 200),
            (b"/img../secret", 404),
            (b"/img..%5csecret", 404),
            # trailing dots are cut from the URI: "/img" itself
            (b"/img..", 301),
            # a value that climbs out of an evaluated alias
            (b"/ev?p=a.txt", 200),
            (b"/ev?p=../secret", 404),
            # the location's own capture reaches its alias
            (b"/cap/a.txt", 200),
            (b"/cap../secret", 404),
            (b"/%2e%2e/secret", 400),
            (b"/%5c..%5csecret", 400),
            (b"/a%00b", 400),
            (b"/colon:name", 404),
            (b"/blank%20", 404),
            (b"/dot.", 404),
            (b"/bad%ff", 404),
            (b"/" + b"s" * 300, 404),
            (b"/loop", 404),
            (b"/fifo", 403),
            (b"/zero", 403),
            (b"/sock", 403)]:
        started = time.monotonic()
        got = get(port, path)
        assert status_of(got) == status, (path, got[:300])
        assert b"SECRET" not in got
        if status == 403:
            assert time.monotonic() - started < 5, path

    # "\" is a separator: both climbing names are refused the same way
    server.wait_log(b'unsafe URI "/img../secret" was detected', count=2)
    server.wait_log(b'unsafe URI "' + str(html).encode()
                    + b'/img/../secret" was detected')
    log = server.log_text()
    assert b"[crit]" not in log
    assert b"[alert]" not in log
    sock.close()


def test_root_of_the_file_system(server, prefix):
    port = free_port()
    (prefix / "f.txt").write_bytes(b"from the top\n")
    server.start(f"error_log logs/error.log info;\nevents {{ }}\n"
                 f"http {{ server {{ listen 127.0.0.1:{port}; root /; }} }}\n")
    wait_for(lambda: answers(port), what="a first answer")
    got = get(port, str(prefix / "f.txt").encode())
    assert split(got)[1] == b"from the top\n"


# -- gzip_static -------------------------------------------------------------

def test_gzip_static_modes(server, prefix):
    html = docroot(prefix)
    (html / "only.css").write_bytes(b"plain")
    (html / "d.css").write_bytes(b"plain d")
    (html / "d.css.gz").mkdir()
    port = free_port()
    start(server, port,
          "location /on/ { alias " + str(html) + "/; gzip_static on;"
          " gzip_vary on; }\n"
          "location /novary/ { alias " + str(html) + "/; gzip_static on; }\n"
          "location /always/ { alias " + str(html) + "/;"
          " gzip_static always; gzip_vary on; }\n")
    plain = (html / "a.css").read_bytes()
    packed = (html / "a.css.gz").read_bytes()
    _, lm, etag = file_headers(html / "a.css.gz")
    gz = b"Accept-Encoding: gzip\r\n"

    def get(port, path, headers):
        # gzip is for HTTP/1.1 clients by default
        return exchange(port, b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n"
                        b"Connection: close\r\n" + headers + b"\r\n")

    for path, hdrs, body, encoding, vary in [
            (b"/a.css", gz, plain, None, None),
            (b"/on/a.css", gz, packed, b"gzip", b"Accept-Encoding"),
            (b"/on/a.css", b"", plain, None, b"Accept-Encoding"),
            (b"/novary/a.css", b"", plain, None, None),
            (b"/novary/a.css", gz, packed, b"gzip", None),
            (b"/always/a.css", b"", packed, b"gzip", None),
            (b"/on/only.css", gz, b"plain", None, None),
            (b"/always/only.css", b"", b"plain", None, None),
            # a directory where the ".gz" should be: the plain file
            (b"/always/d.css", b"", b"plain d", None, None)]:
        got = get(port, path, hdrs)
        head, got_body = split(got)
        assert status_of(got) == 200, path
        assert got_body == body, (path, hdrs)
        assert header(got, b"Content-Encoding") == encoding, (path, hdrs)
        assert header(got, b"Vary") == vary, (path, hdrs)
        assert header(got, b"Content-Type") == b"text/css", path
        if encoding:
            assert header(got, b"ETag") == etag
            assert header(got, b"Last-Modified") == lm
            assert header(got, b"Content-Length") == \
                str(len(packed)).encode()
            # the encoding line follows the ETag
            assert head.index(b"ETag") < head.index(b"Content-Encoding")

    got = curl("--compressed", f"http://127.0.0.1:{port}/always/a.css")
    assert got.stdout == plain
    # a ".gz" that is a directory or missing falls back without a word
    log = server.log_text()
    assert b"d.css.gz" not in log
    assert b"only.css.gz" not in log


# -- the open file cache -----------------------------------------------------

def test_open_file_cache_revalidates(server, prefix):
    html = docroot(prefix)
    port = free_port()
    start(server, port, "open_file_cache max=10 inactive=60s;\n"
          "open_file_cache_valid 1s; open_file_cache_errors on;")
    f = html / "v.txt"
    f.write_bytes(b"first version\n")

    assert split(get(port, b"/v.txt"))[1] == b"first version\n"
    assert status_of(get(port, b"/later.txt")) == 404

    # replaced under the same name; a missing file created; one cut short
    tmp = html / "v.tmp"
    tmp.write_bytes(b"second\n")
    os.rename(tmp, f)
    (html / "later.txt").write_bytes(b"now here\n")
    (html / "612.html").write_bytes(b"short\n")

    def settled():
        return (split(get(port, b"/v.txt"))[1] == b"second\n"
                and split(get(port, b"/later.txt"))[1] == b"now here\n")
    wait_for(settled, timeout=10, what="the cache to see the changes")

    # a truncated file is answered with its new size
    got = get(port, b"/612.html")
    assert header(got, b"Content-Length") == b"6"
    assert split(got)[1] == b"short\n"


def test_file_cut_short_while_cached_closes_the_connection(server, prefix):
    html = docroot(prefix)
    port = free_port()
    start(server, port, "open_file_cache max=10; open_file_cache_valid 60s;"
          " keepalive_timeout 30s;")
    f = html / "cut.bin"
    f.write_bytes(b"y" * 100000)
    assert len(split(get(port, b"/cut.bin"))[1]) == 100000
    with open(f, "r+b") as fh:
        fh.truncate(1000)

    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.settimeout(10)
        s.sendall(b"GET /cut.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"GET /612.html HTTP/1.1\r\nHost: x\r\n\r\n")
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
    # never a second answer after a short body on the same connection
    assert out.count(b"HTTP/1.1 200") <= 1
    assert b"<p>static</p>" not in out
    if out:
        assert len(split(out)[1]) < 100000
    # the first output buffer (32k) could be filled with 1000 bytes only
    server.wait_log(b'ReadFile() read only 1000 of 32768 from "'
                    + str(f).encode() + b'"')


def answers_whole(data):
    """Whether each answer in data carries exactly its Content-Length of
    body, and the bodies; a cut answer may only be the last."""
    bodies = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        assert sep, data
        m = re.search(rb"\r\nContent-Length: (\d+)\r\n", head + b"\r\n")
        assert m, head
        n = int(m.group(1))
        if len(rest) < n:
            return bodies, True
        bodies.append(rest[:n])
        data = rest[n:]
    return bodies, False


@pytest.mark.each_method
@pytest.mark.parametrize("change", ["renamed over", "grown", "cut"])
def test_changed_while_cached_is_whole_or_cut(server, prefix, change):
    html = docroot(prefix)
    port = free_port()
    start(server, port, "open_file_cache max=10; open_file_cache_valid 60s;")
    f = html / "c.bin"
    old = os.urandom(50000)
    f.write_bytes(old)
    assert split(get(port, b"/c.bin"))[1] == old

    if change == "renamed over":
        (html / "c.tmp").write_bytes(b"new" * 100)
        os.rename(html / "c.tmp", f)
    elif change == "grown":
        with open(f, "ab") as fh:
            fh.write(b"more" * 1000)
    else:
        with open(f, "r+b") as fh:
            fh.truncate(20000)

    req = b"GET /c.bin HTTP/1.1\r\nHost: x\r\n\r\n"
    out = exchange(port, req + req + b"GET /612.html HTTP/1.1\r\nHost: x\r\n"
                   b"Connection: close\r\n\r\n", timeout=10)
    bodies, cut = answers_whole(out)
    # the entry is still valid: every whole answer is the old file, byte
    # for byte; a file cut short ends the connection before or inside its
    # first body, never with a shorter Content-Length
    if change == "cut":
        assert bodies == [] and (cut or out == b""), out[:200]
    else:
        assert not cut and len(bodies) == 3
        assert bodies[:2] == [old, old]


def test_many_missing_names_stay_within_the_cache(server, prefix):
    docroot(prefix)
    port = free_port()
    start(server, port, "open_file_cache max=100; open_file_cache_errors on;"
          " log_not_found off;")
    for batch in range(100):
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.settimeout(30)
            s.sendall(b"".join(b"GET /m%d-%d HTTP/1.1\r\nHost: x\r\n\r\n"
                               % (batch, i) for i in range(100)))
            got = b""
            while got.count(b"HTTP/1.1 404") < 100:
                chunk = s.recv(65536)
                assert chunk
                got += chunk
    assert split(get(port, b"/612.html"))[1][:3] == b"<p>"
    server.signal("quit")
    server.wait_exit()
    log = server.log_text()
    assert b"items still left" not in log
    assert b"[alert]" not in log


# -- output buffers and direct I/O -------------------------------------------

@pytest.mark.parametrize("settings", ["output_buffers 1 4k;",
                                      "output_buffers 2 256k;",
                                      "directio 4k; directio_alignment 512;",
                                      "directio 0;"])
def test_bodies_intact_through_the_buffers(server, prefix, settings):
    html = docroot(prefix)
    (html / "odd.bin").write_bytes(os.urandom(70001))
    port = free_port()
    start(server, port, settings)
    for name in ["big.bin", "odd.bin", "612.html"]:
        got = curl(f"http://127.0.0.1:{port}/{name}")
        assert got.returncode == 0, got.stderr
        assert got.stdout == (html / name).read_bytes(), (settings, name)


def test_slow_reader_gets_every_byte(server, prefix):
    html = docroot(prefix)
    port = free_port()
    start(server, port, "output_buffers 1 4k;")
    want = (html / "big.bin").read_bytes()
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(20)
        s.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
        out = b""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            chunk = s.recv(16384)
            if not chunk:
                break
            out += chunk
            if len(out) < 200000:
                time.sleep(0.002)
    assert split(out)[1] == want


def test_a_client_that_stops_reading_is_closed(server, prefix):
    docroot(prefix)
    port = free_port()
    # larger than what the socket buffers of both sides can take
    with open(prefix / "html" / "huge.bin", "wb") as f:
        f.truncate(64 << 20)
    start(server, port, "send_timeout 1s;")
    pid = server.workers()[0] if server.workers() else server.proc.pid

    def fds():
        return len(os.listdir(f"/proc/{pid}/fd"))
    before = fds()
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /huge.bin HTTP/1.0\r\n\r\n")
    server.wait_log(b"client timed out", timeout=20)
    wait_for(lambda: fds() <= before, timeout=10,
             what="the file and socket given back")
    s.close()


# -- chunked bodies ----------------------------------------------------------

def test_bodies_without_a_length(server, prefix):
    docroot(prefix)
    port = free_port()
    start(server, port,
          "location /t { test_content 200 35 3 nolength; }\n"
          "location /off { chunked_transfer_encoding off;"
          " test_content 200 5 1 nolength; }\n")

    got = exchange(port, b"GET /t HTTP/1.1\r\nHost: x\r\n"
                   b"Connection: close\r\n\r\n")
    head, body = split(got)
    assert b"Transfer-Encoding: chunked\r\n" in head
    assert b"Content-Length" not in head
    assert body == (b"b\r\n" + b"x" * 11 + b"\r\nb\r\n" + b"x" * 11
                    + b"\r\nd\r\n" + b"x" * 13 + b"\r\n0\r\n\r\n")

    # curl reads the chunks and keeps the connection for a second request
    url = f"http://127.0.0.1:{port}/t"
    got = curl("-v", url, url)
    assert got.stdout == b"x" * 70
    assert b"Re-using existing connection" in got.stderr

    # HTTP/1.0, or chunks turned off: the close ends the body
    for req in [b"GET /t HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                b"GET /off HTTP/1.1\r\nHost: x\r\n\r\n"]:
        head, body = split(exchange(port, req))
        assert b"Transfer-Encoding" not in head
        assert b"Connection: close\r\n" in head
        assert set(body) == {ord("x")}
