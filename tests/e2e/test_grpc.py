"""grpc_pass end to end: grpcio clients through velno to a grpcio server
(unary, the three streaming kinds with 10 MiB each way, metadata,
trailers, statuses, deadlines, cancels) over h2c and grpcs://, and a raw
HTTP/2 upstream that makes the faults a real server does not."""
import socket
import struct
import time

import grpc
import hpack
import pytest

from grpc_peers import GrpcServer, RawUpstream, BIG, MiB, block, headers, \
    data, grpc_message, field
from h2peer import frame, settings, window_update, rst, PING, GOAWAY, \
    PUSH_PROMISE, CONTINUATION, END_HEADERS, PADDED, HEADERS, DATA
from rewrite_util import exchange, status, header
from server import free_port, wait_for
from tls_pki import make_pki


def start(server, location, http="", level="info"):
    """velno with an h2c listener whose location / is location; the
    port."""
    port = free_port()
    server.start(f"error_log logs/error.log {level};\nevents {{ }}\n"
                 f"http {{\n{http}\n"
                 f"server {{\nlisten 127.0.0.1:{port};\nhttp2 on;\n"
                 "client_max_body_size 0;\n"
                 "location = /__ready { return 200 ready; }\n"
                 f"location / {{\n{location}\n}}\n}}\n}}\n")
    wait_for(lambda: _ready(port), what="a first answer")
    return port


def _ready(port):
    try:
        return exchange(port, b"GET /__ready HTTP/1.0\r\n\r\n").endswith(
            b"ready")
    except OSError:
        return False


@pytest.fixture
def grpc_server():
    made = []

    def make(creds=None):
        s = GrpcServer(creds)
        made.append(s)
        return s
    yield make
    for s in made:
        s.close()


@pytest.fixture
def raw_peer():
    made = []

    def make(script, **kw):
        p = RawUpstream(script, **kw)
        made.append(p)
        return p
    yield make
    for p in made:
        p.close()


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


def channel(port):
    return grpc.insecure_channel(f"127.0.0.1:{port}", options=BIG)


def run_calls(port):
    """Every kind of call through velno on port, checked."""
    with channel(port) as ch:
        resp, call = ch.unary_unary("/t.S/U").with_call(
            b"hello", metadata=(("x-meta", "m1"),), timeout=10)
        assert resp == b"echo:hello"
        trailers = dict(call.trailing_metadata())
        assert trailers["x-echo"] == "m1"
        assert trailers["x-bin-bin"] == b"\x00\x01\xff"

        parts = list(ch.unary_stream("/t.S/SS")(b"50", timeout=10))
        assert parts == [b"part%d" % i for i in range(50)]

        big = [bytes([i]) * MiB for i in range(10)]
        assert ch.stream_unary("/t.S/CS")(iter(big), timeout=30) \
            == str(10 * MiB).encode()

        back = list(ch.stream_stream("/t.S/B")(iter(big), timeout=30))
        assert back == big

        with pytest.raises(grpc.RpcError) as e:
            ch.unary_unary("/t.S/Fail")(b"NOT_FOUND:no such thing",
                                        timeout=10)
        assert e.value.code() == grpc.StatusCode.NOT_FOUND
        assert e.value.details() == "no such thing"


def test_calls_over_h2c(server, grpc_server):
    up = grpc_server()
    port = start(server, f"grpc_pass 127.0.0.1:{up.port};")
    run_calls(port)
    # the client's metadata reached the server, the hop's fields did not
    md = up.seen[0]
    assert md["x-meta"] == "m1"
    assert b"[alert]" not in server.log_text()


def test_calls_over_grpcs(server, grpc_server, pki):
    with open(f"{pki}/a.crt", "rb") as f:
        cert = f.read()
    with open(f"{pki}/a.key", "rb") as f:
        key = f.read()
    up = grpc_server(grpc.ssl_server_credentials([(key, cert)]))
    port = start(server,
                 f"grpc_pass grpcs://127.0.0.1:{up.port};\n"
                 f"grpc_ssl_verify on;\n"
                 f"grpc_ssl_trusted_certificate {pki}/ca.crt;\n"
                 f"grpc_ssl_name a.test;\n"
                 f"grpc_ssl_server_name on;")
    run_calls(port)


