"""HTTP/2 conformance on raw frames: each row of the tables puts frames on
the wire after the connection preface and says what the client must see,
a GOAWAY with its code, a RST_STREAM with its code, or a status; then the
windows, the limits and the flood defences."""
import socket
import struct
import time

import pytest

from h2peer import (
    ACK, CANCEL, COMPRESSION_ERROR, CONTINUATION, DATA, END_HEADERS,
    END_STREAM, ENHANCE_YOUR_CALM, FLOW_CONTROL_ERROR, FRAME_SIZE_ERROR,
    GOAWAY, HEADERS, NO_ERROR, PADDED, PING, PREFACE, PRIO, PRIORITY,
    PROTOCOL_ERROR, PUSH_PROMISE, REFUSED_STREAM, RST_STREAM, SETTINGS,
    WINDOW_UPDATE, Peer, frame, hpack_int, http1_up, priority, request_headers, rst,
    settings, window_update)
from server import Server, free_port, wait_for
from tls_pki import make_pki

pytestmark = pytest.mark.each_method


def conf(port, http_extra="", server_extra=""):
    return (f"error_log logs/error.log info;\n"
            f"events {{ }}\n"
            f"http {{ {http_extra}\n"
            f"  access_log logs/access.log;\n"
            f"  server {{ listen 127.0.0.1:{port}; http2 on;\n"
            f"    {server_extra}\n"
            f"    location / {{ test_content 200 5 1; }}\n"
            f"    location /big {{ test_content 200 1048576 16; }}\n"
            f"    location /echo {{ client_body_buffer_size 1m;\n"
            f"                     test_body \"$request_body\"; }}\n"
            f"  }}\n"
            f"}}\n")


@pytest.fixture
def h2(prefix):
    """A server with HTTP/2 on; h2.port, h2.server."""
    s = Server(prefix)
    s.port = free_port()
    s.start(conf(s.port))
    wait_for(lambda: http1_up(s.port), what="a first answer")
    yield s
    s.kill()


def start(prefix, **kw):
    s = Server(prefix)
    s.port = free_port()
    s.start(conf(s.port, **kw))
    wait_for(lambda: http1_up(s.port), what="a first answer")
    return s


def hdr(p, sid, headers=None, flags=END_HEADERS | END_STREAM, huffman=True):
    return frame(HEADERS, flags, sid,
                 p.block(headers or request_headers(), huffman))


GET = request_headers()

