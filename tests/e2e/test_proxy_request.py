"""proxy_pass end to end, the request side: the exact bytes the upstream
gets (request line, Host, the table's suppressions, client lines in
order, Content-Length after Host), URI-part replacement, proxy_set_header,
proxy_method, proxy_set_body, the chunked relay of an unbuffered body,
targets named by upstream blocks and by variables, and what no evaluated
value may put on the wire."""
import socket

import pytest

from proxy_peers import ok, peers, start  # noqa: F401
from rewrite_util import exchange, status, header, body
from server import free_port, wait_for






def test_a_plain_get_goes_out_byte_for_byte(server, peers):
    p = peers(ok(b"hello"))
    port = start(server, f"location / {{ proxy_pass http://{p.addr}; }}")
    r = exchange(port, b"GET /a%20b/c?x=1&y HTTP/1.1\r\nHost: front\r\n"
                 b"X-One: 1\r\nConnection: close\r\nKeep-Alive: 5\r\n"
                 b"TE: trailers\r\nUpgrade: h2c\r\nProxy-Connection: x\r\n"
                 b"x-two: 2\r\nExpect: 100-continue-not\r\n\r\n")
    assert status(r) == 200 and body(r) == b"hello", r
    assert p.requests[0].head == (
        b"GET /a%20b/c?x=1&y HTTP/1.1\r\n"
        b"Host: " + p.addr.encode() + b"\r\n"
        b"X-One: 1\r\nx-two: 2\r\n\r\n")


def test_a_body_gets_content_length_after_host(server, peers):
    p = peers(ok())
    port = start(server, f"location / {{ proxy_pass http://{p.addr}; }}")
    r = exchange(port, b"POST /p HTTP/1.0\r\nHost: h\r\nX-A: a\r\n"
                 b"Content-Length: 5\r\n\r\nhello")
    assert status(r) == 200, r
    req = p.requests[0]
    assert req.head == (b"POST /p HTTP/1.1\r\nHost: " + p.addr.encode()
                        + b"\r\nContent-Length: 5\r\nX-A: a\r\n\r\n")
    assert req.body == b"hello"


@pytest.mark.parametrize("target,location,sent", [
    # the location's prefix becomes the URI part
    ("/a/c?q=1", "/a/", b"/x/c?q=1"),
    # the client's escapes are sent escaped again
    ("/a/c%20d", "/a/", b"/x/c%20d"),
    # a decoded CR LF stays escaped, never a line of its own
    ("/a/%0d%0aX:%20y", "/a/", b"/x/%0D%0AX:%20y"),
])
def test_the_uri_part_replaces_the_location(server, peers, target,
                                            location, sent):
    p = peers(ok())
    port = start(server, f"location {location} {{ "
                 f"proxy_pass http://{p.addr}/x/; }}")
    r = exchange(port, f"GET {target} HTTP/1.0\r\n\r\n".encode())
    assert status(r) == 200, r
    assert p.requests[0].line == b"GET " + sent + b" HTTP/1.1"


def test_set_header_method_body_and_version(server, peers):
    p = peers(ok())
    port = start(server, f"""
        location /s {{ proxy_pass http://{p.addr};
            proxy_set_header Host "";
            proxy_set_header Connection close;
            proxy_set_header X-Empty "";
            proxy_set_header X-Who $remote_addr; }}
        location /m {{ proxy_pass http://{p.addr};
            proxy_method PATCH; proxy_set_body "b=$arg_v";
            proxy_http_version 1.0; }}""")
    r = exchange(port, b"GET /s HTTP/1.0\r\nX-Empty: gone\r\n"
                 b"Host: h\r\n\r\n")
    assert status(r) == 200, r
    assert p.requests[0].head == (b"GET /s HTTP/1.1\r\nConnection: close"
                                  b"\r\nX-Who: 127.0.0.1\r\n\r\n")
    r = exchange(port, b"POST /m?v=42 HTTP/1.0\r\nContent-Length: 3\r\n"
                 b"\r\nabc")
    assert status(r) == 200, r
    req = p.requests[1]
    assert req.line == b"PATCH /m?v=42 HTTP/1.0"
    assert req.header("Content-Length") == "4" and req.body == b"b=42"


def test_a_value_with_cr_lf_is_left_out(server, peers):
    p = peers(ok())
    port = start(server, f"""location / {{ proxy_pass http://{p.addr};
        proxy_set_header X-U $uri; proxy_set_header X-K kept; }}""")
    r = exchange(port, b"GET /a%0d%0aEvil:%201 HTTP/1.0\r\n\r\n")
    assert status(r) == 200, r
    head = p.requests[0].head
    assert b"Evil" not in head.split(b"\r\n", 1)[1].replace(
        b"%0D%0AEvil", b""), head
    assert p.requests[0].header("X-K") == "kept"
    assert p.requests[0].header("X-U") is None
    server.wait_log(b'header "X-U" not sent upstream')


def test_a_method_that_is_no_token_is_refused(server, peers):
    p = peers(ok())
    port = start(server, f"""location / {{ proxy_pass http://{p.addr};
        proxy_method "G T"; }}""")
    assert status(exchange(port, b"GET / HTTP/1.0\r\n\r\n")) == 500
    assert p.requests == []


