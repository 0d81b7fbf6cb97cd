"""HTTP/1.x requests end to end: the early errors of reading a request,
HTTP/0.9, keepalive and pipelining, time-outs, lingering close, the
PROXY protocol, the phases as the test build's module drives them, and
the server and location chosen for a request."""
import re
import socket
import struct
import time

import pytest

from server import Server, free_port, wait_for

# every test here runs under each event method
pytestmark = pytest.mark.each_method

STATUS = re.compile(rb"HTTP/1\.1 (\d{3})[^\r\n]*\r\n")


@pytest.fixture
def server(prefix):
    s = Server(prefix)
    yield s
    s.kill()


def conf(body, events="", level="info", extra=""):
    return (f"error_log logs/error.log {level};\n{extra}"
            f"events {{ {events} }}\nhttp {{\n{body}\n}}\n")


def start(server, port, body, events="", level="info"):
    server.start(conf(body, events, level))
    wait_for(lambda: answers(port), what="a first answer")
    return server


def answers(port):
    try:
        return exchange(port, b"GET / HTTP/1.0\r\n\r\n", timeout=2.0) != b""
    except OSError:
        return False


def exchange(port, data, timeout=5.0, pieces=None, shut=False):
    """Sends data (whole, or in pieces of the given size with a pause
    between them) and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.settimeout(timeout)
        if pieces:
            try:
                for i in range(0, len(data), pieces):
                    s.sendall(data[i:i + pieces])
                    time.sleep(0.002)
            except (BrokenPipeError, ConnectionResetError):
                pass
        else:
            s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return out
            if not chunk:
                return out
            out += chunk


def responses(data):
    """(status, headers dict, body) of each response in data, in order."""
    out = []
    while data:
        m = STATUS.match(data)
        assert m, data[:200]
        head, _, rest = data.partition(b"\r\n\r\n")
        fields = {}
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            fields[name.strip().lower()] = value.strip()
        n = int(fields.get(b"content-length", len(rest)))
        out.append((int(m.group(1)), fields, rest[:n]))
        data = rest[n:]
    return out


def status_of(data):
    return responses(data)[0][0]


def site(port, more=""):
    return (f"server {{ listen 127.0.0.1:{port};\n"
            "  location /ok { test_content 200 5 1; }\n"
            f"{more}\n}}")


# -- early errors ------------------------------------------------------------

EARLY = [
    (b"G@T / HTTP/1.1\r\n\r\n", 400, b"client sent invalid method"),
    (b"GET /a b HTTP/1.1\r\n\r\n", 400, b"client sent invalid request"),
    (b"GET / HTTP/1.x\r\n\r\n", 400, b"client sent invalid request"),
    (b"GET / HTTP/2.0\r\n\r\n", 505, b"client sent invalid version"),
    (b"GET / HTTP/10.1\r\n\r\n", 505, b"client sent invalid version"),
    # an HTTP/0.9 request gets its page without a header
    (b"POST /\r\n", None,
     b"client sent invalid method in HTTP/0.9 request"),
    (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400, b"client sent invalid request"),
    (b"GET / HTTP/1.1\r\n\r\n", 400,
     b'client sent HTTP/1.1 request without "Host" header'),
    (b"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", 400,
     b'client sent invalid "Content-Length" header'),
    (b"GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
     b'client sent HTTP/1.0 request with "Transfer-Encoding" header'),
    (b"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
     b'client sent unknown "Transfer-Encoding": "gzip"'),
    (b"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n", 400,
     b'client sent "Content-Length" and "Transfer-Encoding" headers'),
    (b"TRACE / HTTP/1.1\r\nHost: a\r\n\r\n", 405, b"client sent TRACE method"),
    (b"CONNECT a:1 HTTP/1.1\r\nHost: a\r\n\r\n", 405,
     b"client sent CONNECT method"),
    (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
     b'client sent duplicate host header: "Host: b", previous value: '
     b'"Host: a"'),
    (b"GET / HTTP/1.1\r\nHost: a..b\r\n\r\n", 400,
     b"client sent invalid host header"),
    (b"GET / HTTP/1.1\r\nHost: a:65536\r\n\r\n", 400,
     b"client sent invalid host header"),
    (b"GET http://a..b/ HTTP/1.1\r\nHost: a\r\n\r\n", 400,
     b"client sent invalid host in request line"),
    (b"GET /a%3A%24b HTTP/1.0\r\n\r\n", 400, b"client sent unsafe win32 URI"),
    (b"GET /../a HTTP/1.0\r\n\r\n", 400, b"client sent invalid request"),
    (b"GET / HTTP/1.1\r\nHost: a\r\nX\x01: 1\r\n\r\n", 400,
     b'client sent invalid header line: "X\\x01...'),
    (b"GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n", 400,
     b'client sent invalid header line: "\\x20...'),
    (b"GET / HTTP/1.1\r\nHost: a\r\nIf-Match: 1\r\nIf-Match: 2\r\n\r\n", 400,
     b'client sent duplicate header line: "If-Match: 2", previous value: '
     b'"If-Match: 1"'),
    (b"GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Basic c2VjcmV0\r\n"
     b"Authorization: Basic b3RoZXI=\r\n\r\n", 400,
     b'client sent duplicate header line: "Authorization: ...", '
     b'previous value: "Authorization: ..."'),
]


def test_early_errors(server):
    port = free_port()
    start(server, port, site(port))

    for data, status, message in EARLY:
        # a request with a body the server will not read ends in a
        # lingering close of lingering_timeout (5 s), as long as the
        # default wait of exchange
        got = exchange(port, data, timeout=15.0)
        if status is None:
            assert got and not got.startswith(b"HTTP/"), data
        else:
            assert status_of(got) == status, data
        server.wait_log(message)

    log = server.log_text()
    assert b"c2VjcmV0" not in log and b"b3RoZXI=" not in log


BAD_INPUT = [
    b"GET /a%00b HTTP/1.0\r\n\r\n",
    b"GET /a\rb HTTP/1.0\r\n\r\n",
    b"GET /\x01 HTTP/1.0\r\n\r\n",
    b"GET / HTTP/1.0\r\nX: a\rb\r\n\r\n",
    b"GET / HTTP/1.0\r\nHost: a\x00b\r\n\r\n",
    b"GET /a/../../b HTTP/1.0\r\n\r\n",
    b"\x16\x03\x01\x00\x05hello\r\n",
]


def test_bad_input_gets_400_whole_or_byte_by_byte(server):
    port = free_port()
    start(server, port, site(port))

    for data in BAD_INPUT:
        assert status_of(exchange(port, data)) == 400, data
        assert status_of(exchange(port, data, pieces=1)) == 400, data


def test_a_request_byte_by_byte_is_answered_as_whole(server):
    port = free_port()
    start(server, port, site(port))

    for data in (b"GET /ok HTTP/1.0\r\nX-A: 1\r\n\r\n",
                 b"GET / HTTP/2.0\r\n\r\n",
                 b"GET / HTTP/1.1\r\nHost: a\r\nX\x00: 1\r\n\r\n"):
        whole = exchange(port, data)
        split = exchange(port, data, pieces=1)
        assert responses(whole)[0][0] == responses(split)[0][0], data
        assert responses(whole)[0][2] == responses(split)[0][2], data


def test_long_lines_and_large_header_buffers(server):
    port = free_port()
    start(server, port,
          "client_header_buffer_size 64; large_client_header_buffers 2 1k;"
          "max_headers 4;\n" + site(port))

    # a request line past the first buffer but within a large one
    uri = b"/ok?" + b"a" * 150
    assert status_of(exchange(port, b"GET " + uri + b" HTTP/1.0\r\n\r\n")) \
        == 200

    # longer than a large buffer: 414, the line as far as read logged
    got = exchange(port, b"GET /" + b"b" * 1100 + b" HTTP/1.0\r\n\r\n")
    assert status_of(got) == 414
    server.wait_log(b"client sent too long URI")

    # a first header line that crosses the end of the first buffer
    got = exchange(port, b"GET /ok HTTP/1.0\r\n_x" + b"y" * 80 +
                   b": 1\r\n\r\n")
    assert status_of(got) == 200

    # a header line longer than a large buffer: 494 answered as 400
    got = exchange(port, b"GET /ok HTTP/1.0\r\nX-Long: " + b"z" * 1100 +
                   b"\r\n\r\n")
    assert status_of(got) == 400
    server.wait_log(b'client sent too long header line: "X-Long: zzz')

    # every large buffer busy with earlier lines
    lines = b"".join(b"X-%d: " % i + b"v" * 700 + b"\r\n" for i in range(3))
    got = exchange(port, b"GET /ok HTTP/1.0\r\n" + lines + b"\r\n")
    assert status_of(got) == 400
    server.wait_log(b'client sent too long header line: "X-2: vvv', count=1)

    got = exchange(port, b"GET /ok HTTP/1.0\r\n" +
                   b"".join(b"H%d: 1\r\n" % i for i in range(5)) + b"\r\n")
    assert status_of(got) == 400
    server.wait_log(b"client sent too many header lines")


def test_http_09_gets_the_body_without_a_header(server):
    port = free_port()
    start(server, port, site(port))
    assert exchange(port, b"GET /ok\r\n") == b"xxxxx"


# -- keepalive, pipelining, lingering ---------------------------------------

def test_pipelined_requests_are_answered_in_order(server):
    port = free_port()
    start(server, port,
          f"server {{ listen 127.0.0.1:{port};\n"
          "  location /a { test_content 200 3 1; }\n"
          "  location /b { test_content 200 7 2; }\n}")

    got = responses(exchange(
        port,
        b"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
        b"GET /b HTTP/1.1\r\nHost: x\r\n\r\n"
        b"GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
    assert [(s, len(b)) for s, _, b in got] == [(200, 3), (200, 7), (200, 3)]


def test_keepalive_serves_the_next_request_and_times_out(server):
    port = free_port()
    start(server, port, "keepalive_timeout 1;\n" + site(port))

    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        for _ in range(3):
            s.sendall(b"GET /ok HTTP/1.1\r\nHost: x\r\n\r\n")
            data = b""
            while not data.endswith(b"xxxxx"):
                data += s.recv(4096)
            assert status_of(data) == 200
        began = time.monotonic()
        assert s.recv(4096) == b""
        assert time.monotonic() - began >= 0.9


def test_a_discarded_body_is_never_read_as_a_request(server):
    port = free_port()
    start(server, port, site(port))

    body = b"GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"
    got = responses(exchange(
        port,
        b"POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
        % len(body) + body
        + b"GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
    # the body is dropped and the connection kept for the next request
    assert [s for s, _, _ in got] == [200, 200]


def test_client_header_timeout_closes_without_an_answer(server):
    port = free_port()
    start(server, port, "client_header_timeout 1;\n" + site(port))

    assert exchange(port, b"") == b""
    assert exchange(port, b"GET /ok HTTP/1.1\r\n") == b""
    server.wait_log(b"client timed out (10060: ", count=2)


def test_client_closing_early_is_logged(server):
    port = free_port()
    start(server, port, site(port))

    assert exchange(port, b"GET /ok HTTP/1.1\r\nHost", shut=True) == b""
    server.wait_log(b"client prematurely closed connection")


# -- the PROXY protocol ------------------------------------------------------

V2_SIG = b"\r\n\r\n\x00\r\nQUIT\n"


def v2_header(src="10.1.2.3", dst="10.4.5.6", sport=1111, dport=2222):
    addrs = (socket.inet_aton(src) + socket.inet_aton(dst) +
             struct.pack("!HH", sport, dport))
    return V2_SIG + b"\x21\x11" + struct.pack("!H", len(addrs)) + addrs


def test_proxy_protocol_headers(server):
    port = free_port()
    server.start(conf(
        f"server {{ listen 127.0.0.1:{port} proxy_protocol;\n"
        "  location /ok { test_content 200 5 1; } }", level="debug"))
    wait_for(lambda: status_of(exchange(
        port, b"PROXY UNKNOWN\r\nGET /ok HTTP/1.0\r\n\r\n")) == 200,
        what="a first answer")

    got = exchange(port, b"PROXY TCP4 1.2.3.4 5.6.7.8 1234 80\r\n"
                   b"GET /ok HTTP/1.0\r\n\r\n")
    assert status_of(got) == 200
    server.wait_log(b"PROXY protocol src: 1.2.3.4 1234, dst: 5.6.7.8 80")

    got = exchange(port, v2_header() + b"GET /ok HTTP/1.0\r\n\r\n")
    assert status_of(got) == 200
    server.wait_log(b"PROXY protocol v2 src: 10.1.2.3 1111, dst: 10.4.5.6 2222")

    # the header alone first, the request later
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(v2_header())
        time.sleep(0.2)
        s.sendall(b"GET /ok HTTP/1.0\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    assert status_of(data) == 200

    for bad, message in [
            (b"PROXY TCP4 1.2.3.4\r\nGET / HTTP/1.0\r\n\r\n",
             b'broken header: "PROXY TCP4 1.2.3.4'),
            (b"GET / HTTP/1.0\r\n\r\n", b'broken header: "GET / HTTP/1.0'),
            (V2_SIG + b"\x31\x11\x00\x00", b"unknown PROXY protocol version: 3")]:
        assert exchange(port, bad) == b""
        server.wait_log(message)


# -- phases ------------------------------------------------------------------

def test_phase_results_and_the_end_of_the_content_phase(server, prefix):
    port = free_port()
    # a root without an index page: "/" falls through to the core
    (prefix / "html").mkdir()
    start(server, port,
          f"server {{ listen 127.0.0.1:{port}; root {prefix}/html;\n"
          "  location /ok { test_content 200 5 1; }\n"
          "  location /pr { test_phase post_read 403; test_content 200 1 1; }\n"
          "  location /ac { test_phase access 401; test_content 200 1 1; }\n"
          "  location /acok { test_phase access ok; test_content 200 2 1; }\n"
          "  location /pc { test_phase precontent 418; }\n"
          "  location /ct { test_phase content 503; }\n"
          "  location /int { internal; test_content 200 1 1; }\n"
          "  location /big { client_max_body_size 10; test_content 200 1 1; }\n"
          "  location /dir/ { test_auto_redirect; }\n"
          "}")

    # a post-read handler runs before the location is known
    assert status_of(exchange(port, b"GET /pr HTTP/1.0\r\n\r\n")) == 200
    for path, status in [(b"/ac", 401), (b"/acok", 200), (b"/pc", 418),
                         (b"/ct", 503), (b"/int", 404), (b"/none", 404),
                         (b"/", 403)]:
        got = exchange(port, b"GET " + path + b" HTTP/1.0\r\n\r\n")
        assert status_of(got) == status, path
    # the static handler answers a name without a file
    server.wait_log(b'CreateFile() "' + str(prefix).encode() +
                    b'/html/none" failed')
    server.wait_log(b'directory index of "' + str(prefix).encode() +
                    b'/html/" is forbidden')

    # the unread body ends in a lingering close of lingering_timeout (5 s),
    # as long as the default wait of exchange
    got = exchange(port, b"POST /big HTTP/1.0\r\nContent-Length: 11\r\n\r\n",
                   timeout=15.0)
    assert status_of(got) == 413
    server.wait_log(b"client intended to send too large body: 11 bytes")

    got = responses(exchange(port, b"GET /dir?a=1 HTTP/1.0\r\n\r\n"))
    assert got[0][0] == 301
    assert got[0][1][b"location"].endswith(b"/dir/?a=1")


def test_satisfy_and_auth_delay(server):
    port = free_port()
    start(server, port,
          f"server {{ listen 127.0.0.1:{port};\n"
          "  location /all { test_phase access 401; auth_delay 1s;"
          "    test_content 200 1 1; }\n"
          "  location /any { satisfy any; test_phase access 403;"
          "    test_content 200 1 1; }\n"
          "}")

    began = time.monotonic()
    assert status_of(exchange(port, b"GET /all HTTP/1.0\r\n\r\n")) == 401
    assert time.monotonic() - began >= 0.9
    server.wait_log(b"delaying unauthorized request")

    assert status_of(exchange(port, b"GET /any HTTP/1.0\r\n\r\n")) == 403
    server.wait_log(b"access forbidden by rule")


# -- the server and location chosen -----------------------------------------

def test_server_and_location_chosen_by_host_and_target(server):
    p1, p2 = free_port(), free_port()
    start(server, p1,
          f"server {{ listen 127.0.0.1:{p1}; listen 127.0.0.1:{p2};\n"
          "  server_name one.test;\n"
          "  location / { test_content 200 1 1; }\n"
          "  location = /a { test_content 200 2 1; }\n"
          "  location ^~ /s/ { test_content 200 3 1; }\n"
          "  location ~* \\.CSS$ { test_content 200 4 1; }\n"
          "}\n"
          f"server {{ listen 127.0.0.1:{p1}; server_name two.test *.w.test;\n"
          "  location / { test_content 200 11 1; }\n"
          "  location = /a { test_content 200 12 1; }\n"
          "}")

    def body_len(port, target, host):
        data = b"GET " + target + b" HTTP/1.1\r\nConnection: close\r\n"
        if host is not None:
            data += b"Host: " + host + b"\r\n"
        got = responses(exchange(port, data + b"\r\n"))
        assert got[0][0] == 200, (target, host)
        return len(got[0][2])

    cases = [
        (b"/a", b"one.test", 2),
        (b"/a/b", b"one.test", 1),
        (b"/s/x.css", b"one.test", 3),
        (b"/x/y.css", b"one.test", 4),
        (b"/a", b"TWO.test.", 12),
        (b"/a", b"two.test:8080", 12),
        (b"/z", b"x.w.test", 11),
        (b"/a", b"other", 2),
        (b"http://two.test/a", b"one.test", 12),
        (b"http://ONE.test:1/a", b"two.test", 2),
    ]
    for target, host, want in cases:
        assert body_len(p1, target, host) == want, (target, host)

    # the second address has one server only
    assert body_len(p2, b"/a", b"two.test") == 2


# -- lingering close and resets ---------------------------------------------

def test_lingering_close_drains_the_body_before_closing(server):
    port = free_port()
    start(server, port,
          "lingering_close on; lingering_timeout 1s;\n"
          + site(port, "location /small { client_max_body_size 10;\n"
                       "test_body x; }"))

    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        # a chunked body over the limit is refused once it is read that
        # far; the rest of it is the client's to send
        s.sendall(b"POST /small HTTP/1.1\r\nHost: x\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n"
                  b"100000\r\n" + b"b" * 1000)
        data = b""
        while not data.endswith(b"</html>\r\n"):
            data += s.recv(4096)
        assert status_of(data) == 413

        # the answer is followed by the end of the server's sending side
        assert s.recv(4096) == b""

        # what follows is read and dropped: no reset while it comes
        for _ in range(20):
            s.sendall(b"GET /ok HTTP/1.1\r\nHost: x\r\n\r\n" * 30)
            time.sleep(0.02)

        # a lingering_timeout without data ends it: the socket is closed
        time.sleep(1.6)
        with pytest.raises((BrokenPipeError, ConnectionResetError)):
            for _ in range(20):
                s.sendall(b"late")
                time.sleep(0.05)


@pytest.mark.parametrize("reset", ["on", "off"])
def test_444_closes_and_resets_when_asked(server, reset):
    port = free_port()
    start(server, port,
          f"reset_timedout_connection {reset};\n" +
          site(port, "  location /close { test_phase precontent 444; }"))

    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET /close HTTP/1.0\r\n\r\n")
        if reset == "on":
            with pytest.raises(ConnectionResetError):
                s.recv(4096)
        else:
            assert s.recv(4096) == b""


def test_pipelining_and_keepalive_under_each_method(server):
    port = free_port()
    start(server, port, site(port))

    one = b"GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(one * 5)
        data = b""
        while data.count(b"xxxxx") < 5:
            data += s.recv(65536)
        s.sendall(one[:10])
        time.sleep(0.1)
        s.sendall(one[10:] + b"GET /ok HTTP/1.0\r\n\r\n")
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    assert [st for st, _, _ in responses(data)] == [200] * 7


# -- slow and vanishing clients while a response is written ------------------

BIG = "  location /big { test_content 200 64000000 64; }"


def test_a_client_that_leaves_during_the_response_is_logged_499(server):
    port = free_port()
    start(server, port, site(port, BIG))

    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"GET /big HTTP/1.1\r\nHost: x\r\n\r\n")
        s.recv(1024)
        time.sleep(0.5)
        s.shutdown(socket.SHUT_WR)
        server.wait_log(b'client prematurely closed connection, '
                        b'client: 127.0.0.1, server: , '
                        b'request: "GET /big HTTP/1.1", host: "x"')


def test_send_timeout_ends_a_response_nobody_reads(server):
    port = free_port()
    start(server, port, "send_timeout 1s;\n" + site(port, BIG))

    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"GET /big HTTP/1.1\r\nHost: x\r\n\r\n")
        s.recv(1024)
        server.wait_log(b'client timed out (10060: ')
        log = server.log_text()
        assert b'request: "GET /big HTTP/1.1"' in log


@pytest.mark.parametrize("min_timeout", [0, 2])
def test_keepalive_min_timeout_outlasts_a_graceful_exit(server, min_timeout):
    port = free_port()
    start(server, port,
          f"keepalive_timeout 30s; keepalive_min_timeout {min_timeout}s;\n"
          + site(port))

    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /ok HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while not data.endswith(b"xxxxx"):
            data += s.recv(4096)

        began = time.monotonic()
        assert server.signal("quit").returncode == 0
        assert s.recv(4096) == b""
        waited = time.monotonic() - began

    if min_timeout:
        assert 1.5 <= waited < 10
    else:
        assert waited < 1.5
