"""The upstream cycle end to end through test_upstream: connects, sends,
header reading and its failures, the next-upstream decision, the three
ways of relaying the body, client aborts and the upstream_* variables,
against small Python peers that make the faults real servers do not."""
import hashlib
import os
import socket
import time

import pytest

from rewrite_util import exchange, status, header, body
from server import free_port, wait_for
from upstream_peers import Peer, reply, raw, closed_port


@pytest.fixture
def peers():
    made = []

    def make(handler, **kw):
        p = Peer(handler, **kw)
        made.append(p)
        return p
    yield make
    for p in made:
        p.close()


def start(server, body_text, http="", level="info"):
    port = free_port()
    server.start(f"error_log logs/error.log {level};\nevents {{ }}\n"
                 f"http {{\n{http}\n"
                 "log_format up '$status $upstream_status|$upstream_addr';\n"
                 "access_log logs/access.log up;\n"
                 f"server {{\nlisten 127.0.0.1:{port};\n"
                 "location = /__ready { return 200 ready; }\n"
                 f"{body_text}\n}}\n}}\n")
    wait_for(lambda: _ready(port), what="a first answer")
    return port


def _ready(port):
    try:
        return exchange(port, b"GET /__ready HTTP/1.0\r\n\r\n").endswith(
            b"ready")
    except OSError:
        return False


def get(port, path="/x", method="GET", data=b"", extra=b""):
    req = f"{method} {path} HTTP/1.0\r\nHost: h\r\n".encode() + extra
    if data:
        req += f"Content-Length: {len(data)}\r\n".encode()
    return exchange(port, req + b"\r\n" + data)


def access_lines(server):
    path = os.path.join(server.prefix, "logs", "access.log")

    def lines():
        with open(path) as f:
            return [line.strip() for line in f if "/__ready" not in line]
    return lines


def shows(v):
    return f'add_header X-U "$upstream_status|$upstream_addr" always; {v}'


@pytest.mark.each_method
def test_a_response_passes_with_its_header_and_the_request_line(
        server, peers):
    p = peers(reply(200, b"hello", headers=["X-Foo: bar", "Server: peer",
                                            "X-Accel-Expires: 10"]))
    port = start(server, "location / { test_upstream %s; %s }"
                 % (p.addr, shows("")))
    r = get(port, "/a/b?c=d", method="POST", data=b"12345")
    assert status(r) == 200 and body(r) == b"hello", r
    assert header(r, "X-Foo") == b"bar"
    # the default hidden names stay behind
    assert header(r, "X-Accel-Expires") is None
    assert header(r, "Server") != b"peer"
    assert header(r, "X-U") == f"200|{p.addr}".encode()
    assert p.lines == ["POST /a/b?c=d 5"]


@pytest.mark.each_method
def test_failures_before_the_header_give_their_status_and_message(
        server, peers):
    big = b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * 8000 + b"\r\n\r\n"
    cases = [
        # (handler or None for a refused port, status, message)
        (None, 502, "connect() failed"),
        (raw(b""), 502, "upstream prematurely closed connection"),
        (raw(big), 502, "upstream sent too big header"),
        (raw(b"garbage\r\n\r\n"), 502, "upstream sent no valid HTTP/1.0"),
        (raw(b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n"
             b"Content-Length: 2\r\n\r\nx"), 502,
         "upstream sent duplicate header line"),
        (raw(b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n"
             b"Transfer-Encoding: chunked\r\n\r\nx"), 502,
         "headers at the same time"),
        (raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"),
         502, 'upstream sent unknown "Transfer-Encoding"'),
        (raw(b"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n"), 502,
         'upstream sent invalid "Content-Length" header'),
        (raw(b"HTTP/1.1 200 OK\r\nBad\x00Name: v\r\n\r\n"), 502,
         "upstream sent invalid header"),
        (raw(b"", then_sleep=3), 504, "upstream timed out"),
    ]
    locs = ""
    for i, (h, _, _) in enumerate(cases):
        addr = peers(h).addr if h else f"127.0.0.1:{closed_port()}"
        locs += (f"location /{i} {{ test_upstream {addr};"
                 " test_upstream_read_timeout 1s; }\n")
    port = start(server, locs)
    for i, (_, want, message) in enumerate(cases):
        r = get(port, f"/{i}")
        assert status(r) == want, (i, r[:200])
        server.wait_log(message.encode())
    # the lines name the upstream with the module's scheme and the URI
    assert b', upstream: "test://127.0.0.1:' in server.log_text()
    assert b'/9", host: "h"' in server.log_text()