# (name, frames sent after the preface, GOAWAY code expected)
CONNECTION_ERRORS = [
    ("settings on a stream", lambda p: frame(SETTINGS, 0, 1), PROTOCOL_ERROR),
    ("settings ack with payload",
     lambda p: frame(SETTINGS, ACK, 0, b"\0" * 6), FRAME_SIZE_ERROR),
    ("settings length 5", lambda p: frame(SETTINGS, 0, 0, b"\0" * 5),
     FRAME_SIZE_ERROR),
    ("enable push 2", lambda p: settings((2, 2)), PROTOCOL_ERROR),
    ("initial window 2^31", lambda p: settings((4, 2 ** 31)),
     FLOW_CONTROL_ERROR),
    ("max frame size 16383", lambda p: settings((5, 16383)), PROTOCOL_ERROR),
    ("max frame size 2^24", lambda p: settings((5, 2 ** 24)), PROTOCOL_ERROR),
    ("ping length 7", lambda p: frame(PING, 0, 0, b"\0" * 7),
     FRAME_SIZE_ERROR),
    ("ping on a stream", lambda p: frame(PING, 0, 1, b"\0" * 8),
     PROTOCOL_ERROR),
    ("goaway length 7", lambda p: frame(GOAWAY, 0, 0, b"\0" * 7),
     FRAME_SIZE_ERROR),
    ("goaway on a stream", lambda p: frame(GOAWAY, 0, 1, b"\0" * 8),
     PROTOCOL_ERROR),
    ("push promise", lambda p: frame(PUSH_PROMISE, END_HEADERS, 1,
                                     b"\0\0\0\3" + p.block(GET)),
     PROTOCOL_ERROR),
    ("continuation out of place",
     lambda p: frame(CONTINUATION, END_HEADERS, 1, p.block(GET)),
     PROTOCOL_ERROR),
    ("headers on an even stream", lambda p: hdr(p, 2), PROTOCOL_ERROR),
    ("stream id reused", lambda p: hdr(p, 3) + hdr(p, 1), PROTOCOL_ERROR),
    ("headers depending on itself",
     lambda p: frame(HEADERS, END_HEADERS | END_STREAM | PRIO, 1,
                     struct.pack(">IB", 1, 15) + p.block(GET)),
     PROTOCOL_ERROR),
    ("padded priority headers of 6 bytes: empty block",
     lambda p: frame(HEADERS, END_HEADERS | PADDED | PRIO, 1, b"\0" * 6),
     FRAME_SIZE_ERROR),
    ("padded priority headers of 5 bytes",
     lambda p: frame(HEADERS, END_HEADERS | PADDED | PRIO, 1, b"\0" * 5),
     FRAME_SIZE_ERROR),
    ("headers padding past the frame",
     lambda p: frame(HEADERS, END_HEADERS | PADDED, 1, b"\x09" + b"\x82" * 4),
     PROTOCOL_ERROR),
    ("data while continuation is expected",
     lambda p: frame(HEADERS, END_STREAM, 1, p.block(GET))
     + frame(DATA, 0, 1, b"x"), PROTOCOL_ERROR),
    ("continuation of another stream",
     lambda p: frame(HEADERS, END_STREAM, 1, p.block(GET[:2]))
     + frame(CONTINUATION, END_HEADERS, 3, p.block(GET[2:])),
     PROTOCOL_ERROR),
    ("priority length 4", lambda p: frame(PRIORITY, 0, 1, b"\0" * 4),
     FRAME_SIZE_ERROR),
    ("priority of stream 0", lambda p: priority(0, 1), PROTOCOL_ERROR),
    ("priority depending on itself", lambda p: priority(3, 3),
     PROTOCOL_ERROR),
    ("rst_stream length 3", lambda p: frame(RST_STREAM, 0, 1, b"\0" * 3),
     FRAME_SIZE_ERROR),
    ("rst_stream of stream 0", lambda p: rst(0, CANCEL), PROTOCOL_ERROR),
    ("window_update length 3",
     lambda p: frame(WINDOW_UPDATE, 0, 0, b"\0" * 3), FRAME_SIZE_ERROR),
    ("window_update of 0", lambda p: window_update(0, 0), PROTOCOL_ERROR),
    ("window_update of 0 on a stream",
     lambda p: hdr(p, 1, request_headers("/big")) + window_update(1, 0),
     PROTOCOL_ERROR),
    ("connection window past 2^31-1",
     lambda p: window_update(0, 2 ** 31 - 1), FLOW_CONTROL_ERROR),
    ("data on stream 0", lambda p: frame(DATA, 0, 0, b"x"), PROTOCOL_ERROR),
    ("padded data of length 0", lambda p: frame(DATA, PADDED, 1, b""),
     FRAME_SIZE_ERROR),
    ("data padding equal to the length",
     lambda p: frame(DATA, PADDED, 1, b"\x04xyz"), PROTOCOL_ERROR),
    # HPACK
    ("hpack index 0", lambda p: frame(HEADERS, END_HEADERS | END_STREAM, 1,
                                      b"\x80"), COMPRESSION_ERROR),
    ("hpack index 62 of an empty table",
     lambda p: frame(HEADERS, END_HEADERS | END_STREAM, 1, b"\xbe"),
     COMPRESSION_ERROR),
    ("hpack size update to 4097",
     lambda p: frame(HEADERS, END_HEADERS | END_STREAM, 1,
                     b"\x3f\xe2\x1f" + p.block(GET)), COMPRESSION_ERROR),
    ("hpack integer of five octets",
     lambda p: frame(HEADERS, END_HEADERS | END_STREAM, 1,
                     b"\xff\x80\x80\x80\x01"), COMPRESSION_ERROR),
    ("hpack huffman EOS",
     lambda p: frame(HEADERS, END_HEADERS | END_STREAM, 1,
                     p.block(GET) + b"\x00\x84\xff\xff\xff\xff\x01a"),
     COMPRESSION_ERROR),
    ("hpack header block cut short",
     lambda p: frame(HEADERS, END_HEADERS | END_STREAM, 1,
                     p.block(GET) + b"\x00\x05ab"), FRAME_SIZE_ERROR),
    ("zero-length header name",
     lambda p: frame(HEADERS, END_HEADERS | END_STREAM, 1,
                     p.block(GET) + b"\x00\x00\x01a"), PROTOCOL_ERROR),
    ("header field longer than a large header buffer",
     lambda p: hdr(p, 1, GET + [("x-big", "a" * 9000)], huffman=False),
     ENHANCE_YOUR_CALM),
    ("header list longer than the large header buffers",
     lambda p: hdr(p, 1, GET + [(f"x-h{i}", "a" * 8000) for i in range(5)]),
     ENHANCE_YOUR_CALM),
    ("hpack bomb: one entry indexed again and again",
     lambda p: frame(HEADERS, END_HEADERS | END_STREAM, 1,
                     p.block(GET) + b"\x40\x01x" + hpack_int(4000, 7)
                     + b"a" * 4000 + b"\xbe" * 20), ENHANCE_YOUR_CALM),
]


