"""proxy_pass and the connection cache, the cases a real server does not
make: trailers read to their end leave the connection reusable, and bytes
after a bodiless answer (204, 304, HEAD) or after the final chunk, in the
same read, never do."""
import pytest

from proxy_peers import peers, start  # noqa: F401
from rewrite_util import exchange, status


CL = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"
CH = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"


@pytest.mark.parametrize("where", ["/b", "/u"])
@pytest.mark.parametrize("answer,reused", [
    (CH.replace(b"0\r\n\r\n", b"0\r\nX-T: 1\r\n\r\n"), True),
    (b"HTTP/1.1 204 No Content\r\n\r\n", True),
    # bytes after a bodiless answer in the same read spoil the connection
    (b"HTTP/1.1 204 No Content\r\n\r\nXX", False),
    (b"HTTP/1.1 304 Not Modified\r\n\r\nXX", False),
    (CH + b"XX", False),
])
def test_reuse_only_after_a_whole_clean_response(server, peers, where,
                                                 answer, reused):
    p = peers(lambda req: answer)
    port = start(server, """
        location /b { proxy_pass http://back; }
        location /u { proxy_pass http://back; proxy_buffering off; }""",
                 http=f"upstream back {{ server {p.addr}; keepalive 4; }}")
    for _ in range(3):
        r = exchange(port, f"GET {where} HTTP/1.0\r\n\r\n".encode())
        assert status(r) in (200, 204, 304), r
    assert len(p.requests) == 3
    assert (p.connections == 1) == reused, (p.connections, answer)


def test_head_is_reused_unless_bytes_follow(server, peers):
    good = peers(lambda req: b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n")
    bad = peers(lambda req: CL)
    port = start(server, """
        location /g { proxy_pass http://good; }
        location /x { proxy_pass http://bad; }""",
                 http=f"upstream good {{ server {good.addr}; }}\n"
                      f"upstream bad {{ server {bad.addr}; }}")
    for _ in range(2):
        assert status(exchange(port, b"HEAD /g HTTP/1.0\r\n\r\n")) == 200
        assert status(exchange(port, b"HEAD /x HTTP/1.0\r\n\r\n")) == 200
    assert good.connections == 1
    assert bad.connections == 2
