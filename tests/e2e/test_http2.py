"""HTTP/2 through real clients: curl in cleartext (prior knowledge) and over
TLS (ALPN h2), nghttp, h2load and Python h2; files byte-exact, ranges,
gzip, error pages, SSI, the access log and $http2, uploads, concurrent
streams, a slow reader, a reset mid-body, 421 for a server without
HTTP/2, redirects, trailers, graceful quit; and the directives'
checks."""
import hashlib
import os
import re
import signal
import socket
import ssl
import subprocess
import time

import h2.config
import h2.connection
import h2.events
import pytest

from h2peer import (CANCEL, NO_ERROR, Peer, http1_up, request_headers,
                    settings, window_update)
from server import Server, free_port, wait_for
from tls_pki import make_pki

pytestmark = pytest.mark.each_method

BIG = 1048576

# 20000 bytes of headers that Huffman coding does not shorten
LONG_HEADERS = " ".join(f"add_header x-{i} {'~' * 2500};" for i in range(8))


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


class Site:
    def __init__(self, server, port, tls_port, html):
        self.server, self.port, self.tls_port, self.html = \
            server, port, tls_port, html


def site_conf(port, tls_port, pki, html, extra=""):
    return (f"error_log logs/error.log info;\n"
            f"events {{ }}\n"
            f"http {{\n"
            f"  log_format h2 '$request $status $http2 $body_bytes_sent';\n"
            f"  access_log logs/access.log h2;\n"
            f"  client_max_body_size 20m;\n"
            f"  http2 on;\n"
            f"  {extra}\n"
            f"  server {{ listen 127.0.0.1:{port};\n"
            f"    listen 127.0.0.1:{tls_port} ssl;\n"
            f"    server_name localhost;\n"
            f"    ssl_certificate {pki}/a.crt;\n"
            f"    ssl_certificate_key {pki}/a.key;\n"
            f"    root {html};\n"
            f"    location /gz/ {{ gzip on; gzip_min_length 1;\n"
            f"                     gzip_types text/plain; gzip_vary on; }}\n"
            f"    location /ssi/ {{ ssi on; }}\n"
            f"    location /echo {{ client_body_buffer_size 16m;\n"
            f"                     test_body \"$request_body\"; }}\n"
            f"    location /file {{ client_body_in_file_only clean;\n"
            f"                     test_body \"$request_length\"; }}\n"
            f"    location /vars {{ test_vars http2 server_protocol; }}\n"
            f"    location /gen {{ test_content 200 102400 4; }}\n"
            f"    location /trailers {{ test_content 200 1000 1;\n"
            f"                         add_trailer x-t done; }}\n"
            f"    location /long {{ {LONG_HEADERS}\n"
            f"                     test_content 200 5 1; }}\n"
            f"    location = /go {{ return 302 /there; }}\n"
            f"  }}\n"
            f"  server {{ listen 127.0.0.1:{port}; server_name other.test;\n"
            f"    http2 off; location / {{ test_content 200 5 1; }} }}\n"
            f"}}\n")


@pytest.fixture
def site(prefix, pki):
    html = prefix / "html"
    (html / "gz").mkdir(parents=True)
    (html / "ssi").mkdir()
    (html / "big.bin").write_bytes(os.urandom(BIG))
    (html / "index.html").write_bytes(b"hello\n")
    (html / "gz" / "t.txt").write_bytes(b"compress me " * 1000)
    (html / "ssi" / "p.html").write_bytes(
        b"<p><!--# echo var=\"server_protocol\" --></p>")
    port, tls_port = free_port(), free_port()
    s = Server(prefix)
    s.start(site_conf(port, tls_port, pki, html))
    wait_for(lambda: http1_up(port), what="a first answer")
    yield Site(s, port, tls_port, html)
    s.kill()


def curl(*args, timeout=30):
    r = subprocess.run(["curl", "-s", "-k", "--max-time", "20", *args],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout)
    return r


