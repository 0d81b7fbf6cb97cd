"""The connection cache under the HTTP proxy: a raw HTTP/1.1 backend
counting its connections sees them reused after responses the proxy
judges complete (length, chunked, bodiless, with a request body sent)
and not after those it does not (HTTP/1.0, up to the close,
Connection: close, bytes past the length); lighttpd as a real keep-alive
upstream."""
import hashlib
import os
import shutil
import socket
import subprocess
import threading

import pytest

from rewrite_util import exchange, status, body
from server import free_port, wait_for


class Backend:
    """A loopback HTTP/1.1 server keeping its connections; answer(path)
    gives the bytes of the response to a request (the request's body is
    read by its Content-Length or chunks first)."""

    def __init__(self, answer):
        self.answer = answer
        self.conns = 0
        self.requests = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.addr = "127.0.0.1:%d" % self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns += 1
            threading.Thread(target=self._serve, args=(c,),
                             daemon=True).start()

    def _serve(self, c):
        c.settimeout(10)
        data = b""
        try:
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = c.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head, _, data = data.partition(b"\r\n\r\n")
                lines = head.split(b"\r\n")
                fields = {k.strip().lower(): v.strip() for k, _, v in
                          (line.partition(b":") for line in lines[1:])}
                if b"content-length" in fields:
                    n = int(fields[b"content-length"])
                    while len(data) < n:
                        data += c.recv(65536)
                    req_body, data = data[:n], data[n:]
                elif fields.get(b"transfer-encoding") == b"chunked":
                    while b"\r\n0\r\n\r\n" not in data \
                            and not data.startswith(b"0\r\n\r\n"):
                        data += c.recv(65536)
                    end = data.index(b"0\r\n\r\n") + 5
                    req_body, data = data[:end], data[end:]
                else:
                    req_body = b""
                path = lines[0].split()[1].decode()
                self.requests.append((path, req_body))
                out = self.answer(path)
                if out is None:
                    return
                c.sendall(out)
        except OSError:
            pass
        finally:
            c.close()

    def close(self):
        self.sock.close()


def answer(path):
    if path.startswith("/chunked"):
        return (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                b"3\r\nabc\r\n0\r\n\r\n")
    if path.startswith("/empty"):
        return b"HTTP/1.1 204 No Content\r\n\r\n"
    if path.startswith("/old"):
        return b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc"
    if path.startswith("/close"):
        return (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"
                b"Connection: close\r\n\r\nabc")
    if path.startswith("/extra"):
        return b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef"
    if path.startswith("/eof"):
        return None
    return b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"


@pytest.fixture
def backend():
    b = Backend(answer)
    yield b
    b.close()


def start(server, http, body):
    port = free_port()
    server.start(f"""error_log logs/error.log info;
events {{ }}
http {{
    {http}
    server {{
        listen 127.0.0.1:{port};
        location = /__ready {{ return 200 ready; }}
        {body}
    }}
}}
""")
    wait_for(lambda: _ready(port), what="a first answer")
    return port


def _ready(port):
    try:
        return exchange(port, b"GET /__ready HTTP/1.0\r\n\r\n").endswith(
            b"ready")
    except OSError:
        return False


def get(port, path, method="GET", data=b""):
    req = f"{method} {path} HTTP/1.0\r\nHost: h\r\n".encode()
    if data:
        req += b"Content-Length: %d\r\n" % len(data)
    return exchange(port, req + b"\r\n" + data)


@pytest.mark.parametrize("paths, conns", [
    (["/a", "/b", "/c"], 1),
    (["/chunked", "/chunked", "/a"], 1),
    (["/empty", "/a", "/empty"], 1),
    (["/old", "/old"], 2),             # an HTTP/1.0 answer is never reused
    (["/close", "/close"], 2),
    (["/extra", "/a"], 2),             # bytes past the length
])
@pytest.mark.parametrize("buffering", ["on", "off"])
def test_reuse_follows_the_response(server, backend, paths, conns,
                                    buffering):
    port = start(server, f"upstream b {{ server {backend.addr}; }}",
                 f"location / {{ proxy_pass http://b; "
                 f"proxy_buffering {buffering}; }}")
    for path in paths:
        r = get(port, path)
        assert status(r) in (200, 204), (path, r)
    assert backend.conns == conns, backend.requests


def test_bodies_sent_and_keepalive_off(server, backend):
    port = start(server, f"""
        upstream b {{ server {backend.addr}; }}
        upstream off {{ server {backend.addr}; keepalive 0; }}""", """
        location / { proxy_pass http://b; }
        location /off/ { proxy_pass http://off; }""")
    for i in range(3):
        r = get(port, f"/p{i}", method="POST", data=b"x" * (i + 1) * 1000)
        assert status(r) == 200
    assert backend.conns == 1
    assert [len(b) for _, b in backend.requests] == [1000, 2000, 3000]
    for i in range(2):
        assert status(get(port, f"/off/{i}")) == 200
    assert backend.conns == 3


def test_a_closed_cached_connection_is_tried_again(server):
    # every connection answers one request, then closes with no answer
    seen = []

    def once(path):
        seen.append(path)
        return None if len(seen) % 2 == 0 else answer(path)

    b = Backend(once)
    port = start(server, f"upstream b {{ server {b.addr}; }}",
                 "location / { proxy_pass http://b; }")
    try:
        assert body(get(port, "/1")) == b"abc"
        r = get(port, "/2")
        assert status(r) == 200 and body(r) == b"abc", r
        assert seen == ["/1", "/2", "/2"]
        assert b.conns == 2
    finally:
        b.close()


LIGHTTPD = shutil.which("lighttpd") or "/usr/sbin/lighttpd"


def test_lighttpd_keeps_its_connection_and_the_bytes(server, tmp_path):
    docs = tmp_path / "docs"
    docs.mkdir()
    blob = os.urandom(1 << 20)
    (docs / "big").write_bytes(blob)
    lport = free_port()
    conf = tmp_path / "lighttpd.conf"
    conf.write_text(f"""
server.document-root = "{docs}"
server.port = {lport}
server.bind = "127.0.0.1"
server.max-keep-alive-requests = 100
accesslog.filename = "{tmp_path}/access.log"
server.modules = ("mod_accesslog")
accesslog.format = "%{{remote}}p %r"
""")
    proc = subprocess.Popen([LIGHTTPD, "-D", "-f", str(conf)],
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: _up(lport), what="lighttpd")
        port = start(server, f"upstream l {{ server 127.0.0.1:{lport}; }}",
                     "location / { proxy_pass http://l; }")
        for _ in range(3):
            r = get(port, "/big")
            assert status(r) == 200
            assert hashlib.sha256(body(r)).digest() == \
                hashlib.sha256(blob).digest()
    finally:
        proc.terminate()
        proc.wait(10)
    # lighttpd writes its log by the time it ends; the first field is
    # the port of our side: one connection carried the three requests
    ports = {line.split()[0] for line in
             (tmp_path / "access.log").read_text().splitlines()
             if "/big" in line}
    assert len(ports) == 1, ports


def _up(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False
