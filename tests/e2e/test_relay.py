"""Connecting to a peer and relaying its answer through the event pipe,
end to end with the test build's test_relay location: a large body read
slowly (spilling to the temporary file), no temporary file at all, the
length cut, a peer that closes mid-body, an answer without a length on a
kept connection, and a refused port."""
import hashlib
import os
import socket
import threading
import time

import pytest

from httpsite import answers
from server import Server, free_port, wait_for

# every test here runs under each event method
pytestmark = pytest.mark.each_method


class Peer:
    """A TCP peer: reads one line, then sends body (in pieces of chunk
    bytes, pausing pause seconds between them) and closes."""

    def __init__(self, body, chunk=65536, pause=0.0):
        self.body = body
        self.chunk = chunk
        self.pause = pause
        self.lines = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.done = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        self.sock.settimeout(0.1)
        while not self.done:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(10)
                line = b""
                while not line.endswith(b"\n"):
                    got = conn.recv(1024)
                    if not got:
                        break
                    line += got
                self.lines.append(line)
                try:
                    for i in range(0, len(self.body), self.chunk):
                        conn.sendall(self.body[i:i + self.chunk])
                        if self.pause:
                            time.sleep(self.pause)
                except OSError:
                    pass

    def stop(self):
        self.done = True
        self.sock.close()


def body_of(n):
    return hashlib.sha256(b"seed").digest() * (n // 32) + b"x" * (n % 32)


def relay(port, path="/p/x", read_pause=0.0, piece=65536, stall=0.0):
    """One HTTP/1.0 client: sends the request, reads everything (slowly
    when asked, after not reading at all for stall seconds); returns the
    header block and the body."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(30)
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
        time.sleep(stall)
        data = b""
        while True:
            got = s.recv(piece)
            if not got:
                break
            data += got
            if read_pause:
                time.sleep(read_pause)
    head, _, body = data.partition(b"\r\n\r\n")
    return head, body


@pytest.fixture
def run_relay(prefix):
    started = []

    def start(peer_port, options=""):
        port = free_port()
        srv = Server(prefix)
        started.append(srv)
        srv.start("error_log logs/error.log info;\n"
                  "worker_processes 1;\n"
                  "events { }\n"
                  "http { client_body_temp_path temp;\n"
                  f"server {{ listen 127.0.0.1:{port};\n"
                  "location = /up { test_content 200 2 1; }\n"
                  f"location /p/ {{ test_relay 127.0.0.1:{peer_port} "
                  f"{options}; }} }} }}\n")
        wait_for(lambda: answers(port), what="the relaying server")
        return port, srv

    yield start
    for srv in started:
        srv.kill()


@pytest.fixture
def peers():
    made = []

    def make(*args, **kw):
        p = Peer(*args, **kw)
        made.append(p)
        return p

    yield make
    for p in made:
        p.stop()


def temp_files(prefix):
    # the directories are other modules' temporary paths
    return [n for n in os.listdir(prefix / "temp")
            if not (prefix / "temp" / n).is_dir()]


OK = b"HTTP/1.1 200 OK"


def test_a_large_body_to_a_slow_client_goes_through_the_file(run_relay,
                                                              peers, prefix):
    # measured: a loopback socket whose reader stalls takes about 2.8 MB
    # before the sender would block, so the body is larger than that
    body = body_of(6 << 20)
    peer = peers(body)
    port, srv = run_relay(peer.port, "bufs=4:4k write=8k")

    head, data = relay(port, piece=65536, stall=2.0)

    assert head.startswith(OK + b"\r\n")
    assert hashlib.sha256(data).hexdigest() == \
        hashlib.sha256(body).hexdigest()
    # the URI after the location's prefix, and LF
    assert peer.lines == [b"x\n"]
    srv.wait_log(b"a relayed answer is buffered to a temporary file")
    # the file goes with the request
    wait_for(lambda: not temp_files(prefix), what="the file to go")


def test_without_a_temporary_file_the_peer_waits(run_relay, peers, prefix):
    body = body_of(300000)
    peer = peers(body)
    port, srv = run_relay(peer.port, "bufs=4:4k max_temp=0")

    head, data = relay(port, read_pause=0.002, piece=16384)
    assert head.startswith(OK) and data == body
    assert temp_files(prefix) == []


def test_a_cacheable_body_and_a_rate_limit(run_relay, peers):
    body = body_of(6000)
    peer = peers(body)
    port, srv = run_relay(peer.port, "cacheable rate=3000")

    start = time.monotonic()
    head, data = relay(port)
    assert head.startswith(OK) and data == body
    # 3000 bytes a second: the second half waits about a second
    assert time.monotonic() - start > 0.8


def test_more_than_the_length_is_cut(run_relay, peers):
    body = body_of(10000)
    peer = peers(body)
    port, srv = run_relay(peer.port, "length=1000")

    head, data = relay(port)
    assert b"\r\nContent-Length: 1000" in head
    assert data == body[:1000]
    srv.wait_log(b"upstream sent more data than specified in "
                 b"\"Content-Length\" header")


def test_a_peer_closing_mid_body_ends_the_answer(run_relay, peers):
    # the peer sends 5000 of the 10000 bytes the length says, then closes
    body = body_of(5000)
    peer = peers(body, chunk=1000, pause=0.01)
    port, srv = run_relay(peer.port, "length=10000")

    for _ in range(2):
        # the client sees the answer end short of its length; the server
        # goes on serving
        head, data = relay(port)
        assert b"\r\nContent-Length: 10000" in head
        assert data == body
    srv.wait_log(b"upstream prematurely closed connection")


def test_an_answer_without_a_length_keeps_the_connection(run_relay, peers):
    body = body_of(3000)
    peer = peers(body)
    port, srv = run_relay(peer.port)

    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        for path in (b"/p/one", b"/p/two"):
            s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n")
            data = b""
            while not data.endswith(b"\r\n0\r\n\r\n"):
                got = s.recv(65536)
                assert got, data
                data += got
            head, _, chunked = data.partition(b"\r\n\r\n")
            assert b"\r\nTransfer-Encoding: chunked" in head
            assert unchunk(chunked) == body
    assert peer.lines == [b"one\n", b"two\n"]


def unchunk(data):
    out = b""
    while True:
        size, _, rest = data.partition(b"\r\n")
        n = int(size, 16)
        if n == 0:
            return out
        out += rest[:n]
        data = rest[n + 2:]


def test_a_refused_port_answers_502(run_relay):
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port_closed = closed.getsockname()[1]
    closed.close()

    port, srv = run_relay(port_closed)
    head, _ = relay(port)
    assert head.startswith(b"HTTP/1.1 502 Bad Gateway\r\n")
    srv.wait_log(f"connect() to 127.0.0.1:{port_closed} failed "
                 f"(10061: ".encode())
    assert b"[error]" in srv.log_text()