def test_curl_prior_knowledge_and_tls(site, tmp_path):
    out = tmp_path / "o"
    for url, flag in ((f"http://127.0.0.1:{site.port}", "--http2-prior-knowledge"),
                      (f"https://127.0.0.1:{site.tls_port}", "--http2")):
        r = curl(flag, "-o", str(out), "-w", "%{http_code} %{http_version}",
                 f"{url}/big.bin")
        assert r.stdout == b"200 2"
        assert out.read_bytes() == (site.html / "big.bin").read_bytes()

        r = curl(flag, "-r", "100-199", "-D", "-", "-o", str(out),
                 f"{url}/big.bin")
        assert r.stdout.startswith(b"HTTP/2 206")
        assert out.read_bytes() == (site.html / "big.bin").read_bytes()[100:200]

        r = curl(flag, "--compressed", "-D", "-", "-o", str(out),
                 f"{url}/gz/t.txt")
        assert b"content-encoding: gzip" in r.stdout
        assert b"vary: Accept-Encoding" in r.stdout
        assert out.read_bytes() == b"compress me " * 1000

        r = curl(flag, "-w", "%{http_code}", "-o", str(out),
                 f"{url}/missing")
        assert r.stdout == b"404"
        assert b"<center>velno</center>" in out.read_bytes() \
            or b"404 Not Found" in out.read_bytes()

        r = curl(flag, f"{url}/ssi/p.html")
        assert r.stdout == b"<p>HTTP/2.0</p>"

        r = curl(flag, f"{url}/vars")
        assert b"http2=" + (b"h2c" if url.startswith("http:") else b"h2") \
            in r.stdout

    # the same address over HTTP/1.1: $http2 is empty
    r = curl(f"http://127.0.0.1:{site.port}/vars")
    assert re.search(rb"http2=\s*(\n|$| )", r.stdout) or b"http2=-" in r.stdout \
        or b"http2=\n" in r.stdout
    site.server.wait_log(b"GET /big.bin HTTP/2.0 200 h2c 1048576",
                         log=site.server.prefix / "logs" / "access.log")
    site.server.wait_log(b"GET /big.bin HTTP/2.0 200 h2 1048576",
                         log=site.server.prefix / "logs" / "access.log")