def test_an_unbuffered_chunked_body_is_relayed_as_chunks(server, peers):
    p = peers(ok())
    port = start(server, f"""
        location /c {{ proxy_pass http://{p.addr};
            proxy_request_buffering off; }}
        location /c10 {{ proxy_pass http://{p.addr};
            proxy_request_buffering off; proxy_http_version 1.0; }}""")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"POST /c HTTP/1.1\r\nHost: h\r\n"
                  b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                  b"5\r\nhello\r\n")
        wait_for(lambda: p.connections, what="the upstream connection")
        s.sendall(b"3\r\nabc\r\n0\r\n\r\n")
        r = b""
        while True:
            d = s.recv(65536)
            if not d:
                break
            r += d
    assert status(r) == 200, r
    req = p.requests[0]
    assert req.header("Transfer-Encoding") == "chunked"
    assert req.header("Content-Length") is None
    assert req.body == b"helloabc"
    assert req.raw_body.endswith(b"\r\n0\r\n\r\n")
    # HTTP/1.0 cannot carry chunks: the body is read first and counted
    r = exchange(port, b"POST /c10 HTTP/1.1\r\nHost: h\r\n"
                 b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                 b"5\r\nhello\r\n0\r\n\r\n")
    assert status(r) == 200, r
    assert p.requests[1].header("Content-Length") == "5"
    assert p.requests[1].header("Transfer-Encoding") is None


def test_upstream_block_and_variable_targets(server, peers):
    p = peers(ok(b"v"))
    port = start(server, f"""
        location /u {{ proxy_pass http://back; }}
        location /v {{ proxy_pass http://127.0.0.1:$arg_p$uri; }}
        location /w {{ proxy_pass $arg_t; }}
        location ~ ^/r/([^/]*)$ {{ proxy_pass http://{p.addr}/$1; }}""",
                 http=f"upstream back {{ server {p.addr}; }}")
    r = exchange(port, b"GET /u/1 HTTP/1.0\r\n\r\n")
    assert status(r) == 200 and body(r) == b"v", r
    assert p.requests[-1].header("Host") == "back"
    r = exchange(port, f"GET /v/2?p={p.port} HTTP/1.0\r\n\r\n".encode())
    assert status(r) == 200, r
    assert p.requests[-1].line == b"GET /v/2 HTTP/1.1"
    assert p.requests[-1].header("Host") == p.addr
    # a decoded capture with a space and CR LF goes out escaped
    r = exchange(port, b"GET /r/a%20b%0d%0aX HTTP/1.0\r\n\r\n")
    assert status(r) == 200, r
    assert p.requests[-1].line == b"GET /a%20b%0D%0AX HTTP/1.1"
    n = len(p.requests)
    r = exchange(port, b"GET /w?t=ftp://x/ HTTP/1.0\r\n\r\n")
    assert status(r) == 500 and len(p.requests) == n
    server.wait_log(b'invalid URL prefix in "ftp://x/"')


def test_head_is_read_as_bodiless(server, peers):
    p = peers(ok(b"0123456789"))
    port = start(server, f"location / {{ proxy_pass http://{p.addr}; }}")
    r = exchange(port, b"HEAD / HTTP/1.0\r\n\r\n")
    assert status(r) == 200 and body(r) == b"", r
    assert header(r, "Content-Length") == b"10"


@pytest.mark.parametrize("buffering", ["on", "off"])
@pytest.mark.parametrize("req,code", [
    (b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
     b"Connection: close\r\n\r\nzz\r\n", 400),
    (b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2000\r\n"
     b"Connection: close\r\n\r\n" + b"x" * 2000, 413),
    (b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
     b"Connection: close\r\n\r\n7d0\r\n" + b"x" * 2000 + b"\r\n0\r\n\r\n",
     413),
])
def test_bad_or_too_big_client_bodies(server, peers, buffering, req, code):
    p = peers(ok())
    port = start(server, f"""location / {{ proxy_pass http://{p.addr};
        client_max_body_size 1k; proxy_request_buffering {buffering}; }}""")
    r = exchange(port, req)
    assert status(r) == code, r


def test_auth_request_and_mirror_reach_the_upstream(server, peers):
    def auth(req):
        if req.line.startswith(b"GET /check"):
            code = "200 OK" if req.header("X-Key") == "k" else "403 No"
            return ok(b"", status=code)(req)
        return ok(b"main")(req)
    p = peers(auth)
    port = start(server, f"""
        location / {{ auth_request /check; mirror /m;
            proxy_pass http://{p.addr}; }}
        location = /check {{ internal; proxy_pass http://{p.addr};
            proxy_pass_request_body off; }}
        location = /m {{ internal;
            proxy_pass http://{p.addr}/mirror$request_uri; }}""")
    r = exchange(port, b"GET /x HTTP/1.0\r\nX-Key: k\r\n\r\n")
    assert status(r) == 200 and body(r) == b"main", r
    wait_for(lambda: any(q.line == b"GET /mirror/x HTTP/1.1"
                         for q in p.requests), what="the mirror request")
    r = exchange(port, b"GET /x HTTP/1.0\r\nX-Key: no\r\n\r\n")
    assert status(r) == 403, r