def test_next_upstream_by_status_and_the_non_idempotent_rule(server, peers):
    bad = peers(reply(502, b"bad"))
    busy = peers(reply(503, b"busy"))
    good = peers(reply(200, b"good"))
    port = start(server, f"""
        location /e {{ test_upstream e;
            test_upstream_next_upstream error timeout http_502; {shows("")} }}
        location /n {{ test_upstream e;
            test_upstream_next_upstream error http_502 non_idempotent; }}
        location /b {{ test_upstream b; }}
    """, http=f"""
        upstream e {{ server {bad.addr} max_fails=0; server {good.addr}; }}
        upstream b {{ server {busy.addr}; }}
    """)
    # round robin starts at either peer; every GET ends at the good one
    for _ in range(4):
        r = get(port, "/e")
        assert body(r) == b"good", r
    # a retry shows both attempts in the variables
    seen = [header(get(port, "/e"), "X-U") for _ in range(2)]
    assert f"502, 200|{bad.addr}, {good.addr}".encode() in seen, seen

    # a POST that was sent is retried only with non_idempotent
    answers = {body(get(port, "/e", method="POST", data=b"x"))
               for _ in range(4)}
    assert answers == {b"bad", b"good"}, answers
    for _ in range(4):
        assert body(get(port, "/n", method="POST", data=b"x")) == b"good"
    # a status that is not asked for passes as it is
    assert status(get(port, "/b")) == 503


def test_all_peers_failed_gives_no_live_upstreams(server, peers):
    dead = [f"127.0.0.1:{closed_port()}" for _ in range(2)]
    port = start(server, "location / { test_upstream d; }", http=f"""
        upstream d {{ server {dead[0]}; server {dead[1]}; }}
    """)
    assert status(get(port)) == 502
    assert status(get(port)) == 502
    server.wait_log(b"no live upstreams")
    server.wait_log(b"upstream server temporarily disabled")


def test_a_body_cut_short_reaches_the_client_short(server, peers):
    cut = peers(raw(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"
                    + b"a" * 10))
    port = start(server, f"""
        location /b {{ test_upstream {cut.addr}; }}
        location /u {{ test_upstream {cut.addr};
                       test_upstream_buffering off; }}
    """)
    for path in ("/b", "/u"):
        r = get(port, path)
        assert status(r) == 200
        assert header(r, "Content-Length") == b"100"
        assert body(r) == b"a" * 10, path
    server.wait_log(b"upstream prematurely closed connection", count=2)


def test_a_stall_mid_body_ends_the_response_short(server, peers):
    stall = peers(raw(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"
                      + b"s" * 20000, then_sleep=5))
    port = start(server, f"""
        location /b {{ test_upstream {stall.addr};
                       test_upstream_read_timeout 1s; }}
        location /u {{ test_upstream {stall.addr};
                       test_upstream_read_timeout 1s;
                       test_upstream_buffering off; }}
    """)
    for path in ("/b", "/u"):
        r = get(port, path)
        assert status(r) == 200
        assert 0 < len(body(r)) < 100000, path
    server.wait_log(b"upstream timed out", count=2)


