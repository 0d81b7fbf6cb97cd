"""HTTP/2 upstream connections kept by an upstream block's cache: gRPC and
proxy_http_version 2 calls take stream ids 1, 3, 5 on one connection
with the preface sent once, a GOAWAY or a field to be indexed ends the
reuse, and a cached
connection only serves the protocol module that made it."""
import struct

import pytest

from grpc_peers import headers, block
from h2peer import frame, GOAWAY
from rewrite_util import exchange, status
from test_grpc import start, channel, grpc_server, raw_peer  # noqa: F401


def ok(c, sid):
    """A complete answer good for both gRPC and plain HTTP/2."""
    c.sendall(headers(sid, block(("grpc-status", "0"),
                                 ("content-length", "0")),
                      end_stream=True))


def get(port, path):
    return exchange(port, f"GET {path} HTTP/1.0\r\n\r\n".encode())


def test_indexing_after_a_table_size_update_keeps_the_connection(
        server, raw_peer):
    """grpcio says its table is 0 bytes once, then asks for indexing."""
    sent = []

    def answer(c, sid):
        blk = b"\x88\x40\x0bgrpc-status\x010"
        c.sendall(headers(sid, (b"\x20" if not sent else b"") + blk,
                          end_stream=True))
        sent.append(sid)
    peer = raw_peer(answer, multi=True)
    port = start(server, "grpc_pass raw;",
                 http=f"upstream raw {{ server 127.0.0.1:{peer.port};"
                      " keepalive 4; }")
    for _ in range(3):
        assert status(get(port, "/g")) == 200
    assert peer.streams == [(0, 1), (0, 3), (0, 5)]


def test_calls_share_one_cached_connection(server, grpc_server, raw_peer):
    up = grpc_server()
    peer = raw_peer(ok, multi=True)
    port = start(server,
                 "location /raw/ { grpc_pass raw; }\n"
                 "location /h2/ { proxy_pass http://raw;"
                 " proxy_http_version 2; }\n"
                 "grpc_pass grpc;",
                 http=f"upstream grpc {{ server 127.0.0.1:{up.port};"
                      " keepalive 4; }\n"
                      f"upstream raw {{ server 127.0.0.1:{peer.port};"
                      " keepalive 4; }")
    for _ in range(3):
        with channel(port) as ch:
            assert ch.unary_unary("/t.S/U")(b"k", timeout=10) == b"echo:k"
    # one upstream connection: the same client port every time
    assert len(set(up.peers)) == 1

    for _ in range(3):
        assert status(get(port, "/raw/x")) == 200
    assert peer.streams == [(0, 1), (0, 3), (0, 5)]
    # the preface once, at the start
    wire = bytes(peer.requests[0])
    assert wire.count(b"PRI * HTTP/2.0") == 1 and wire.startswith(b"PRI")

    # the HTTP proxy's HTTP/2 calls keep a connection of their own
    for _ in range(2):
        assert status(get(port, "/h2/y")) == 200
    assert peer.streams[3:] == [(1, 1), (1, 3)]
    assert status(get(port, "/raw/z")) == 200
    assert peer.streams[5] == (0, 7)


GOAWAY_AFTER = lambda sid: frame(GOAWAY, 0, 0, struct.pack(">II", sid, 0))


@pytest.mark.parametrize("blk,after", [
    # the upstream is going away
    (block(("grpc-status", "0")), GOAWAY_AFTER),
    # a field to be indexed without a table size update: a peer that
    # ignores our table size of 0 (h2o 2.2) refers to it on the next call
    (b"\x88" + b"\x40\x0bgrpc-status\x010", lambda sid: b""),
], ids=["goaway", "indexing"])
def test_no_reuse_after(server, raw_peer, blk, after):
    def answer(c, sid):
        c.sendall(headers(sid, blk, end_stream=True) + after(sid))
    peer = raw_peer(answer, multi=True)
    port = start(server, "grpc_pass raw;",
                 http=f"upstream raw {{ server 127.0.0.1:{peer.port};"
                      " keepalive 4; }")
    for _ in range(2):
        assert status(get(port, "/g")) == 200
    assert peer.streams == [(0, 1), (1, 1)]


def test_http1_proxy_never_takes_an_http2_connection(server, raw_peer):
    peer = raw_peer(ok, multi=True)
    port = start(server,
                 "location /h2/ { proxy_pass http://raw;"
                 " proxy_http_version 2; }\n"
                 "location /h1/ { proxy_pass http://raw;"
                 " proxy_http_version 1.1; proxy_read_timeout 1s; }",
                 http=f"upstream raw {{ server 127.0.0.1:{peer.port};"
                      " keepalive 4; }")
    assert status(get(port, "/h2/a")) == 200
    # the cached HTTP/2 connection stays idle; HTTP/1.1 opens its own
    get(port, "/h1/b")
    assert len(peer.requests) == 2
    assert bytes(peer.requests[1]).startswith(b"GET /h1/b HTTP/1.1\r\n")
    assert status(get(port, "/h2/c")) == 200
    assert peer.streams[-1] == (0, 3)