def request_fields(seen):
    """The decoded header block of the first stream in a request's
    bytes (the preface skipped)."""
    pos, blk = 24, b""
    while pos + 9 <= len(seen):
        n = int.from_bytes(seen[pos:pos + 3], "big")
        if seen[pos + 3] in (HEADERS, CONTINUATION):
            blk += seen[pos + 9:pos + 9 + n]
        pos += 9 + n
    return hpack.Decoder().decode(blk, raw=True)


def test_grpc_pass_with_variables(server, grpc_server, raw_peer):
    up = grpc_server()

    def script(c, sid):
        c.sendall(headers(sid, block(), end_stream=True))
    peer = raw_peer(script, hold=0.2, multi=True)
    port = start(server, f"set $up grpc://127.0.0.1:{up.port};\n"
                         f"grpc_pass $up;\n"
                         f"location /raw/ {{ set $to 127.0.0.1:0{peer.port};"
                         f" grpc_pass $to; }}\n"
                         f"location /bad/ {{ set $to grpc://[::1;"
                         f" grpc_pass $to; }}")
    with channel(port) as ch:
        assert ch.unary_unary("/t.S/U")(b"v", timeout=10) == b"echo:v"

    # the :authority is the target's text, its port as written
    assert status(exchange(port, b"GET /raw/a HTTP/1.0\r\n\r\n")) == 200
    fields = request_fields(bytes(peer.requests[0]))
    assert (b":authority", f"127.0.0.1:0{peer.port}".encode()) in fields

    assert status(exchange(port, b"GET /bad/a HTTP/1.0\r\n\r\n")) == 500
    server.wait_log(b"in upstream \"[::1\"")


def test_deadline_and_cancel_reach_the_server(server, grpc_server):
    up = grpc_server()
    port = start(server, f"grpc_pass 127.0.0.1:{up.port};")
    with channel(port) as ch:
        with pytest.raises(grpc.RpcError) as e:
            ch.unary_unary("/t.S/Slow")(b"x", timeout=0.5)
        assert e.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED
    # the server's call ends: the client's RST_STREAM closed the upstream
    # connection, or the server's own deadline (grpc-timeout went through)
    # came first
    assert up.cancelled.wait(10)

    up.cancelled.clear()
    with channel(port) as ch:
        fut = ch.unary_unary("/t.S/Slow").future(b"x", timeout=20)
        wait_for(lambda: len(up.seen) == 2, what="the second call")
        fut.cancel()
    assert up.cancelled.wait(10)
    server.wait_log(b"client canceled stream 1")


def test_upstream_down_is_unavailable(server):
    dead = socket.socket()
    dead.bind(("127.0.0.1", 0))
    gone = dead.getsockname()[1]
    dead.close()
    port = start(server, f"grpc_pass 127.0.0.1:{gone};")
    with channel(port) as ch:
        with pytest.raises(grpc.RpcError) as e:
            ch.unary_unary("/t.S/U")(b"x", timeout=10)
    assert e.value.code() == grpc.StatusCode.UNAVAILABLE
    assert "Received http2 header with status: 502" in e.value.details()


# -- the raw upstream: one fault per row ------------------------------

OK_HEAD = headers(1, block(("content-type", "application/grpc")))


def send(*chunks):
    def script(c, sid):
        for ch in chunks:
            if callable(ch):
                ch(c)
            else:
                c.sendall(ch)
    return script


def half_close(c):
    # a FIN, not a reset: what velno sent is still read
    c.shutdown(socket.SHUT_WR)


def endless_trailers(c, sid):
    c.sendall(headers(sid, block(("content-type", "text/plain"))))
    c.sendall(data(sid, b"abc"))
    c.sendall(headers(sid, field("x-t", "v" * 100), end_stream=True,
                      end_headers=False))
    try:
        for _ in range(2000):
            c.sendall(frame(CONTINUATION, 0, sid, field("x-t", "v" * 100)))
    except OSError:
        pass


def endless_header(c, sid):
    c.sendall(headers(sid, block(), end_headers=False))
    try:
        for _ in range(2000):
            c.sendall(frame(CONTINUATION, 0, sid, field("x-h", "v" * 100)))
    except OSError:
        pass


