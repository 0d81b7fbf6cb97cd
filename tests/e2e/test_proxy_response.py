"""proxy_pass end to end, the response side: bodies by length and by
chunks, buffered and not, to HTTP/1.0 and 1.1 clients; what the upstream
sends wrong before the header (502 and the message; 504 on a stall) and
after it (the client's response cut short, never completed with made-up
bytes); the HTTP/0.9 relay; informational statuses (103 passed on, 100
skipped, the others refused), 101 upgrades; trailers."""
import hashlib
import os
import socket
import struct
import time

import pytest

from proxy_peers import ok, chunked, fixed, stall, peers, start  # noqa: F401
from rewrite_util import exchange, status, header, body
from server import free_port, wait_for






def get11(port, path="/"):
    return exchange(port, f"GET {path} HTTP/1.1\r\nHost: h\r\n"
                    "Connection: close\r\n\r\n".encode())


def dechunk(data):
    out = b""
    while True:
        line, _, data = data.partition(b"\r\n")
        size = int(line, 16)
        if size == 0:
            return out, data
        out += data[:size]
        data = data[size + 2:]


def both(peer):
    """Locations /b (buffered) and /u (unbuffered) on peer."""
    return (f"location /b {{ proxy_pass http://{peer.addr}; }}\n"
            f"location /u {{ proxy_pass http://{peer.addr}; "
            "proxy_buffering off; }")


@pytest.mark.each_method
@pytest.mark.parametrize("where", ["/b", "/u"])
def test_length_and_chunked_bodies_pass_whole(server, peers, where):
    big = os.urandom(300000)
    parts = [big[i:i + 7777] for i in range(0, len(big), 7777)]
    lp = peers(ok(big))
    cp = peers(chunked(parts))
    port = start(server, both(lp).replace("location /", "location /l/")
                 + both(cp).replace("location /", "location /c/"))
    r = exchange(port, f"GET /l{where} HTTP/1.0\r\n\r\n".encode())
    assert status(r) == 200 and hashlib.sha256(body(r)).digest() == \
        hashlib.sha256(big).digest()
    # a chunked answer reaches a 1.0 client as a body up to the close
    r = exchange(port, f"GET /c{where} HTTP/1.0\r\n\r\n".encode())
    assert status(r) == 200 and body(r) == big
    # and a 1.1 client as chunks, with the final one
    r = get11(port, f"/c{where}")
    assert header(r, "Transfer-Encoding") == b"chunked"
    data, rest = dechunk(body(r))
    assert data == big and rest == b"\r\n"


@pytest.mark.parametrize("where", ["/b", "/u"])
@pytest.mark.parametrize("answer,sent,warning", [
    (b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcdEXTRA", b"abcd",
     b'upstream sent more data than specified in "Content-Length" header'),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"4\r\nabcd\r\n0\r\n\r\nEXTRA", b"abcd",
     b"upstream sent data after final chunk"),
])
def test_bytes_past_the_body_are_cut(server, peers, where, answer, sent,
                                     warning):
    p = peers(fixed(answer))
    port = start(server, both(p))
    r = exchange(port, f"GET {where} HTTP/1.0\r\n\r\n".encode())
    assert status(r) == 200 and body(r) == sent, r
    server.wait_log(warning)


@pytest.mark.parametrize("answer,message", [
    (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab",
     b"upstream sent duplicate header line"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\nab",
     b'upstream sent invalid "Content-Length" header'),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
     b'upstream sent "Content-Length" and "Transfer-Encoding"'),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
     b"Content-Length: 2\r\n\r\n2\r\nab\r\n0\r\n\r\n",
     b'upstream sent "Content-Length" and "Transfer-Encoding"'),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     b'upstream sent unknown "Transfer-Encoding"'),
    (b"HTTP/1.1 200 OK\r\nX-A: a\x00b\r\n\r\n",
     b'upstream sent invalid header: "X-A: a\\x00...'),
    (b"HTTP/1.1 200 OK\r\nX-A: a\rb\r\n\r\n",
     b'upstream sent invalid header: "X-A: a\\x0D\\x62...'),
    (b"HTTP/1.1 200 OK\r\nX-A: a\r\n folded\r\n\r\n",
     b'upstream sent invalid header: "\\x20...'),
    (b"HTTP/1.1 200 OK\r\nX A: a\r\n\r\n",
     b'upstream sent invalid header: "X\\x20...'),
    (b"HTTP/1.1 200 OK\r\nX-Big: " + b"x" * 5000 + b"\r\n\r\n",
     b"upstream sent too big header"),
    (b"HTTP/1.0 103 Early Hints\r\nLink: </a>\r\n\r\n"
     b"HTTP/1.0 200 OK\r\n\r\n",
     b"upstream sent HTTP/1.0 response with early hints"),
    (b"HTTP/1.1 199 Odd\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
     b"upstream sent unexpected status 199"),
    (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nraw",
     b"upstream sent unexpected status 101"),
])
def test_a_bad_header_is_a_502(server, peers, answer, message):
    p = peers(fixed(answer))
    port = start(server, f"location / {{ proxy_pass http://{p.addr}; "
                 "proxy_buffer_size 4k; }")
    r = exchange(port, b"GET / HTTP/1.0\r\n\r\n")
    assert status(r) == 502, r
    server.wait_log(message)


def reset(data):
    """Sends data, then resets the connection."""
    def act(c):
        c.sendall(data)
        time.sleep(0.2)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                     struct.pack("ii", 1, 0))
        c.close()
    return lambda req: act


