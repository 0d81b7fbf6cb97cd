"""CONNECT through tunnel_pass: curl through the proxy, bytes both ways
with an echo peer, the 200 only once the target answered, the refusals
of the core and of the module, and Basic authentication's 407."""
import base64
import os
import socket

import pytest

from app_peers import Raw
from rewrite_util import exchange, status, header, body, curl
from server import free_port
from test_stream_proxy import silent_listener
from test_upstream import start


def echo(c, _):
    while True:
        data = c.recv(65536)
        if not data:
            return
        c.sendall(data)


@pytest.fixture
def echo_peer():
    p = Raw(echo, lambda d: True)
    yield p
    p.close()


def connect(port, target, extra=b""):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n".encode()
              + extra + b"\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            break
        head += chunk
    return s, head


def read_to_close(s):
    out = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return out
        out += chunk


def tunnel_server(server, body_text, http=""):
    """A server of tunnel_pass (port p) beside the usual one."""
    p = free_port()
    port = start(server, "location /plain { return 200 plain; }",
                 http=http + f"\nserver {{ listen 127.0.0.1:{p};\n"
                      f"{body_text}\n}}")
    return port, p


def test_curl_reaches_a_server_through_the_tunnel(server):
    port, p = tunnel_server(server, "tunnel_pass;")
    out = curl("-p", "-x", f"http://127.0.0.1:{p}",
               f"http://127.0.0.1:{port}/plain")
    assert out == b"plain"


def test_bytes_go_both_ways_and_the_connection_ends_with_the_tunnel(
        server, echo_peer):
    port, p = tunnel_server(server, "tunnel_pass;")
    s, head = connect(p, echo_peer.addr)
    with s:
        assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
        assert header(head, "Content-Length") is None
        assert header(head, "Transfer-Encoding") is None
        assert header(head, "Connection") == b"close"

        data = os.urandom(300000)
        s.sendall(data)
        got = b""
        while len(got) < len(data):
            chunk = s.recv(65536)
            assert chunk, len(got)
            got += chunk
        assert got == data

        # the client's half-close ends the tunnel and its connection:
        # nothing is read as a next request
        s.sendall(b"GET /plain HTTP/1.1\r\nHost: x\r\n\r\n")
        assert s.recv(100) == b"GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"
        s.shutdown(socket.SHUT_WR)
        assert read_to_close(s) == b""


def test_a_fixed_target_and_the_next_server(server, echo_peer):
    closed = free_port()
    port, p = tunnel_server(
        server, "location / { tunnel_pass two; }",
        http=f"upstream two {{ server 127.0.0.1:{closed};"
             f" server {echo_peer.addr}; }}")
    for _ in range(2):
        s, head = connect(p, "anywhere.example:443")
        with s:
            assert head.startswith(b"HTTP/1.1 200 "), head
            s.sendall(b"ping")
            assert s.recv(4) == b"ping"


def test_no_200_before_the_target_answers(server):
    closed = free_port()
    port, p = tunnel_server(server, "tunnel_pass;\n"
                            "tunnel_next_upstream off;")
    s, head = connect(p, f"127.0.0.1:{closed}")
    with s:
        assert head.startswith(b"HTTP/1.1 502 "), head
    server.wait_log(b"connect() failed")


def test_a_silent_target_ends_with_504(server):
    ls, fillers = silent_listener()
    try:
        target = f"127.0.0.1:{ls.getsockname()[1]}"
        port, p = tunnel_server(server, "tunnel_pass;\n"
                                "tunnel_connect_timeout 500ms;\n"
                                "tunnel_next_upstream off;")
        s, head = connect(p, target)
        with s:
            assert head.startswith(b"HTTP/1.1 504 "), head
        server.wait_log(b"upstream timed out")
    finally:
        for f in fillers:
            f.close()
        ls.close()


def test_refusals(server):
    port, p = tunnel_server(server, "tunnel_pass;")
    cases = [
        # (port, request, status)
        (p, b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405),
        (port, b"CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: x\r\n\r\n", 405),
        (p, b"CONNECT 127.0.0.1 HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        (p, b"CONNECT 127.0.0.1:1 HTTP/1.0\r\nHost: x\r\n\r\n", 405),
    ]
    for where, req, want in cases:
        r = exchange(where, req)
        assert status(r) == want, (req, r)


def test_basic_authentication_asks_a_proxy_client_with_407(
        server, echo_peer, prefix):
    (prefix / "conf" / "users").write_text("ann:{PLAIN}secret\n")
    port, p = tunnel_server(server, "tunnel_pass;\n"
                            "auth_basic \"the proxy\";\n"
                            "auth_basic_user_file users;")

    s, head = connect(p, echo_peer.addr)
    s.close()
    assert head.startswith(b"HTTP/1.1 407 "), head
    assert header(head, "Proxy-Authenticate") == b'Basic realm="the proxy"'
    assert header(head, "WWW-Authenticate") is None

    good = base64.b64encode(b"ann:secret")
    s, head = connect(p, echo_peer.addr,
                      b"Proxy-Authorization: Basic " + good + b"\r\n")
    with s:
        assert head.startswith(b"HTTP/1.1 200 "), head
        s.sendall(b"through")
        assert s.recv(7) == b"through"

    # the server's own Authorization header is not the proxy's
    s, head = connect(p, echo_peer.addr,
                      b"Authorization: Basic " + good + b"\r\n")
    s.close()
    assert head.startswith(b"HTTP/1.1 407 "), head


def test_configuration(velno, prefix):
    conf = prefix / "conf" / "t.conf"
    conf.write_text("events { }\nhttp { server { listen 127.0.0.1:1;\n"
                    "tunnel_send_lowat 1k; tunnel_pass; } }\n")
    out = velno("-p", str(prefix), "-c", str(conf), "-t")
    assert out.returncode == 0, out.stderr
    assert b'"tunnel_send_lowat" is not supported, ignored' in out.stderr

    conf.write_text("events { }\nhttp { server { listen 127.0.0.1:1;\n"
                    "tunnel_pass; tunnel_pass 127.0.0.1:2; } }\n")
    out = velno("-p", str(prefix), "-c", str(conf), "-t")
    assert out.returncode != 0
    assert b'"tunnel_pass" directive is duplicate' in out.stderr


def test_bytes_sent_before_the_200_are_not_lost(server, echo_peer):
    port, p = tunnel_server(server, "tunnel_pass;")
    # the request's end and the first bytes for the target in one write
    s, head = connect(p, echo_peer.addr, b"\r\nearly bytes")
    with s:
        assert head.startswith(b"HTTP/1.1 200 "), head
        want = b"early bytes\r\n"
        got = b""
        while len(got) < len(want):
            chunk = s.recv(100)
            assert chunk, got
            got += chunk
        assert got == want