def padded(blk, pad):
    # the pad length says more than the frame holds
    return frame(HEADERS, PADDED | END_HEADERS, 1, bytes([pad]) + blk)


# more than 1001: the first few may find a free buffer
PINGS = b"".join(frame(PING, 0, 0, struct.pack(">Q", i))
                 for i in range(1010))

# (name, script, message in the log, whether the header went out)
FAULTS = [
    ("dynamic index", send(headers(1, b"\xbe")),
     b"upstream sent invalid http2 table index: 62", False),
    ("table size update", send(headers(1, b"\x21\x88")),
     b"upstream sent invalid http2 dynamic table size update: 1", False),
    ("frame too large", send(frame(DATA, 0, 1, b"x" * 16385)),
     b"upstream sent too large http2 frame: 16385", False),
    ("too long padding", send(padded(b"\x88", 200)),
     b"upstream sent http2 frame with too long padding: 200", False),
    ("upper case name", send(headers(1, block(("X-Up", "v")))),
     b"upstream sent invalid header: \"X-Up: v\"", False),
    ("no status", send(headers(1, field("x-a", "b"))),
     b"upstream sent no :status header", False),
    ("status 20x", send(headers(1, field(":status", "20x"))),
     b"upstream sent invalid :status \"20x\"", False),
    ("window overflow", send(window_update(0, 0x7fffffff)),
     b"upstream sent too large window update", False),
    ("initial window too large", send(settings((4, 0x80000000))),
     b"upstream sent settings frame with too large initial window size",
     False),
    ("rst before header", send(rst(1, 2)),
     b"upstream rejected request with error 2", False),
    ("goaway below the stream", send(frame(GOAWAY, 0, 0,
                                           struct.pack(">II", 0, 0))),
     b"upstream sent goaway with error 0", False),
    ("push promise", send(frame(PUSH_PROMISE, END_HEADERS, 1,
                                struct.pack(">I", 2) + b"\x82")),
     b"upstream sent unexpected push promise frame", False),
    ("1001 pings", send(PINGS), b"upstream sent too many ping frames",
     False),
    ("endless header block", endless_header,
     b"upstream sent too big header", False),
    ("rst after header", send(OK_HEAD, data(1, b"abc"), rst(1, 2)),
     b"upstream rejected request with error 2", True),
    ("trailers without end stream",
     send(OK_HEAD, data(1, b"abc"), headers(1, field("grpc-status", "0"))),
     b"upstream sent trailer without end stream flag", True),
    ("endless trailer block", endless_trailers,
     b"upstream sent too big trailers", True),
    ("body past content-length",
     send(headers(1, block(("content-length", "3"))), data(1, b"x" * 10)),
     b"upstream sent response body larger than indicated content length",
     True),
    ("close mid-body", send(headers(1, block(("content-length", "10"))),
                            data(1, b"abc"), half_close),
     b"upstream prematurely closed connection", True),
]


@pytest.mark.parametrize("name,script,message,after", FAULTS,
                         ids=[f[0] for f in FAULTS])
def test_upstream_faults(server, raw_peer, name, script, message, after):
    peer = raw_peer(script)
    port = start(server, f"grpc_pass 127.0.0.1:{peer.port};\n"
                         "grpc_next_upstream off;")
    resp = exchange(port, b"GET /f HTTP/1.1\r\nHost: h\r\n"
                          b"Connection: close\r\n\r\n")
    server.wait_log(message)
    if after and resp:
        # the header went out (or was still waiting: then nothing came);
        # the body is cut short
        assert status(resp) == 200
        head, _, rest = resp.partition(b"\r\n\r\n")
        length = header(resp, "content-length")
        if length is not None:
            assert len(rest) < int(length)
        else:
            assert b"chunked" in head.lower()
            assert not resp.endswith(b"0\r\n\r\n")
    elif not after:
        assert status(resp) == 502
    assert b"[alert]" not in server.log_text()


def test_trailers_only_and_trailers_reach_the_client(server, raw_peer):
    def script(c, sid):
        if sid == 1:
            c.sendall(headers(sid, block(("grpc-status", "5"),
                                         ("grpc-message", "gone")),
                              end_stream=True))
    peer = raw_peer(script)
    port = start(server, f"grpc_pass 127.0.0.1:{peer.port};")
    with channel(port) as ch:
        with pytest.raises(grpc.RpcError) as e:
            ch.unary_unary("/t.S/U")(b"x", timeout=10)
    assert e.value.code() == grpc.StatusCode.NOT_FOUND
    assert e.value.details() == "gone"