@pytest.mark.parametrize("where", ["/b", "/u"])
@pytest.mark.parametrize("answer,message", [
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"4\r\nabcd\r\nzz\r\n", b"upstream sent invalid chunked response"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"4\r\nabcd\r\n10000000000000000\r\n",
     b"upstream sent invalid chunked response"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"4\r\nabcd\r\n4\nefgh\r\n", b"upstream sent invalid chunked response"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd",
     b"upstream prematurely closed connection"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n",
     b"upstream prematurely closed connection"),
    (reset(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"),
     b"Connection reset by peer"),
    (reset(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
           b"4\r\nabcd\r\n2\r\nx"), b"Connection reset by peer"),
])
def test_a_bad_body_cuts_the_client_short(server, peers, where, answer,
                                          message):
    p = peers(answer if callable(answer) else fixed(answer))
    port = start(server, both(p))
    r = get11(port, where)
    server.wait_log(message)
    if r == b"":
        # failed before the header left: the client saw nothing at all
        return
    assert status(r) == 200, r
    if header(r, "Content-Length"):
        assert len(body(r)) < int(header(r, "Content-Length"))
    else:
        assert not body(r).endswith(b"0\r\n\r\n"), r


def test_a_stall_before_the_header_is_a_504(server, peers):
    p = peers(stall(b"HTTP/1.1 200 OK\r\n", seconds=4))
    port = start(server, f"location / {{ proxy_pass http://{p.addr}; "
                 "proxy_read_timeout 500ms; }")
    r = exchange(port, b"GET / HTTP/1.0\r\n\r\n")
    assert status(r) == 504, r


def test_no_status_line_is_relayed_as_http09(server, peers):
    p = peers(fixed(b"just bytes\nand more"))
    port = start(server, f"location / {{ proxy_pass http://{p.addr}; }}")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: h\r\n\r\n")
        r = b""
        while True:
            d = s.recv(65536)
            if not d:
                break
            r += d
    # no status line, no header, and the connection closed after it
    assert r == b"just bytes\nand more"
    server.wait_log(b"upstream sent no valid HTTP/1.0 header")


def test_informational_statuses(server, peers):
    hints = peers(fixed(b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
                        b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"))
    cont = peers(fixed(b"HTTP/1.1 100 Continue\r\nX-No: 1\r\n\r\n"
                       b"HTTP/1.1 102 Processing\r\n\r\n"
                       b"HTTP/1.1 200 OK\r\nX-Yes: 1\r\n"
                       b"Content-Length: 2\r\n\r\nok"))
    port = start(server, f"""
        location /h {{ proxy_pass http://{hints.addr}; early_hints 1; }}
        location /c {{ proxy_pass http://{cont.addr}; }}""")
    r = get11(port, "/h")
    assert r.startswith(b"HTTP/1.1 103 Early Hints\r\n"), r
    assert b"\r\nLink: </s.css>" in r.split(b"\r\n\r\n")[0]
    final = r.split(b"\r\n\r\n", 1)[1]
    assert status(final) == 200 and body(final) == b"hi"
    r = get11(port, "/c")
    assert status(r) == 200 and body(r) == b"ok", r
    assert header(r, "X-Yes") == b"1" and header(r, "X-No") is None


def test_101_upgrades_when_the_client_asked(server, peers):
    def upgrade(req):
        def act(c):
            c.sendall(b"HTTP/1.1 101 Switching Protocols\r\n"
                      b"Upgrade: echo\r\nConnection: upgrade\r\n\r\n")
            while True:
                d = c.recv(100)
                if not d:
                    return
                c.sendall(d.upper())
        return act
    p = peers(upgrade)
    port = start(server, f"""location / {{ proxy_pass http://{p.addr};
        proxy_set_header Upgrade $http_upgrade;
        proxy_set_header Connection upgrade; }}""")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: h\r\nUpgrade: echo\r\n"
                  b"Connection: upgrade\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(1000)
        assert head.startswith(b"HTTP/1.1 101 "), head
        s.sendall(b"hello")
        got = b""
        while len(got) < 5:
            got += s.recv(100)
        assert got == b"HELLO"
    assert p.requests[0].header("Upgrade") == "echo"


@pytest.mark.parametrize("where", ["/b", "/u"])
def test_trailers_pass_when_asked(server, peers, where):
    p = peers(chunked([b"abc"], trailer=b"X-T: 1\r\nX-U: 2\r\n"))
    big = peers(chunked([b"abc"], trailer=b"X-T: " + b"t" * 3000 + b"\r\n"))
    on = "proxy_pass_trailers on;"
    port = start(server, f"""
        location /b {{ proxy_pass http://{p.addr}; {on} }}
        location /u {{ proxy_pass http://{p.addr}; {on} proxy_buffering off; }}
        location /off/b {{ proxy_pass http://{p.addr}; }}
        location /off/u {{ proxy_pass http://{p.addr}; proxy_buffering off; }}
        location /big/b {{ proxy_pass http://{big.addr}; {on}
            proxy_buffer_size 1k; }}
        location /big/u {{ proxy_pass http://{big.addr}; {on}
            proxy_buffer_size 1k; proxy_buffering off; }}""")
    data, rest = dechunk(body(get11(port, where)))
    assert data == b"abc" and rest == b"X-T: 1\r\nX-U: 2\r\n\r\n"
    data, rest = dechunk(body(get11(port, "/off" + where)))
    assert data == b"abc" and rest == b"\r\n"
    r = get11(port, "/big" + where)
    assert not body(r).endswith(b"0\r\n\r\n")
    server.wait_log(b"upstream sent too big trailers")