@pytest.mark.parametrize("name,build,code", CONNECTION_ERRORS,
                         ids=[c[0] for c in CONNECTION_ERRORS])
def test_connection_errors(h2, name, build, code):
    p = Peer(h2.port)
    try:
        p.send(build(p))
        assert p.goaway() == code, name
        # a lingering close: the server ends the connection itself
        assert p.read_until(lambda q: q.closed, timeout=10)
    finally:
        p.close()


def test_preface_garbage_and_a_split_preface(prefix, tmp_path):
    (tmp_path / "pki").mkdir()
    pki = make_pki(tmp_path / "pki")
    tls_port = free_port()
    s = start(prefix, http_extra=(
        f"server {{ listen 127.0.0.1:{tls_port} ssl; http2 on;\n"
        f"  ssl_certificate {pki}/a.crt; ssl_certificate_key {pki}/a.key;\n"
        f"  location / {{ test_content 200 5 1; }} }}\n"))
    try:
        # in cleartext, bytes that are no preface are an HTTP/1.x request
        with socket.create_connection(("127.0.0.1", s.port), timeout=5) as c:
            c.sendall(b"PRI * HTTP/2.0\r\n\r\nSX\r\n\r\n")
            assert c.recv(64).startswith(b"HTTP/1.1 400")

        # after ALPN h2 the preface is the HTTP/2 reader's
        p = Peer(tls_port, raw=True, tls=True)
        assert p.sock.selected_alpn_protocol() == "h2"
        p.send(b"PRI * HTTP/2.0\r\n\r\nSX\r\n\r\n")
        assert p.goaway() == PROTOCOL_ERROR
        p.close()
        s.wait_log(b"invalid connection preface")

        # the preface over three reads, then a request
        for port, tls in ((s.port, False), (tls_port, True)):
            p = Peer(port, raw=True, tls=tls)
            for piece in (PREFACE[:3], PREFACE[3:17], PREFACE[17:]):
                p.send(piece)
                time.sleep(0.05)
            p.send(settings() + hdr(p, 1))
            assert p.status(1) == 200
            p.close()
    finally:
        s.kill()


def stream_status(p, sid, headers, body=None):
    p.send(frame(HEADERS, END_HEADERS | (0 if body is not None else END_STREAM),
                 sid, p.block(headers)))
    if body is not None:
        p.send(frame(DATA, END_STREAM, sid, body))
    return p.status(sid)


# (name, headers sent, status expected): request errors leave the
# connection alive, checked by a good request after each
REQUEST_ERRORS = [
    ("upper-case name", GET + [("X-Upper", "1")], 400),
    ("no :method", [h for h in GET if h[0] != ":method"], 400),
    ("no :scheme", [h for h in GET if h[0] != ":scheme"], 400),
    ("no :path", [h for h in GET if h[0] != ":path"], 400),
    ("duplicate :path", GET + [(":path", "/x")], 400),
    ("empty :path", [(":path", "") if h[0] == ":path" else h for h in GET],
     400),
    ("unknown pseudo-header", GET + [(":foo", "1")], 400),
    ("bad :scheme", [(":scheme", "1http") if h[0] == ":scheme" else h
                     for h in GET], 400),
    ("bad method", [(":method", "get") if h[0] == ":method" else h
                    for h in GET], 400),
    ("value with a newline", GET + [("x-a", "1\n2")], 400),
    ("connection header", GET + [("connection", "close")], 400),
    ("transfer-encoding", GET + [("transfer-encoding", "chunked")], 400),
    ("upgrade", GET + [("upgrade", "h2c")], 400),
    ("te gzip", GET + [("te", "gzip")], 400),
    ("te trailers", GET + [("te", "trailers")], 200),
    ("authority and host differ in case", GET + [("host", "LOCALHOST")], 400),
    ("authority and the same host", GET + [("host", "localhost")], 200),
    ("host alone", [h for h in GET if h[0] != ":authority"]
     + [("host", "localhost")], 200),
    ("neither authority nor host", [h for h in GET if h[0] != ":authority"],
     400),
    ("connect", [(":method", "CONNECT")] + GET[1:], 405),
    ("trace", [(":method", "TRACE")] + GET[1:], 405),
    ("end of stream with a content length",
     GET + [("content-length", "5")], 400),
    ("bad content length", GET + [("content-length", "5x")], 400),
    # 494, answered as 400
    ("too many header lines", GET + [(f"x-{i}", "1") for i in range(120)],
     400),
]


