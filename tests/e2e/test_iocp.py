"""The completion-port method end to end, beyond what every suite runs
under it: silent clients against the posted accepts, requests that come
with the connect or later (with and without the accept's own read),
many idle keepalive connections, TLS hellos that leave with the connect,
a reset while a response is written, a graceful quit, and a timer
thread that leaves the wait bounded."""
import re
import socket
import struct
import subprocess
import time

import pytest

from server import Server, free_port, wait_for
from tls_pki import ask, make_pki

STATUS = b"HTTP/1.1 200 OK\r\n"


@pytest.fixture
def server(prefix):
    s = Server(prefix)
    yield s
    s.kill()


@pytest.fixture
def port():
    return free_port()


def http_conf(port, events="", extra="", more=""):
    return ("error_log logs/error.log info;\n" + extra
            + f"events {{ use iocp; {events} }}\n"
            f"http {{\nserver {{ listen 127.0.0.1:{port};\n"
            "  location /ok { test_content 200 5 1; }\n"
            "  location /big { test_content 200 64000000 64; }\n"
            f"{more}\n}}\n}}\n")


def serves(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"GET /ok HTTP/1.0\r\n\r\n")
            return s.recv(4096).startswith(STATUS)
    except OSError:
        return False


def start(server, port, **kw):
    server.start(http_conf(port, **kw))
    wait_for(lambda: serves(port), what="a first answer")


def read_response(s):
    """One whole response on a keepalive connection."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    n = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
    while len(body) < n:
        chunk = s.recv(4096)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def test_ten_silent_clients_do_not_hold_up_the_eleventh(server, port):
    start(server, port)
    silent = [socket.create_connection(("127.0.0.1", port), timeout=5)
              for _ in range(10)]
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET /ok HTTP/1.0\r\n\r\n")
            # answered while the others still say nothing: well before
            # client_header_timeout (60 s) would free a posted accept
            assert s.recv(4096).startswith(STATUS)
    finally:
        for s in silent:
            s.close()


@pytest.mark.parametrize("acceptex_read", ["on", "off"])
@pytest.mark.parametrize("delay", [0, 1.0])
def test_requests_with_the_connect_and_after_it(server, port, acceptex_read,
                                                delay):
    start(server, port, events=f"acceptex_read {acceptex_read};",
          more="client_header_timeout 60s;")
    s = socket.socket()
    s.settimeout(5)
    try:
        if delay:
            s.connect(("127.0.0.1", port))
            time.sleep(delay)
            s.sendall(b"GET /ok HTTP/1.0\r\n\r\n")
        else:
            # the request leaves in the very segment after the handshake
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /ok HTTP/1.0\r\n\r\n")
        # answered, not left in the buffer until the header time-out
        assert s.recv(4096).startswith(STATUS)
    finally:
        s.close()


def test_idle_keepalive_connections_take_a_second_request(server, port):
    start(server, port, events="worker_connections 1100;")
    conns = []
    try:
        for _ in range(500):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(b"GET /ok HTTP/1.1\r\nHost: x\r\n\r\n")
            conns.append(s)
        for s in conns:
            assert read_response(s).startswith(STATUS)
        # every connection idles in keepalive, its buffer given back
        for s in conns:
            s.sendall(b"GET /ok HTTP/1.1\r\nHost: x\r\n\r\n")
        for s in conns:
            assert read_response(s).startswith(STATUS)
    finally:
        for s in conns:
            s.close()
    text = server.log_text()
    assert b"[alert]" not in text and b"[crit]" not in text, text


def test_a_reset_while_a_response_is_written(server, port):
    start(server, port)
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b"GET /big HTTP/1.1\r\nHost: x\r\n\r\n")
    assert s.recv(1024).startswith(STATUS)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                 struct.pack("ii", 1, 0))
    s.close()
    # logged at the connection's level for a peer's reset, then served on
    server.wait_log(b"(10054: ")
    assert serves(port)
    text = server.log_text()
    assert b"[alert]" not in text and b"[crit]" not in text, text


def test_quit_refuses_new_connections_and_finishes_a_held_one(server, port):
    start(server, port)
    held = socket.create_connection(("127.0.0.1", port), timeout=10)
    held.sendall(b"GET /ok HTTP/1.1\r\nHost: x\r\n")
    time.sleep(0.2)

    assert server.signal("quit").returncode == 0
    server.wait_log(b"gracefully shutting down")

    def refused():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
        except ConnectionRefusedError:
            return True
        return False
    wait_for(refused, what="refused connections")

    held.sendall(b"\r\n")
    assert read_response(held).startswith(STATUS)
    held.close()
    assert server.wait_exit() == 0


def test_timer_resolution_keeps_an_idle_worker_looking_at_its_flags(
        server, port):
    start(server, port, extra="timer_resolution 100ms;")
    assert b"timer_resolution" not in server.log_text()
    time.sleep(0.5)
    assert server.signal("quit").returncode == 0
    # an unbounded wait would never see the flag without traffic
    assert server.wait_exit(timeout=20) == 0


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


def test_tls_hellos_that_leave_with_the_connect(server, port, pki):
    server.start("error_log logs/error.log info;\n"
                 "events { use iocp; }\n"
                 f"test_ssl_certificate {pki}/a.crt {pki}/a.key;\n"
                 f"test_listen 127.0.0.1:{port} hold tls ssl;\n")
    wait_for(lambda: _tls_serves(port), what="a TLS answer")
    for _ in range(200):
        assert ask(port, ["ssl_protocol"])["ssl_protocol"].startswith("TLS")
    text = server.log_text()
    assert b"[alert]" not in text and b"[crit]" not in text, text


def _tls_serves(port):
    try:
        return ask(port, ["ssl_protocol"])["ssl_protocol"].startswith("TLS")
    except OSError:
        return False


def test_https_hellos_that_leave_with_the_connect(server, port, pki):
    # acceptex_read is on: a TLS address must still read its hello itself
    server.start("error_log logs/error.log info;\n"
                 "events { use iocp; acceptex_read on; }\n"
                 f"http {{ server {{ listen 127.0.0.1:{port} ssl;\n"
                 f"  ssl_certificate {pki}/a.crt;\n"
                 f"  ssl_certificate_key {pki}/a.key;\n"
                 "  location /ok { test_content 200 5 1; } } }\n")
    url = f"https://127.0.0.1:{port}/ok"
    wait_for(lambda: subprocess.run(
        ["curl", "-sk", "-o", "/dev/null", url], timeout=10).returncode == 0,
        what="a first HTTPS answer")
    # one curl, 200 connections: each ends with the response
    r = subprocess.run(["curl", "-sk", "-H", "Connection: close",
                        "-w", "%{http_code}\\n"]
                       + ["-o", "/dev/null", url] * 200,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["200"] * 200
    text = server.log_text()
    assert b"[alert]" not in text and b"[crit]" not in text, text
    assert b"SSL_do_handshake() failed" not in text, text