def test_nghttp_and_h2load(site):
    r = subprocess.run(["nghttp", "-n", "-s",
                        f"http://127.0.0.1:{site.port}/big.bin",
                        f"http://127.0.0.1:{site.port}/index.html",
                        f"http://127.0.0.1:{site.port}/gen"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=30)
    assert r.returncode == 0, r.stdout
    assert r.stdout.count(b"200") >= 3 or b"responseEnd" in r.stdout

    for url in (f"http://127.0.0.1:{site.port}/index.html",
                f"https://127.0.0.1:{site.tls_port}/index.html"):
        r = subprocess.run(["h2load", "-n", "2000", "-c", "4", "-m", "100",
                            url], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=60)
        assert b"2000 succeeded, 0 failed, 0 errored" in r.stdout, r.stdout
        assert b"2000 2xx" in r.stdout


class H2Client:
    """python-h2 on a socket: one request at a time or many."""

    def __init__(self, port, tls=False, window=None):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.set_alpn_protocols(["h2"])
            sock = ctx.wrap_socket(sock, server_hostname="localhost")
            assert sock.selected_alpn_protocol() == "h2"
        self.sock = sock
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        if window is not None:
            self.conn.update_settings({
                h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
        self.flush()
        self.streams = {}

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, path, method="GET", body=None, extra=()):
        sid = self.conn.get_next_available_stream_id()
        headers = request_headers(path, method, scheme="https"
                                  if isinstance(self.sock, ssl.SSLSocket)
                                  else "http", extra=extra)
        self.conn.send_headers(sid, headers, end_stream=body is None)
        self.streams[sid] = {"headers": None, "body": b"", "done": False,
                             "reset": None}
        self.flush()
        if body is not None:
            self.send_body(sid, body)
        return sid

    def send_body(self, sid, body):
        pos = 0
        while pos < len(body):
            window = min(self.conn.local_flow_control_window(sid),
                         self.conn.max_outbound_frame_size)
            if window <= 0:
                self.pump()
                continue
            chunk = body[pos:pos + window]
            self.conn.send_data(sid, chunk)
            pos += len(chunk)
            self.flush()
        self.conn.end_stream(sid)
        self.flush()

    def pump(self, ack=True):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed")
        for ev in self.conn.receive_data(data):
            st = self.streams.get(getattr(ev, "stream_id", None))
            if isinstance(ev, h2.events.ResponseReceived):
                st["headers"] = dict((k.decode(), v.decode())
                                     for k, v in ev.headers)
            elif isinstance(ev, h2.events.DataReceived):
                st["body"] += ev.data
                if ack:
                    self.conn.acknowledge_received_data(
                        ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                st["done"] = True
            elif isinstance(ev, h2.events.StreamReset):
                if st is not None:
                    st["reset"] = ev.error_code
                    st["done"] = True
        self.flush()

    def wait(self, sid, timeout=20):
        deadline = time.monotonic() + timeout
        while not self.streams[sid]["done"]:
            assert time.monotonic() < deadline, "stream did not end"
            self.pump()
        return self.streams[sid]

    def close(self):
        self.sock.close()


def test_uploads_of_10_mib(site):
    body = os.urandom(10 * 1048576)
    for port, tls in ((site.port, False), (site.tls_port, True)):
        c = H2Client(port, tls=tls)
        sid = c.request("/echo", "POST", body,
                        extra=[("content-length", str(len(body)))])
        st = c.wait(sid, timeout=60)
        assert st["headers"][":status"] == "200"
        assert hashlib.sha256(st["body"]).digest() \
            == hashlib.sha256(body).digest()
        # without a length: a chunked body, saved to a file
        sid = c.request("/file", "POST", body[:3000000])
        st = c.wait(sid, timeout=60)
        assert st["headers"][":status"] == "200"
        assert int(st["body"]) >= 3000000
        c.close()


def test_many_concurrent_streams_a_slow_reader_and_a_reset(site):
    c = H2Client(site.port, window=4096)
    sids = [c.request("/big.bin") for _ in range(100)]
    # a slow reader: take the data a little at a time
    for _ in range(20):
        c.pump()
        time.sleep(0.01)
    for sid in sids:
        st = c.wait(sid, timeout=120)
        assert st["headers"][":status"] == "200"
        assert st["body"] == (site.html / "big.bin").read_bytes()
    # a reset mid-body: the connection goes on
    sid = c.request("/big.bin")
    while not c.streams[sid]["body"]:
        c.pump()
    c.conn.reset_stream(sid, CANCEL)
    c.flush()
    sid = c.request("/index.html")
    assert c.wait(sid)["body"] == b"hello\n"
    c.close()
    site.server.wait_log(b"client canceled stream")


def test_421_for_a_server_without_http2(site):
    p = Peer(site.port)
    p.headers(1, request_headers("/", authority="other.test"))
    assert p.status(1) == 421
    p.headers(3, request_headers("/index.html"))
    assert p.status(3) == 200
    p.close()
    site.server.wait_log(b"client attempted to request the server name for "
                         b"which the negotiated protocol is disabled")


def test_frames_of_a_response(site):
    p = Peer(site.port)
    p.send(settings((4, 2 ** 31 - 1)) + window_update(0, 2 ** 30))
    # 100 KB at the default http2_chunk_size of 8192
    p.headers(1, request_headers("/gen"))
    headers, body = p.response(1)
    assert len(body) == 102400
    sizes = [len(f.data) for f in p.frames
             if type(f).__name__ == "DataFrame" and f.stream_id == 1]
    assert max(sizes) == 8192 and sizes.count(8192) == 12
    assert "END_STREAM" in [f for f in p.frames
                            if type(f).__name__ == "DataFrame"][-1].flags

    # trailers: a last HEADERS with END_STREAM, the DATA without
    p.headers(3, request_headers("/trailers", extra=[("te", "trailers")]))
    assert p.response(3)
    f3 = [f for f in p.frames if f.stream_id == 3]
    assert type(f3[-1]).__name__ == "HeadersFrame"
    assert "END_STREAM" in f3[-1].flags
    assert all("END_STREAM" not in f.flags for f in f3
               if type(f).__name__ == "DataFrame")

    # an empty response is one HEADERS frame with both flags
    p.headers(5, request_headers("/index.html", "HEAD"))
    headers, body = p.response(5)
    f5 = [f for f in p.frames if f.stream_id == 5]
    assert len(f5) == 1 and {"END_STREAM", "END_HEADERS"} <= set(f5[0].flags)

    # a header block larger than the frame size: HEADERS, then
    # CONTINUATION; END_HEADERS only on the last, END_STREAM not here
    p.headers(7, request_headers("/long"))
    headers, body = p.response(7)
    assert headers["x-1"] == "~" * 2500 and body == b"xxxxx"
    f7 = [f for f in p.frames if f.stream_id == 7]
    assert [type(f).__name__ for f in f7[:2]] == ["HeadersFrame",
                                                  "ContinuationFrame"]
    assert "END_HEADERS" not in f7[0].flags
    assert "END_HEADERS" in f7[1].flags
    p.close()


def test_redirects_are_absolute(site):
    for url, flag, base in (
            (f"http://127.0.0.1:{site.port}/go", "--http2-prior-knowledge",
             f"http://localhost:{site.port}"),
            (f"https://127.0.0.1:{site.tls_port}/go", "--http2",
             f"https://localhost:{site.tls_port}")):
        r = curl(flag, "-H", "Host: localhost", "-D", "-", "-o", "/dev/null",
                 url)
        assert b"HTTP/2 302" in r.stdout
        assert f"location: {base}/there".encode() in r.stdout


def test_graceful_quit_lets_open_streams_finish(site):
    p = Peer(site.port)
    p.send(settings((4, 0)))
    p.headers(1, request_headers("/big.bin"))
    assert p.read_until(lambda q: q.find("HeadersFrame", 1))
    site.server.signal("quit")
    assert p.goaway(timeout=10) == NO_ERROR
    p.send(settings((4, 2 ** 31 - 1)) + window_update(0, 2 ** 31 - 65536))
    headers, body = p.response(1, timeout=20)
    assert body == (site.html / "big.bin").read_bytes()
    p.close()


# (directive lines in http{}, what -t says, whether it passes)
DIRECTIVES = [
    ("http2_streams_index_size 48;", b"must be a power of two", False),
    ("http2_streams_index_size 0;", b"must be a power of two", False),
    ("http2_streams_index_size 64;", b"syntax is ok", True),
    ("http2_chunk_size 0;", b"the http2 chunk size cannot be zero", False),
    ("http2_chunk_size 32m;", b"syntax is ok", True),
    ("http2_pool_size 100;", b"the pool size must be no less than 112", False),
    ("http2_pool_size 120;", b"the pool size must be a multiple of 16", False),
    ("http2_pool_size 128;", b"syntax is ok", True),
    ("http2_recv_buffer_size 16;", b"value is too small", False),
    ("http2_body_preread_size 2100m;",
     b"the maximum body preread buffer size is 2147483647", False),
    ("http2_max_requests 10;", b"the \"http2_max_requests\" directive is "
     b"obsolete, use the \"keepalive_requests\" directive instead", True),
    ("http2_idle_timeout 10s;", b"use the \"keepalive_timeout\" directive",
     True),
    ("http2_recv_timeout 10s;", b"use the \"client_header_timeout\"", True),
    ("http2_max_field_size 1k;", b"use the \"large_client_header_buffers\"",
     True),
    ("http2_push_preload on;", b"the \"http2_push_preload\" directive is "
     b"obsolete, ignored", True),
    ("http2_push /x;", b"the \"http2_push\" directive is obsolete", True),
    ("http2_max_concurrent_pushes 5;", b"obsolete, ignored", True),
    ("http2 maybe;", b"invalid value", False),
]


@pytest.mark.parametrize("line,said,ok", DIRECTIVES,
                         ids=[d[0] for d in DIRECTIVES])
def test_directives(prefix, velno, line, said, ok):
    (prefix / "conf" / "velno.conf").write_text(
        f"events {{ }}\nhttp {{ {line}\n"
        f"  server {{ listen 127.0.0.1:{free_port()}; }} }}\n")
    r = velno("-p", str(prefix), "-t")
    assert (r.returncode == 0) == ok, r.stderr
    assert said in r.stderr, r.stderr


def test_listen_flag_is_deprecated_but_enables_http2(prefix, velno):
    port = free_port()
    s = Server(prefix)
    s.start(f"error_log logs/error.log info;\nevents {{ }}\n"
            f"http {{ server {{ listen 127.0.0.1:{port} http2;\n"
            f"  location / {{ test_content 200 5 1; }} }} }}\n")
    try:
        wait_for(lambda: http1_up(port))
        assert b"the \"listen ... http2\" directive is deprecated, use the " \
               b"\"http2\" directive instead" in s.stderr_text() \
            + s.log_text()
        p = Peer(port)
        p.headers(1, request_headers("/"))
        assert p.status(1) == 200
        p.close()
    finally:
        s.kill()
