"""Upstream peers for the tests of the upstream cycle: small loopback
servers that speak the test_upstream protocol (a line "METHOD URI LENGTH"
then the body) and answer by a script, including the faults real servers
do not make (a close mid-body, a lying length, a stall)."""
import socket
import threading
import time

from server import free_port


class Peer:
    """A loopback TCP server running handler(conn, line, body) in a thread
    per connection; lines keeps the request lines seen, in order."""

    def __init__(self, handler, port=None, read_body=True, tls=None,
                 host="127.0.0.1"):
        self.handler = handler
        self.read_body = read_body
        self.tls = tls
        self.lines = []
        self.conns = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port or 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.addr = f"{host}:{self.port}"
        self.done = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.done:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self._serve, args=(c,),
                             daemon=True).start()

    def _serve(self, c):
        try:
            c.settimeout(20)
            if self.tls:
                c = self.tls(c)
                if c is None:
                    return
            data = b""
            while b"\n" not in data:
                chunk = c.recv(65536)
                if not chunk:
                    return
                data += chunk
            line, _, body = data.partition(b"\n")
            self.lines.append(line.decode())
            length = int(line.split()[-1])
            if self.read_body and length > 0:
                while len(body) < length:
                    chunk = c.recv(65536)
                    if not chunk:
                        break
                    body += chunk
            self.handler(c, line.decode(), body)
        except OSError:
            pass
        finally:
            try:
                c.close()
            except OSError:
                pass

    def close(self):
        self.done = True
        # a listener blocked in accept() stays open past a bare close()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass


def reply(status=200, body=b"ok", headers=(), length=True):
    """A handler answering one response; it says it closes the
    connection, as the peer does after each answer (a server that
    closed silently would have its connections cached and found dead)."""
    def handler(c, line, req_body):
        head = f"HTTP/1.1 {status} X\r\n".encode()
        if not any(h.lower().startswith("connection:") for h in headers):
            head += b"Connection: close\r\n"
        for h in headers:
            head += h.encode() + b"\r\n"
        if length:
            head += f"Content-Length: {len(body)}\r\n".encode()
        c.sendall(head + b"\r\n" + body)
    return handler


def raw(data, then_sleep=0):
    """A handler sending bytes as they are, then holding the connection."""
    def handler(c, line, req_body):
        if data:
            c.sendall(data)
        if then_sleep:
            time.sleep(then_sleep)
    return handler


def closed_port():
    """A loopback port nobody listens on."""
    return free_port()