def test_request_errors_are_per_stream(prefix):
    s = start(prefix, server_extra="max_headers 100;")
    try:
        p = Peer(s.port)
        sid = 1
        for name, headers, status in REQUEST_ERRORS:
            assert stream_status(p, sid, headers) == status, name
            assert stream_status(p, sid + 2, GET) == 200, name
            sid += 4
        assert p.find("GoAwayFrame") is None
        p.close()
    finally:
        s.kill()
    log = s.log_text()
    assert b"client sent invalid header name: \"X-Upper\"" in log
    assert b"client sent \":authority\" and \"Host\" headers with " \
           b"different values" in log
    assert b"client sent invalid \"TE\" header" in log
    assert b"client prematurely closed stream" in log
    assert b"client sent too many header lines" in log


def test_cookies_are_joined_and_padding_is_skipped(prefix):
    port = free_port()
    s = Server(prefix)
    s.start(f"error_log logs/error.log info;\nevents {{ }}\n"
            f"http {{ server {{ listen 127.0.0.1:{port}; http2 on;\n"
            f"  location / {{ test_vars http_cookie http2 http_x_a; }} }} }}\n")
    wait_for(lambda: http1_up(port))
    try:
        p = Peer(port)
        block = p.block(GET + [("cookie", "a=1"), ("x-a", "v"),
                               ("cookie", "b=2"), ("cookie", "c=3")])
        # padded, and cut into a HEADERS and two CONTINUATION frames
        # with strings crossing each boundary
        cut1, cut2 = len(block) // 3, 2 * len(block) // 3
        p.send(frame(HEADERS, PADDED | END_STREAM, 1,
                     b"\x04" + block[:cut1] + b"\0" * 4)
               + frame(CONTINUATION, 0, 1, block[cut1:cut2])
               + frame(CONTINUATION, END_HEADERS, 1, block[cut2:]))
        headers, body = p.response(1)
        assert headers[":status"] == "200"
        assert b"http_cookie=a=1; b=2; c=3" in body
        assert b"http2=h2c" in body
        assert b"x_a=v" in body or b"http_x_a=v" in body
        p.close()
    finally:
        s.kill()


def test_unknown_frames_and_pings(h2):
    p = Peer(h2.port)
    p.send(frame(10, 0, 0, b"abc") + frame(PING, ACK, 0, b"12345678")
           + frame(PING, 0, 0, b"pingpong"))
    ack = p.read_until(lambda q: q.find("PingFrame"))
    assert ack.opaque_data == b"pingpong" and "ACK" in ack.flags
    assert len([f for f in p.frames if type(f).__name__ == "PingFrame"]) == 1
    assert stream_status(p, 1, GET) == 200
    p.close()
    h2.wait_log(b"client sent frame with unknown type 10")


def test_server_settings_are_exact(h2):
    p = Peer(h2.port, raw=True)
    p.send(PREFACE + settings())
    p.sock.settimeout(5)
    data = b""
    while len(data) < 27 + 13:
        chunk = p.sock.recv(4096)
        assert chunk
        data += chunk
    assert data[:27] == bytes.fromhex(
        "000012040000000000"
        "000300000080" "000400010000" "000500ffffff")
    assert data[27:40] == bytes.fromhex("000004080000000000" "7fff0000")
    p.close()