def test_extra_bytes_past_content_length_are_dropped(server, peers):
    long = peers(raw(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n"
                     b"abcdefgh"))
    port = start(server, f"""
        location /u {{ test_upstream {long.addr};
                       test_upstream_buffering off; }}
        location /b {{ test_upstream {long.addr}; }}
    """)
    assert body(get(port, "/u")) == b"abcd"
    server.wait_log(b"upstream sent more data than specified")
    assert body(get(port, "/b")) == b"abcd"


def big_body_peer(peers, size):
    data = hashlib.sha256(b"seed").digest() * (size // 32)

    def handler(c, line, req_body):
        c.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {len(data)}\r\n\r\n"
                  .encode())
        c.sendall(data)
    return peers(handler), data


def slow_read(port, path, rcvbuf=4096):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.0\r\nHost: h\r\n\r\n".encode())
    time.sleep(1.0)   # let the upstream run ahead of the client
    out = b""
    s.settimeout(20)
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        out += chunk
    s.close()
    return out


def test_a_large_body_to_a_slow_client_spills_and_leaves_no_file(
        server, peers, prefix):
    p, data = big_body_peer(peers, 6 * 1024 * 1024)
    port = start(server, f"""
        location /t {{ test_upstream {p.addr}; }}
        location /z {{ test_upstream {p.addr};
                       test_upstream_max_temp_file_size 0; }}
        location /never {{ test_upstream {p.addr}; send_timeout 1s;
                           test_upstream_max_temp_file_size 0; }}
    """)
    r = slow_read(port, "/t")
    assert hashlib.sha256(body(r)).digest() == hashlib.sha256(data).digest()
    server.wait_log(b"an upstream response is buffered to a temporary file")
    temp = prefix / "temp" / "test_upstream_temp"
    assert not [f for _, _, fs in os.walk(temp) for f in fs]

    r = slow_read(port, "/z")
    assert hashlib.sha256(body(r)).digest() == hashlib.sha256(data).digest()
    assert server.log_text().count(b"buffered to a temporary file") == 1

    # a reader that never reads
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /never HTTP/1.0\r\n\r\n")
    server.wait_log(b"client timed out")
    s.close()


@pytest.mark.each_method
def test_an_unbuffered_body_and_an_upgraded_connection(server, peers):
    def upgrade(c, line, req_body):
        c.sendall(b"HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\n")
        while True:
            d = c.recv(100)
            if not d or d == b"bye":
                break
            c.sendall(d.upper())
    up = peers(upgrade)
    p, data = big_body_peer(peers, 256 * 1024)
    port = start(server, f"""
        location /u {{ test_upstream {p.addr};
                       test_upstream_buffering off; }}
        location /w {{ test_upstream {up.addr}; }}
    """)
    r = get(port, "/u")
    assert body(r) == data

    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    # the bytes right after the request header reach the peer first
    s.sendall(b"GET /w HTTP/1.1\r\nHost: h\r\n\r\nearly")
    got = b""
    while b"EARLY" not in got:
        got += s.recv(100)
    assert got.startswith(b"HTTP/1.1 101 ")
    s.sendall(b"more")
    got = b""
    while got != b"MORE":
        got += s.recv(100)
    s.sendall(b"bye")
    s.settimeout(10)
    assert s.recv(100) == b""
    s.close()


def test_a_client_that_goes_away_closes_the_upstream(server, peers, prefix):
    def stall(c, line, req_body):
        # past one full buffer, so that the header goes out at once
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"
                  + b"a" * 20000)
        c.settimeout(10)
        c.recv(10)    # returns when the server closes its side
        closed.append(True)
    closed = []
    p = peers(stall)
    h = peers(raw(b"", then_sleep=5))
    port = start(server, f"""
        location /s {{ test_upstream {p.addr}; }}
        location /h {{ test_upstream {h.addr}; }}
    """)
    # a client closing while the header is awaited: 499
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /h HTTP/1.0\r\n\r\n")
    wait_for(lambda: h.lines, what="the request at the peer")
    s.close()
    server.wait_log(b"client prematurely closed connection, "
                    b"so upstream connection is closed too")
    wait_for(lambda: any(line.startswith("499 ")
                         for line in access_lines(server)()),
             what="499 in the access log")

    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /s HTTP/1.0\r\n\r\n")
    assert s.recv(100).startswith(b"HTTP/1.1 200")
    s.close()
    wait_for(lambda: closed, what="the upstream connection closed")