def test_window_that_never_opens_ends_by_send_timeout(server, raw_peer):
    # the peer never sends a WINDOW_UPDATE: the body stops at 65535 bytes
    # and the send timer must end the wait
    peer = raw_peer(lambda c, sid: None, hold=10)
    port = start(server, f"grpc_pass 127.0.0.1:{peer.port};\n"
                         "grpc_send_timeout 1s;")
    body = b"y" * 200000
    resp = exchange(port, b"POST /w HTTP/1.1\r\nHost: h\r\n"
                          b"Connection: close\r\n"
                          + f"Content-Length: {len(body)}\r\n\r\n".encode()
                          + body, timeout=15)
    assert status(resp) == 504
    server.wait_log(b"upstream timed out")


def test_request_block_and_continuation(server, raw_peer):
    """A 40000-byte header block goes as HEADERS and CONTINUATION frames;
    the preface opens the connection byte for byte."""
    def script(c, sid):
        c.sendall(headers(sid, block(), end_stream=True))
    peer = raw_peer(script, hold=0.2)
    port = start(server, f"grpc_pass 127.0.0.1:{peer.port};",
                 http="large_client_header_buffers 4 64k;")
    resp = exchange(port, b"GET /c?a=1 HTTP/1.1\r\nHost: h\r\n"
                          b"Connection: close\r\nTE: gzip, trailers\r\n"
                          b"Keep-Alive: 5\r\ngrpc-timeout: 3S\r\n"
                          b"X-Big: " + b"a" * 40000 + b"\r\n\r\n")
    assert status(resp) == 200
    seen = bytes(peer.requests[0])
    assert seen[:24] == b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    assert seen[24:64] == bytes.fromhex(
        "000012040000000000" "000100000000" "000200000000" "00047fffffff"
        "000004080000000000" "7fff0000")
    frames = []
    pos = 64
    blk = b""
    while pos + 9 <= len(seen):
        n = int.from_bytes(seen[pos:pos + 3], "big")
        frames.append((seen[pos + 3], seen[pos + 4], n))
        if seen[pos + 3] in (HEADERS, CONTINUATION):
            blk += seen[pos + 9:pos + 9 + n]
        pos += 9 + n
    fields = hpack.Decoder().decode(blk, raw=True)
    assert fields[:4] == [(b":method", b"GET"), (b":scheme", b"http"),
                          (b":path", b"/c?a=1"),
                          (b":authority", f"127.0.0.1:{peer.port}".encode())]
    names = [n for n, _ in fields]
    # TE comes from $grpc_internal_trailers, the hop's fields never go
    assert (b"te", b"trailers") in fields
    assert (b"grpc-timeout", b"3S") in fields
    for hop in (b"host", b"connection", b"keep-alive"):
        assert hop not in names
    assert (b"x-big", b"a" * 40000) in fields
    hdr = [f for f in frames if f[0] in (HEADERS, CONTINUATION)]
    assert [f[0] for f in hdr][:2] == [HEADERS, CONTINUATION]
    assert all(f[2] == 16384 for f in hdr[:-1])
    assert [bool(f[1] & END_HEADERS) for f in hdr] == \
        [False] * (len(hdr) - 1) + [True]
    # no body: the HEADERS frame ends the stream
    assert hdr[0][1] & 0x1


def test_failure_after_header_resets_the_clients_stream(server, raw_peer):
    def script(c, sid):
        c.sendall(headers(sid, block(("content-type", "application/grpc"))))
        c.sendall(data(sid, grpc_message(b"part")[:3]))
        c.sendall(rst(sid, 2))
    peer = raw_peer(script)
    port = start(server, f"grpc_pass 127.0.0.1:{peer.port};")
    with channel(port) as ch:
        with pytest.raises(grpc.RpcError) as e:
            list(ch.unary_stream("/t.S/SS")(b"1", timeout=10))
    assert e.value.code() == grpc.StatusCode.INTERNAL
    assert "RST_STREAM with error code 2" in e.value.details()
    server.wait_log(b"upstream rejected request with error 2")

