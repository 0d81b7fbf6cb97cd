"""Connecting to a peer and relaying its answer through the event pipe,
end to end with the test build's relay mode: a large body read slowly
(spilling to the temporary file), no temporary file at all, the length
cut, a peer that closes mid-body, and a refused port."""
import hashlib
import os
import socket
import threading
import time

import pytest

from server import Server, connect, free_port, wait_for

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


def relay(port, line=b"GET /x", read_pause=0.0, piece=65536, stall=0.0):
    """One client: sends the line, reads everything (slowly when asked,
    after not reading at all for stall seconds)."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(30)
        s.connect(("127.0.0.1", port))
        s.sendall(line + b"\n")
        time.sleep(stall)
        data = b""
        while True:
            got = s.recv(piece)
            if not got:
                return data
            data += got
            if read_pause:
                time.sleep(read_pause)


@pytest.fixture
def run_relay(prefix):
    started = []

    def start(peer_port, options=""):
        port = free_port()
        (prefix / "temp").mkdir(exist_ok=True)
        srv = Server(prefix)
        started.append(srv)
        srv.start("error_log logs/error.log info;\n"
                  "worker_processes 1;\n"
                  "events { }\n"
                  f"test_relay 127.0.0.1:{port} 127.0.0.1:{peer_port} "
                  f"{options};\n")

        def accepts():
            try:
                connect(port, 1.0).close()
                return True
            except OSError:
                return False
        wait_for(accepts, what="the relay listener")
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
    return [n for n in os.listdir(prefix / "temp")]


def test_a_large_body_to_a_slow_client_goes_through_the_file(run_relay,
                                                              peers, prefix):
    # measured: a loopback socket whose reader stalls takes about 2.8 MB
    # before the sender would block, so the body is larger than that
    body = body_of(6 << 20)
    peer = peers(body)
    port, srv = run_relay(peer.port, "bufs=4:4k write=8k temp=temp")

    data = relay(port, piece=65536, stall=2.0)

    assert data[:4] == b"200\n"
    assert hashlib.sha256(data[4:]).hexdigest() == \
        hashlib.sha256(body).hexdigest()
    assert peer.lines == [b"GET /x\n"]
    srv.wait_log(b"a relayed answer is buffered to a temporary file")
    # the file goes with the request
    wait_for(lambda: not temp_files(prefix), what="the file to go")


def test_without_a_temporary_file_the_peer_waits(run_relay, peers, prefix):
    body = body_of(300000)
    peer = peers(body)
    port, srv = run_relay(peer.port, "bufs=4:4k max_temp=0 temp=temp")

    data = relay(port, read_pause=0.002, piece=16384)
    assert data == b"200\n" + body
    assert temp_files(prefix) == []


def test_a_cacheable_body_and_a_rate_limit(run_relay, peers):
    body = body_of(6000)
    peer = peers(body)
    port, srv = run_relay(peer.port, "cacheable rate=3000 temp=temp")

    start = time.monotonic()
    data = relay(port)
    assert data == b"200\n" + body
    # 3000 bytes a second: the second half waits about a second
    assert time.monotonic() - start > 0.8


def test_more_than_the_length_is_cut(run_relay, peers):
    body = body_of(10000)
    peer = peers(body)
    port, srv = run_relay(peer.port, "length=1000")

    assert relay(port) == b"200\n" + body[:1000]
    srv.wait_log(b"upstream sent more data than specified in "
                 b"\"Content-Length\" header")


def test_a_peer_closing_mid_body_ends_the_answer(run_relay, peers):
    # the peer sends 5000 of the 10000 bytes the length says, then closes
    body = body_of(5000)
    peer = peers(body, chunk=1000, pause=0.01)
    port, srv = run_relay(peer.port, "length=10000")

    assert relay(port) == b"200\n" + body
    # the server goes on serving
    assert relay(port) == b"200\n" + body


def test_a_refused_port_answers_502(run_relay):
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port_closed = closed.getsockname()[1]
    closed.close()

    port, srv = run_relay(port_closed)
    assert relay(port) == b"502\n"
    srv.wait_log(f"connect() to 127.0.0.1:{port_closed} failed "
                 f"(10061: ".encode())
    assert b"[error]" in srv.log_text()
