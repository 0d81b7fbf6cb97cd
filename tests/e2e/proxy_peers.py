"""A raw HTTP/1.x backend for the proxy tests: it records every request
exactly as it arrived (header bytes and body, chunked or by length),
counts connections, and answers each request with bytes a handler gives,
including the faults real servers do not make (bad framing, a close
mid-body, a stall).  Requests on one connection are served in turn while
the handler leaves it open."""
import socket
import threading
import time

import pytest

from rewrite_util import exchange
from server import free_port, wait_for


class Request:
    def __init__(self, head, body, raw_body, conn_no):
        self.head = head            # bytes up to and with the empty line
        self.body = body            # decoded body
        self.raw_body = raw_body    # the body bytes as sent (chunked form)
        self.conn = conn_no         # which connection carried it

    @property
    def line(self):
        return self.head.split(b"\r\n", 1)[0]

    def headers(self):
        """(name, value) pairs in arrival order."""
        out = []
        for ln in self.head.split(b"\r\n")[1:]:
            if ln:
                n, _, v = ln.partition(b":")
                out.append((n.decode(), v.strip().decode()))
        return out

    def header(self, name):
        for n, v in self.headers():
            if n.lower() == name.lower():
                return v
        return None


class RawPeer:
    """handler(req) gives the bytes to answer, or (bytes, keep) with keep
    false to close after them; a callable instead of bytes gets the socket
    (for stalls and resets)."""

    def __init__(self, handler):
        self.handler = handler
        self.requests = []
        self.connections = 0
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.addr = f"127.0.0.1:{self.port}"
        self.socks = []
        self.done = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.done:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            self.socks.append(c)
            threading.Thread(target=self._serve,
                             args=(c, self.connections), daemon=True).start()

    def _serve(self, c, conn_no):
        buf = b""
        c.settimeout(20)
        try:
            while True:
                req, buf = self._read(c, buf, conn_no)
                if req is None:
                    return
                self.requests.append(req)
                out = self.handler(req)
                keep = True
                if isinstance(out, tuple):
                    out, keep = out
                if callable(out):
                    out(c)
                    return
                c.sendall(out)
                if not keep:
                    return
        except OSError:
            pass
        finally:
            try:
                c.close()
            except OSError:
                pass

    @staticmethod
    def _more(c, buf):
        d = c.recv(65536)
        if not d:
            raise EOFError
        return buf + d

    def _read(self, c, buf, conn_no):
        try:
            while b"\r\n\r\n" not in buf:
                buf = self._more(c, buf)
            head, _, buf = buf.partition(b"\r\n\r\n")
            head += b"\r\n\r\n"
            req = Request(head, b"", b"", conn_no)
            te = req.header("Transfer-Encoding")
            if te and "chunked" in te.lower():
                body, raw = b"", b""
                while True:
                    while b"\r\n" not in buf:
                        buf = self._more(c, buf)
                    size_line, _, buf = buf.partition(b"\r\n")
                    raw += size_line + b"\r\n"
                    size = int(size_line.split(b";")[0], 16)
                    while len(buf) < size + 2:
                        buf = self._more(c, buf)
                    body += buf[:size]
                    raw += buf[:size + 2]
                    buf = buf[size + 2:]
                    if size == 0:
                        break
                req.body, req.raw_body = body, raw
            else:
                n = int(req.header("Content-Length") or 0)
                while len(buf) < n:
                    buf = self._more(c, buf)
                req.body = req.raw_body = buf[:n]
                buf = buf[n:]
            return req, buf
        except (EOFError, OSError):
            return None, b""

    def close(self):
        self.done = True
        self.sock.close()
        for c in self.socks:
            try:
                c.close()
            except OSError:
                pass


def ok(body=b"ok", status="200 OK", headers=(), version=b"HTTP/1.1"):
    """A handler answering with a Content-Length response."""
    def handler(req):
        head = version + b" " + status.encode() + b"\r\n"
        for h in headers:
            head += h.encode() + b"\r\n"
        return (head + b"Content-Length: %d\r\n\r\n" % len(body) + body)
    return handler


def chunked(parts, headers=(), trailer=b""):
    """A handler answering with the parts as chunks."""
    def handler(req):
        out = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
        for h in headers:
            out += h.encode() + b"\r\n"
        out += b"\r\n"
        for p in parts:
            out += b"%x\r\n" % len(p) + p + b"\r\n"
        return out + b"0\r\n" + trailer + b"\r\n"
    return handler


def fixed(data, keep=False):
    """A handler answering the same bytes to every request."""
    return lambda req: (data, keep)


def stall(data=b"", seconds=5):
    """Sends data, then holds the connection open."""
    def act(c):
        if data:
            c.sendall(data)
        time.sleep(seconds)
    return lambda req: act


@pytest.fixture
def peers():
    """make(handler): a RawPeer closed when the test ends."""
    made = []

    def make(handler):
        p = RawPeer(handler)
        made.append(p)
        return p
    yield make
    for p in made:
        p.close()


def start(server, body_text, http="", listen=""):
    """server running one server block of body_text (plus a location
    answering /__ready) on a free port, with http lines before it; the
    port once it answers."""
    port = free_port()
    server.start("error_log logs/error.log info;\nevents { }\n"
                 f"http {{\n{http}\n"
                 f"server {{\nlisten 127.0.0.1:{port} {listen};\n"
                 "location = /__ready { return 200 ready; }\n"
                 f"{body_text}\n}}\n}}\n")
    wait_for(lambda: _ready(port), what="a first answer")
    return port


def _ready(port):
    try:
        return exchange(port, b"GET /__ready HTTP/1.0\r\n\r\n").endswith(
            b"ready")
    except OSError:
        return False