def test_response_bytes_and_table_size_update(h2):
    p = Peer(h2.port)
    # a client HEADER_TABLE_SIZE makes the next block start with 0x20
    p.send(settings((1, 0)))
    assert stream_status(p, 1, GET) == 200
    first = p.find("HeadersFrame", 1)
    assert first.data[0] == 0x20 and first.data[1] == 0x88
    assert stream_status(p, 3, GET) == 200
    assert p.find("HeadersFrame", 3).data[0] == 0x88
    # "server: velno/1.31.2" Huffman coded, literal with indexing
    assert b"\x76" in first.data
    p.close()


def test_stream_window_and_its_errors(h2):
    p = Peer(h2.port)
    p.send(settings((4, 0)))
    p.headers(1, request_headers("/big"))
    assert p.read_until(lambda q: q.find("HeadersFrame", 1))
    time.sleep(0.2)
    assert p.find("DataFrame", 1) is None
    p.send(window_update(1, 100))
    got = p.read_until(lambda q: sum(len(f.data) for f in q.frames
                                     if type(f).__name__ == "DataFrame")
                       >= 100)
    assert got
    time.sleep(0.2)
    assert sum(len(f.data) for f in p.frames
               if type(f).__name__ == "DataFrame") == 100

    # a larger initial window lets the stream go on; lowering it makes
    # the window negative, and output stalls until updates bring it
    # above zero
    def sent(q):
        return sum(len(f.data) for f in q.frames
                   if type(f).__name__ == "DataFrame")

    p.send(settings((4, 1000)))
    assert p.read_until(lambda q: sent(q) >= 1100)
    p.send(settings((4, 0)) + window_update(1, 600))
    time.sleep(0.3)
    p.read_until(lambda q: False, timeout=0.3)
    assert sent(p) == 1100
    p.send(window_update(1, 500))
    assert p.read_until(lambda q: sent(q) >= 1200)
    time.sleep(0.2)
    p.read_until(lambda q: False, timeout=0.3)
    assert sent(p) == 1200

    # a stream window past 2^31-1 resets only that stream
    p.send(window_update(1, 2 ** 31 - 1) + window_update(1, 2 ** 31 - 1))
    assert p.rst_code(1) == FLOW_CONTROL_ERROR
    p.send(settings((4, 65535)) + window_update(0, 2 ** 30))
    assert stream_status(p, 5, GET) == 200
    p.close()


def test_preread_fills_exactly_and_one_byte_more_resets(h2):
    p = Peer(h2.port)
    # the body is dropped by the handler; the response to /big stalls on
    # the connection window, so the stream stays open
    p.send(hdr(p, 1, request_headers("/big", extra=[("content-length",
                                                     "70000")]),
               END_HEADERS))
    assert p.read_until(lambda q: q.find("HeadersFrame", 1))
    for _ in range(4):
        p.data(1, b"x" * 16384, end_stream=False)
    time.sleep(0.2)
    assert p.find("RstStreamFrame", 1) is None
    p.data(1, b"x", end_stream=False)
    assert p.rst_code(1) == FLOW_CONTROL_ERROR
    p.close()


def test_body_shorter_than_declared_is_400(h2):
    p = Peer(h2.port)
    p.send(hdr(p, 1, request_headers("/echo", "POST",
                                     extra=[("content-length", "10")]),
               END_HEADERS))
    p.data(1, b"12345678")
    assert p.status(1) == 400
    h2.wait_log(b"client prematurely closed stream: only 8 out of 10 bytes "
                b"of request body received")
    # padded DATA: the padding counts against the windows, not the body
    p.send(hdr(p, 3, request_headers("/echo", "POST"), END_HEADERS))
    p.send(frame(DATA, PADDED, 3, b"\x05" + b"abc" + b"\0" * 5)
           + frame(DATA, PADDED | END_STREAM, 3, b"\x00" + b"def"))
    headers, body = p.response(3)
    assert headers[":status"] == "200" and body == b"abcdef"
    p.close()


def test_concurrent_streams_and_refused_ones(h2):
    p = Peer(h2.port)
    out = b""
    for i in range(129):
        out += hdr(p, 1 + 2 * i, request_headers("/big"))
    p.send(out)
    # 128 streams stall on the connection window; the 129th is refused,
    # and its header block still decoded: the next stream gets through
    assert p.rst_code(257) == REFUSED_STREAM
    p.send(window_update(1, 2 ** 31 - 65536))
    assert p.rst_code(1, timeout=0.2) is None
    p.close()
    h2.wait_log(b"concurrent streams exceeded 128")