def test_intercepted_401_keeps_every_challenge_and_hints_are_passed(
        server, peers):
    auth = peers(reply(401, b"no", headers=["WWW-Authenticate: Basic a",
                                            "WWW-Authenticate: Digest b"]))
    hints = peers(raw(b"HTTP/1.1 103 Early\r\nLink: </a>; rel=preload\r\n\r\n"
                      b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
    port = start(server, f"""
        location /a {{ test_upstream {auth.addr};
                       test_upstream_intercept_errors on;
                       error_page 401 /denied; }}
        location = /denied {{ return 401 "denied"; }}
        location /e {{ test_upstream {hints.addr}; early_hints 1; }}
    """)
    r = get(port, "/a")
    assert status(r) == 401 and body(r) == b"denied", r
    assert r.count(b"WWW-Authenticate: ") == 2, r
    r = exchange(port, b"GET /e HTTP/1.1\r\nHost: h\r\nConnection: close"
                 b"\r\n\r\n")
    assert r.startswith(b"HTTP/1.1 103 "), r
    assert b"Link: </a>; rel=preload" in r
    assert r.rstrip().endswith(b"ok")


def test_accel_redirects_follow_safe_uris_only(server, peers):
    cases = {"/ok": (200, b"landed"), "/../x": (404, None),
             "/%2e%2e/x": (404, None), "@named": (200, b"named")}
    locs = ""
    for i, target in enumerate(cases):
        p = peers(reply(200, b"upstream body",
                        headers=[f"X-Accel-Redirect: {target}",
                                 "Set-Cookie: kept=1"]))
        locs += f"location /r{i} {{ test_upstream {p.addr}; }}\n"
    port = start(server, locs + """
        location = /ok { return 200 "landed"; }
        location @named { return 200 "named"; }
    """)
    for i, (want, text) in enumerate(cases.values()):
        r = get(port, f"/r{i}")
        assert status(r) == want, (i, r)
        if text:
            assert body(r) == text
            assert header(r, "Set-Cookie") == b"kept=1"


class TlsPeer:
    """A TLS peer with the certificate of a.test: it answers with the
    server name it was asked for and whether the session was resumed."""

    def __init__(self, peers, pki, cert="a"):
        import ssl
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(f"{pki}/{cert}.crt", f"{pki}/{cert}.key")
        self.ctx.load_verify_locations(f"{pki}/ca.crt")
        self.ctx.verify_mode = ssl.CERT_OPTIONAL
        self.snis = []
        self.ctx.sni_callback = lambda s, name, c: self.snis.append(name)

        def wrap(c):
            try:
                return self.ctx.wrap_socket(c, server_side=True)
            except (ssl.SSLError, OSError):
                return None

        def handler(c, line, req_body):
            cert = c.getpeercert()
            who = dict(x[0] for x in cert["subject"])["commonName"] \
                if cert else "-"
            text = f"{self.snis[-1]} {int(c.session_reused)} {who}".encode()
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n"
                      % len(text) + text)
        self.peer = peers(handler, tls=wrap)
        self.addr = self.peer.addr


@pytest.fixture
def pki(tmp_path):
    from tls_pki import make_pki
    (tmp_path / "pki").mkdir()
    return make_pki(tmp_path / "pki")


def test_tls_names_verification_client_certificates_and_sessions(
        server, peers, pki):
    tp = TlsPeer(peers, pki)
    port_only = tp.addr.split(":")[1]
    trust = (f"test_upstream_ssl_verify on; "
             f"test_upstream_ssl_trusted_certificate {pki}/ca.crt;")
    port = start(server, f"""
        test_upstream_ssl_server_name on;
        location /ok {{ test_upstream t ssl; test_upstream_ssl_name a.test;
                        {trust} }}
        location /port {{ test_upstream {tp.addr} ssl;
                          test_upstream_ssl_name a.test:{port_only}; }}
        location /ip {{ test_upstream {tp.addr} ssl; }}
        location /ipv {{ test_upstream {tp.addr} ssl; {trust} }}
        location /wrong {{ test_upstream {tp.addr} ssl;
                           test_upstream_ssl_name b.test; {trust} }}
        location /ca {{ test_upstream {tp.addr} ssl;
                        test_upstream_ssl_name a.test;
                        test_upstream_ssl_verify on;
                        test_upstream_ssl_trusted_certificate {pki}/other.crt; }}
        location /cert {{ test_upstream {tp.addr} ssl;
                          test_upstream_ssl_certificate {pki}/client.crt;
                          test_upstream_ssl_certificate_key {pki}/client.key; }}
        location /nocert {{ test_upstream {tp.addr} ssl;
                            test_upstream_ssl_certificate $arg_c;
                            test_upstream_ssl_certificate_key $arg_c; }}
        location /other {{ test_upstream t ssl; test_upstream_ssl_name a.test;
                           test_upstream_ssl_verify off; }}
    """, http=f"upstream t {{ server {tp.addr}; }}")

    def answer(path):
        r = get(port, path)
        assert status(r) == 200, (path, r)
        return body(r).decode()

    assert answer("/ok") == "a.test 0 -"
    # the saved session comes back on the next connection to the peer
    assert answer("/ok") == "a.test 1 -"
    # an address names no server, but is still what the check compares
    assert answer("/ip") == "None 0 -"
    assert answer("/port") == "a.test 1 -"
    assert status(get(port, "/ipv")) == 502
    server.wait_log(b'upstream SSL certificate does not match "127.0.0.1"')
    assert status(get(port, "/wrong")) == 502
    server.wait_log(b'upstream SSL certificate does not match "b.test"')
    assert status(get(port, "/ca")) == 502
    server.wait_log(b"upstream SSL certificate verify error: (")
    assert answer("/cert") == "None 0 client one"
    assert answer("/nocert") == "None 0 -"
    # the session the verifying location saved is not offered to a
    # location of another TLS context
    assert answer("/other") == "a.test 0 -"
    assert answer("/other") == "a.test 1 -"


def test_store_keeps_complete_answers_and_refuses_climbing_names(
        server, peers, prefix):
    root = prefix / "store"
    root.mkdir()
    p = peers(reply(200, b"stored body",
                    headers=["Last-Modified: Sun, 01 Jan 2023 00:00:00 GMT"]))
    cut = peers(raw(b"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort"))
    port = start(server, f"""
        root {root};
        location /on/ {{ test_upstream {p.addr}; test_upstream_store on;
                         test_upstream_store_access user:rw group:r; }}
        location /var {{ test_upstream {p.addr};
                         test_upstream_store {root}/v/$arg_p; }}
        location /cut/ {{ test_upstream {cut.addr}; test_upstream_store on; }}
    """, level="warn")
    assert body(get(port, "/on/a/b.txt")) == b"stored body"
    f = root / "on" / "a" / "b.txt"
    assert f.read_bytes() == b"stored body"
    assert int(f.stat().st_mtime) == 1672531200
    assert f.stat().st_mode & 0o777 == 0o640

    assert body(get(port, "/var?p=ok.txt")) == b"stored body"
    assert (root / "v" / "ok.txt").read_bytes() == b"stored body"
    # a name climbing out of its directory is not stored, nor left
    assert body(get(port, "/var?p=../../escaped")) == b"stored body"
    server.wait_log(b'has a ".." segment, not stored')
    assert not (prefix / "escaped").exists()

    # a body cut short is not stored either
    assert body(get(port, "/cut/c.txt")) == b"short"
    server.wait_log(b"upstream prematurely closed connection")
    assert not (root / "cut" / "c.txt").exists()
    temp = prefix / "temp" / "test_upstream_temp"
    assert not [f for _, _, fs in os.walk(temp) for f in fs]


def test_request_bodies_buffered_unbuffered_and_too_large(server, peers):
    seen = []

    def echo(c, line, req_body):
        seen.append(req_body)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n"
                  % len(req_body) + req_body)
    p = peers(echo)
    dead = f"127.0.0.1:{closed_port()}"
    port = start(server, f"""
        client_max_body_size 1k;
        location /b {{ test_upstream {p.addr}; }}
        location /u {{ test_upstream {p.addr};
                       test_upstream_request_buffering off; }}
        location /big {{ test_upstream {dead}; }}
    """)
    data = b"z" * 900
    assert body(get(port, "/b", method="POST", data=data)) == data
    assert body(get(port, "/u", method="PUT", data=data)) == data
    # too large: refused before any connect is made
    r = get(port, "/big", method="POST", data=b"y" * 2000)
    assert status(r) == 413
    assert b"connect() failed" not in server.log_text()