def test_too_many_refused_streams_end_the_connection(prefix):
    s = start(prefix, server_extra="http2_max_concurrent_streams 4;")
    try:
        p = Peer(s.port)
        out = b"".join(hdr(p, 1 + 2 * i, request_headers("/big"))
                       for i in range(110))
        p.send(out)
        assert p.goaway() == NO_ERROR
        assert p.find("RstStreamFrame", 9).error_code == REFUSED_STREAM
        p.close()
        s.wait_log(b"client sent too many refused streams")
    finally:
        s.kill()


def test_rapid_reset(prefix):
    s = start(prefix, server_extra="http2_max_concurrent_streams 4;")
    try:
        p = Peer(s.port)
        out = b"".join(hdr(p, 1 + 2 * i, request_headers("/big"))
                       + rst(1 + 2 * i, CANCEL) for i in range(300))
        p.send(out)
        assert p.goaway(timeout=10) == NO_ERROR
        p.close()
        s.wait_log(b"client sent too many streams at once")
    finally:
        s.kill()


def test_priority_flood_and_self_dependency(h2):
    p = Peer(h2.port)
    p.send(b"".join(priority(1 + 2 * i, 0) for i in range(128)))
    assert p.goaway() == ENHANCE_YOUR_CALM
    p.close()
    h2.wait_log(b"client sent too many PRIORITY frames")


def test_priority_tree_moves_a_descendant_up(h2):
    p = Peer(h2.port)
    # 3 under 1, 5 under 3; then 1 under 5 (its own descendant)
    p.send(priority(1, 0) + priority(3, 1) + priority(5, 3)
           + priority(1, 5, excl=True) + priority(7, 1, weight=256))
    assert stream_status(p, 9, GET) == 200
    assert p.find("GoAwayFrame") is None
    p.close()


def test_continuation_flood_is_cut_off(h2):
    p = Peer(h2.port)
    p.send(frame(HEADERS, END_STREAM, 1, p.block(GET)))
    empty = frame(CONTINUATION, 0, 1) * 4096
    sent = 0
    try:
        while sent < 20 * 1024 * 1024 and not p.closed:
            p.send(empty)
            sent += len(empty)
    except OSError:
        pass
    p.read_until(lambda q: q.closed, timeout=10)
    assert p.closed
    p.close()
    h2.wait_log(b"http2 flood detected")


def test_ping_flood_from_a_client_that_never_reads(h2):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(5)
    sock.connect(("127.0.0.1", h2.port))
    pings = frame(PING, 0, 0, b"12345678") * 1000
    try:
        sock.sendall(PREFACE + settings())
        for _ in range(700):
            sock.sendall(pings)
    except OSError:
        pass
    h2.wait_log(b"http2 flood detected")
    sock.close()


def test_idle_wake_ups_are_limited(prefix):
    s = start(prefix, server_extra="keepalive_requests 5;")
    try:
        p = Peer(s.port)
        for i in range(60):
            p.send(frame(PING, 0, 0, b"%08d" % i))
            got = p.read_until(lambda q: len([f for f in q.frames if type(
                f).__name__ == "PingFrame"]) > i or q.closed, timeout=5)
            if p.closed or not got:
                break
            time.sleep(0.02)
        assert p.read_until(lambda q: q.closed, timeout=10)
        p.close()
        s.wait_log(b"http2 flood detected")
    finally:
        s.kill()


def test_keepalive_requests_end_with_goaway(prefix):
    s = start(prefix, server_extra="keepalive_requests 2;")
    try:
        p = Peer(s.port)
        assert stream_status(p, 1, GET) == 200
        assert stream_status(p, 3, GET) == 200
        assert p.goaway() == NO_ERROR
        assert p.find("GoAwayFrame").last_stream_id == 3
        assert p.read_until(lambda q: q.closed, timeout=10)
        p.close()
    finally:
        s.kill()


def test_a_stalled_stream_is_reset_after_send_timeout(prefix):
    s = start(prefix, server_extra="send_timeout 1s;")
    try:
        p = Peer(s.port)
        p.send(settings((4, 0)))
        p.headers(1, request_headers("/big"))
        assert p.rst_code(1, timeout=10) == PROTOCOL_ERROR
        p.send(settings((4, 65535)))
        assert stream_status(p, 3, GET) == 200
        p.close()
    finally:
        s.kill()