def test_targets_with_variables_and_a_resolver(server, peers, tmp_path):
    from dnspeers import Dnsmasq
    p = peers(reply(200, b"by name"))
    dns = Dnsmasq(tmp_path, hosts=[("127.0.0.1", "up.test")])
    try:
        port = start(server, f"""
            location /v {{ test_upstream $arg_t; }}
            location /n {{ resolver 127.0.0.1:{dns.port};
                           test_upstream $arg_t; }}
        """)
        assert body(get(port, f"/v?t={p.addr}")) == b"by name"
        assert status(get(port, "/v?t=nowhere.test:80")) == 502
        server.wait_log(b"no resolver defined to resolve nowhere.test")
        assert body(get(port, f"/n?t=up.test:{p.port}")) == b"by name"
        assert status(get(port, "/n?t=missing.test:80")) == 502
        server.wait_log(b"missing.test could not be resolved (3: ")
        assert status(get(port, "/v?t=nowhere.test")) == 500
        server.wait_log(b'no port in upstream "nowhere.test"')
    finally:
        dns.stop()


def test_bad_upstream_settings_fail_the_test_with_their_messages(
        prefix, velno, pki):
    loc = "location / { test_upstream 127.0.0.1:1; %s }"
    cases = [
        (loc % "test_upstream_buffers 1 4k;",
         b'there must be at least 2 "test_upstream_buffers"'),
        (loc % "test_upstream_busy_buffers_size 1k;",
         b'"test_upstream_busy_buffers_size" must be equal to or greater'),
        (loc % "test_upstream_buffers 4 4k; "
               "test_upstream_busy_buffers_size 16k;",
         b'"test_upstream_busy_buffers_size" must be less than the size'),
        (loc % "test_upstream_temp_file_write_size 1k;",
         b'"test_upstream_temp_file_write_size" must be equal to or'),
        (loc % "test_upstream_max_temp_file_size 1k;",
         b'"test_upstream_max_temp_file_size" must be equal to zero'),
        (loc % "test_upstream_bind nowhere;", b'invalid address "nowhere"'),
        (loc % "test_upstream_bind 127.0.0.1 sideways;",
         b'invalid parameter "sideways"'),
        (loc % 'test_upstream_store "";', b"empty path"),
        (loc % "test_upstream_ssl_certificate_cache inactive=5s;",
         b'"test_upstream_ssl_certificate_cache" must have the "max"'),
        (loc % "test_upstream_next_upstream sometimes;",
         b'invalid value "sometimes"'),
        ("location / { test_upstream 127.0.0.1:1 tls; }",
         b'invalid parameter "tls"'),
        ("location / { test_upstream 127.0.0.1:1 ssl;"
         " test_upstream_ssl_verify on; }",
         b"no test_upstream_ssl_trusted_certificate for "
         b"test_upstream_ssl_verify"),
        ("location / { test_upstream 127.0.0.1:1 ssl; "
         f"test_upstream_ssl_certificate {pki}/client.crt; }}",
         b'no "test_upstream_ssl_certificate_key" is defined'),
        ("location / { test_upstream back:8080; }\n"
         "}\nupstream back { server 127.0.0.1; }\nserver {",
         b'upstream "back" may not have port 8080 in '),
        ("location / { test_upstream noport; }", b'no port in upstream'),
    ]
    for text, message in cases:
        (prefix / "conf" / "velno.conf").write_text(
            "events { }\nhttp {\nserver {\nlisten 127.0.0.1:1;\n"
            + text + "\n}\n}\n")
        p = velno("-p", str(prefix), "-t")
        assert p.returncode != 0, text
        assert message in p.stderr, (text, p.stderr)

    # transparent binding is not there: said, and the test still passes
    (prefix / "conf" / "velno.conf").write_text(
        "events { }\nhttp {\nserver {\nlisten 127.0.0.1:1;\n"
        + loc % "test_upstream_bind 127.0.0.1 transparent;" + "\n}\n}\n")
    p = velno("-p", str(prefix), "-t")
    assert p.returncode == 0, p.stderr
    assert b"transparent proxying is not supported on this platform, " \
           b"ignored" in p.stderr


def test_two_upstream_runs_and_an_unbuffered_body_not_retried(
        server, peers):
    bad = peers(reply(502, b"bad"))
    good = peers(reply(200, b"good"))
    port = start(server, f"""
        location /a {{ test_upstream {bad.addr};
                       test_upstream_intercept_errors on;
                       error_page 502 = /b; }}
        location /b {{ test_upstream {good.addr}; {shows("")} }}
        location /u {{ test_upstream e; test_upstream_request_buffering off;
                       test_upstream_next_upstream error http_502
                                                   non_idempotent; }}
    """, http=f"upstream e {{ server {bad.addr} max_fails=0;"
              f" server {good.addr}; }}")
    r = get(port, "/a")
    assert body(r) == b"good"
    # the runs of one request are told apart by " : "
    assert header(r, "X-U") == \
        f"502 : 200|{bad.addr} : {good.addr}".encode(), r

    # a body sent while it still arrives cannot be sent again
    def trickle():
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"POST /u HTTP/1.0\r\nContent-Length: 10\r\n\r\n"
                      b"xxxxx")
            time.sleep(0.3)
            s.sendall(b"xxxxx")
            out = b""
            while True:
                d = s.recv(65536)
                if not d:
                    return out
                out += d
    answers = {status(trickle()) for _ in range(4)}
    assert answers == {200, 502}, answers


def test_tls_peers_that_stall_or_show_an_expired_certificate(
        server, peers, pki):
    old = TlsPeer(peers, pki, cert="expired")
    # a listener that never accepts: the kernel completes the connect,
    # nobody answers the handshake
    mute = socket.socket()
    mute.bind(("127.0.0.1", 0))
    mute.listen(8)
    mute_addr = "127.0.0.1:%d" % mute.getsockname()[1]
    port = start(server, f"""
        location /old {{ test_upstream {old.addr} ssl;
                         test_upstream_ssl_verify on;
                         test_upstream_ssl_name expired;
                         test_upstream_ssl_trusted_certificate {pki}/ca.crt; }}
        location /mute {{ test_upstream {mute_addr} ssl;
                          test_upstream_connect_timeout 1s; }}
    """)
    assert status(get(port, "/old")) == 502
    server.wait_log(b"upstream SSL certificate verify error: "
                    b"(10:certificate has expired)")
    assert status(get(port, "/mute")) == 504
    server.wait_log(b"upstream timed out")
    mute.close()
