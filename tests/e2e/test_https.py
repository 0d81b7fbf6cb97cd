"""HTTP over TLS end to end: requests over TLS 1.2 and 1.3 from Python
ssl, curl and openssl s_client, keepalive and pipelining, a large body,
server choice by SNI and Host (421), client certificates (495, 496),
plain HTTP on a TLS port (497), the $ssl_* variables, session
resumption across workers and reloads, and the test build's
test_crypt."""
import concurrent.futures
import re
import socket
import ssl
import subprocess
import time

import pytest

from server import Server, free_port, read_all, wait_for
from tls_pki import client_context, make_pki

# every test here runs under each event method
pytestmark = pytest.mark.each_method

STATUS = re.compile(rb"HTTP/1\.1 (\d{3})[^\r\n]*\r\n")
DATE = re.compile(rb"Date: [^\r\n]*\r\n")


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def server(prefix):
    s = Server(prefix)
    yield s
    s.kill()


VARS = ("pid scheme https ssl_protocol ssl_server_name ssl_session_reused "
        "ssl_client_verify ssl_client_s_dn ssl_alpn_protocol")


def site(port, pki, name="a", more="", listen="ssl"):
    return (f"server {{ listen 127.0.0.1:{port} {listen}; "
            f"server_name {name}.test;\n"
            f"  ssl_certificate {pki}/{name}.crt;\n"
            f"  ssl_certificate_key {pki}/{name}.key;\n"
            f"  {more}\n"
            f"  location /ok {{ test_content 200 5 1; }}\n"
            f"  location /big {{ test_content 200 1048576 16; }}\n"
            f"  location /vars {{ test_vars {VARS}; }}\n"
            f"}}\n")


def start(server, port, body, workers=1, extra=""):
    server.start(f"error_log logs/error.log info;\n"
                 f"worker_processes {workers};\n{extra}\n"
                 f"events {{ }}\nhttp {{\n{body}\n}}\n")
    wait_for(lambda: answers(port), what="a first HTTPS answer")
    return server


def answers(port):
    try:
        return https(port, b"GET /ok HTTP/1.0\r\n\r\n", timeout=2.0) != b""
    except OSError:
        return False


def https(port, data, ctx=None, server_name=None, timeout=5.0,
          session=None, out=None):
    """Sends data over a new TLS connection and reads until the server
    closes; out (a dict) gets the session and whether it was reused."""
    ctx = ctx or client_context()
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    with ctx.wrap_socket(raw, server_hostname=server_name,
                         session=session) as s:
        s.sendall(data)
        got = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                break
            if not chunk:
                break
            got += chunk
        if out is not None:
            out["session"] = s.session
            out["reused"] = s.session_reused
            out["version"] = s.version()
        return got


def responses(data):
    """(status, headers, body) of each response in data, in order."""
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


def variables(data):
    """The test_vars answer as a dict; a variable not found is None."""
    status, _, body = responses(data)[0]
    assert status == 200, data
    out = {}
    for line in body.decode().splitlines():
        if line.endswith(" -"):
            out[line[:-2]] = None
        else:
            k, _, v = line.partition("=")
            out[k] = v
    return out


def get(path, host="a.test", close=True):
    conn = b"Connection: close\r\n" if close else b""
    return (f"GET {path} HTTP/1.1\r\nHost: {host}\r\n".encode() + conn
            + b"\r\n")


# --- requests over TLS --------------------------------------------------------

@pytest.mark.parametrize("version,name", [("1.2", "TLSv1.2"),
                                          ("1.3", "TLSv1.3")])
def test_request_over_each_version_sees_its_variables(server, pki, version,
                                                      name):
    port = free_port()
    start(server, port, site(port, pki))
    v = variables(https(port, get("/vars"), ctx=client_context(version),
                        server_name="A.Test."))
    assert v["scheme"] == "https"
    assert v["https"] == "on"
    assert v["ssl_protocol"] == name
    # the name as the host check leaves it: lower case, no final dot
    assert v["ssl_server_name"] == "a.test"
    assert v["ssl_session_reused"] == "."
    assert v["ssl_client_verify"] == "NONE"
    assert v["ssl_client_s_dn"] is None


def test_plain_address_has_no_tls_variables(server, pki):
    port, tls_port = free_port(), free_port()
    body = site(tls_port, pki) + (
        f"server {{ listen 127.0.0.1:{port};\n"
        f"  location /vars {{ test_vars {VARS}; }} }}\n")
    start(server, tls_port, body)
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(get("/vars"))
        data = read_all(s)
    v = variables(data)
    assert v["scheme"] == "http"
    assert v["https"] == ""
    assert v["ssl_protocol"] is None
    assert v["ssl_server_name"] is None


def test_alpn_offers_h2_only_where_http2_is_on(server, pki):
    port, h2_port = free_port(), free_port()
    start(server, port, site(port, pki)
          + site(h2_port, pki, name="b", more="http2 on;"))
    # without http2: HTTP/1.1 is chosen, and "h2" alone is refused
    ctx = client_context()
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    assert variables(https(port, get("/vars"), ctx=ctx))[
        "ssl_alpn_protocol"] == "http/1.1"
    ctx = client_context()
    ctx.set_alpn_protocols(["h2"])
    with pytest.raises(ssl.SSLError):
        https(port, get("/ok"), ctx=ctx)
    # with it, "h2" comes first and the connection speaks HTTP/2
    ctx = client_context()
    ctx.set_alpn_protocols(["http/1.1", "h2"])
    raw = socket.create_connection(("127.0.0.1", h2_port), timeout=5)
    with ctx.wrap_socket(raw) as s:
        assert s.selected_alpn_protocol() == "h2"
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
                  b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
        # the server's SETTINGS frame comes first
        assert s.recv(9)[3:4] == b"\x04"


def test_keepalive_and_pipelining_over_tls(server, pki):
    port = free_port()
    start(server, port, site(port, pki))
    ctx = client_context()
    raw = socket.create_connection(("127.0.0.1", port), timeout=5)
    with ctx.wrap_socket(raw) as s:
        # two pipelined requests in one record, then one more later
        s.sendall(get("/ok", close=False) + get("/vars", close=False))
        data = b""
        deadline = time.monotonic() + 10
        while data.count(b"HTTP/1.1 200") < 2 or not data.endswith(b"\n"):
            assert time.monotonic() < deadline, data
            data += s.recv(65536)
        s.sendall(get("/ok"))
        data += read_all(s)
    got = responses(data)
    assert [g[0] for g in got] == [200, 200, 200]
    assert got[0][2] == b"xxxxx" and got[2][2] == b"xxxxx"
    assert got[0][1][b"connection"] == b"keep-alive"
    assert b"\nscheme=https\n" in got[1][2]


def test_one_mebibyte_is_sent_byte_exact_to_curl(server, pki, tmp_path):
    port = free_port()
    start(server, port, site(port, pki))
    out = tmp_path / "big"
    r = subprocess.run(["curl", "-sk", "--http1.1", "-o", str(out), "-w",
                        "%{http_code}",
                        f"https://127.0.0.1:{port}/big"],
                       capture_output=True, timeout=60)
    assert r.stdout == b"200"
    assert out.read_bytes() == b"x" * 1048576


def test_openssl_s_client_gets_an_answer(server, pki):
    port = free_port()
    start(server, port, site(port, pki))
    r = subprocess.run(["openssl", "s_client", "-quiet", "-connect",
                        f"127.0.0.1:{port}", "-servername", "a.test"],
                       input=get("/ok"), capture_output=True, timeout=20)
    assert responses(r.stdout[r.stdout.index(b"HTTP/1.1"):])[0][2] \
        == b"xxxxx"


# --- plain HTTP on a TLS port -------------------------------------------------

PAGE_497 = (b"<html>\r\n<head><title>400 The plain HTTP request was sent to "
            b"HTTPS port</title></head>\r\n<body>\r\n<center><h1>400 Bad "
            b"Request</h1></center>\r\n<center>The plain HTTP request was "
            b"sent to HTTPS port</center>\r\n<hr><center>velno/1.31.2"
            b"</center>\r\n</body>\r\n</html>\r\n")


def plain(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(data)
        got = read_all(s)
        return got


def test_plain_http_gets_the_497_page_and_a_close(server, pki):
    port = free_port()
    start(server, port, site(port, pki))
    got = DATE.sub(b"", plain(port, get("/ok", close=False)))
    assert got == (b"HTTP/1.1 400 Bad Request\r\nServer: velno/1.31.2\r\n"
                   b"Content-Type: text/html\r\nContent-Length: "
                   + str(len(PAGE_497)).encode()
                   + b"\r\nConnection: close\r\n\r\n" + PAGE_497)
    server.wait_log(b"client sent plain HTTP request to HTTPS port")
    # HTTP/0.9 gets the page alone
    assert plain(port, b"GET /ok\r\n") == PAGE_497


# --- server names --------------------------------------------------------------

def two_sites(port, pki, b_more=""):
    return site(port, pki) + site(port, pki, "b", b_more)


def peer_cn(port, server_name):
    ctx = client_context()
    raw = socket.create_connection(("127.0.0.1", port), timeout=5)
    with ctx.wrap_socket(raw, server_hostname=server_name) as s:
        der = s.getpeercert(binary_form=True)
    pem = ssl.DER_cert_to_PEM_cert(der)
    r = subprocess.run(["openssl", "x509", "-noout", "-subject"],
                       input=pem.encode(), capture_output=True, check=True)
    return r.stdout.decode().strip()


def test_sni_chooses_the_certificate_and_the_server(server, pki):
    port = free_port()
    start(server, port, two_sites(port, pki))
    assert peer_cn(port, "b.test").endswith("CN = b.test")
    assert peer_cn(port, "a.test").endswith("CN = a.test")
    # no name, and an unknown one: the default server's certificate
    assert peer_cn(port, None).endswith("CN = a.test")
    assert peer_cn(port, "c.test").endswith("CN = a.test")
    v = variables(https(port, get("/vars", "b.test"), server_name="b.test"))
    assert v["ssl_server_name"] == "b.test"


def test_reject_handshake_refuses_unknown_names(server, pki):
    port = free_port()
    body = (f"server {{ listen 127.0.0.1:{port} ssl default_server;\n"
            f"  ssl_reject_handshake on; }}\n" + site(port, pki))
    server.start(f"error_log logs/error.log info;\nevents {{ }}\n"
                 f"http {{\n{body}\n}}\n")
    wait_for(lambda: answers_named(port, "a.test"), what="an answer")
    for name in (None, "c.test"):
        with pytest.raises(ssl.SSLError, match="UNRECOGNIZED_NAME"):
            https(port, get("/ok"), server_name=name)


def answers_named(port, name):
    try:
        return https(port, get("/ok"), server_name=name, timeout=2) != b""
    except OSError:
        return False


VERIFY_B = "ssl_verify_client on; ssl_client_certificate {pki}/ca.crt;"


@pytest.mark.parametrize("sni,host,status", [
    # negotiated a.test, Host names the verifying b.test
    ("a.test", "b.test", 421),
    # no negotiated name: the handshake was the default server's, which
    # checked no certificate for b.test
    (None, "b.test", 421),
    ("zz.test", "b.test", 421),
    # a Host choosing no certificate check is served
    ("b.test", "a.test", 200),
    (None, "a.test", 200),
])
def test_misdirected_requests(server, pki, sni, host, status):
    port = free_port()
    start(server, port, two_sites(port, pki, VERIFY_B.format(pki=pki)))
    ctx = client_context(cert=f"{pki}/client.crt", key=f"{pki}/client.key")
    got = responses(https(port, get("/ok", host), ctx=ctx, server_name=sni))
    assert got[0][0] == status
    if status == 421:
        assert b"<title>421 Misdirected Request</title>" in got[0][2]
        server.wait_log(b"client attempted to request the server name "
                        b"different from the one that was negotiated")


def test_negotiated_name_with_a_port_in_host_is_the_same_server(server, pki):
    port = free_port()
    start(server, port, two_sites(port, pki, VERIFY_B.format(pki=pki)))
    ctx = client_context(cert=f"{pki}/client.crt", key=f"{pki}/client.key")
    got = https(port, get("/vars", f"B.test:{port}"), ctx=ctx,
                server_name="b.test")
    assert variables(got)["ssl_client_verify"] == "SUCCESS"


# --- client certificates --------------------------------------------------------

def page_400(text):
    return (b"<html>\r\n<head><title>400 " + text + b"</title></head>\r\n"
            b"<body>\r\n<center><h1>400 Bad Request</h1></center>\r\n"
            b"<center>" + text + b"</center>\r\n<hr><center>velno/1.31.2"
            b"</center>\r\n</body>\r\n</html>\r\n")


@pytest.mark.parametrize("cert,page,message", [
    (None, b"No required SSL certificate was sent",
     b"client sent no required SSL certificate"),
    ("stranger", b"The SSL certificate error",
     b"client SSL certificate verify error: "
     b"(21:unable to verify the first certificate)"),
    ("expired", b"The SSL certificate error",
     b"client SSL certificate verify error: (10:certificate has expired)"),
])
def test_client_certificate_refusals_are_byte_exact(server, pki, cert, page,
                                                    message):
    port = free_port()
    start(server, port, site(port, pki, more=(
        f"ssl_verify_client on; ssl_client_certificate {pki}/ca.crt;")))
    ctx = client_context(cert=cert and f"{pki}/{cert}.crt",
                         key=cert and f"{pki}/{cert}.key")
    got = DATE.sub(b"", https(port, get("/ok", close=False), ctx=ctx))
    body = page_400(page)
    assert got == (b"HTTP/1.1 400 Bad Request\r\nServer: velno/1.31.2\r\n"
                   b"Content-Type: text/html\r\nContent-Length: "
                   + str(len(body)).encode()
                   + b"\r\nConnection: close\r\n\r\n" + body)
    server.wait_log(message)


def test_a_good_client_certificate_is_served_with_its_variables(server, pki):
    port = free_port()
    start(server, port, site(port, pki, more=(
        f"ssl_verify_client on; ssl_client_certificate {pki}/ca.crt;")))
    ctx = client_context(cert=f"{pki}/client.crt", key=f"{pki}/client.key")
    v = variables(https(port, get("/vars"), ctx=ctx))
    assert v["ssl_client_verify"] == "SUCCESS"
    assert v["ssl_client_s_dn"] == "CN=client one"


@pytest.mark.parametrize("cert,status,verify", [
    ("stranger", 200, "FAILED:unable to verify the first certificate"),
    ("expired", 400, None),
    (None, 200, "NONE"),
])
def test_optional_no_ca_lets_unknown_issuers_pass(server, pki, cert, status,
                                                 verify):
    port = free_port()
    start(server, port, site(port, pki, more=(
        "ssl_verify_client optional_no_ca;")))
    ctx = client_context(cert=cert and f"{pki}/{cert}.crt",
                         key=cert and f"{pki}/{cert}.key")
    got = https(port, get("/vars"), ctx=ctx)
    assert responses(got)[0][0] == status
    if verify:
        assert variables(got)["ssl_client_verify"] == verify


# --- sessions --------------------------------------------------------------------

def resumed(port, ctx, session):
    """The variables of a request on a connection offering session, with
    whether the client saw it resumed."""
    out = {}
    v = variables(https(port, get("/vars"), ctx=ctx, session=session,
                        out=out))
    v["reused"] = out["reused"]
    v["session"] = out["session"]
    return v


def resumed_elsewhere(port, version, tries=40):
    """A session from one worker offered, several connections at a time,
    until another worker takes it: whether that one resumed it."""
    ctx = client_context(version)
    first = resumed(port, ctx, None)
    assert first["ssl_session_reused"] == "."
    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        for _ in range(tries):
            for got in pool.map(lambda _: resumed(port, ctx, first["session"]),
                                range(6)):
                if got["pid"] != first["pid"]:
                    return got["ssl_session_reused"] == "r" and got["reused"]
    raise AssertionError("every connection went to one worker")


SESSIONS = [("1.2", "ssl_session_cache shared:S:1m; ssl_session_tickets off;"),
            ("1.3", "ssl_session_cache shared:S:1m;")]


@pytest.mark.parametrize("version,setting", SESSIONS)
def test_sessions_resume_across_workers(server, pki, version, setting):
    port = free_port()
    start(server, port, site(port, pki, more=setting), workers=2)
    wait_for(lambda: len(server.workers()) == 2, what="two workers")
    assert resumed_elsewhere(port, version)


@pytest.mark.parametrize("version,setting", SESSIONS + [
    ("1.3", "ssl_session_ticket_key {pki}/ticket.key;")])
def test_sessions_resume_after_a_reload(server, pki, version, setting):
    port = free_port()
    start(server, port, site(port, pki, more=setting.format(pki=pki)))
    ctx = client_context(version)
    first = resumed(port, ctx, None)
    old = server.workers()
    assert server.signal("reload").returncode == 0
    wait_for(lambda: server.workers() and not set(server.workers()) & set(old),
             what="new workers")
    got = resumed(port, ctx, first["session"])
    assert got["pid"] != first["pid"]
    assert got["ssl_session_reused"] == "r" and got["reused"]


@pytest.mark.parametrize("version,setting", SESSIONS)
def test_sessions_time_out(server, pki, version, setting):
    port = free_port()
    start(server, port, site(port, pki, more=setting
                             + " ssl_session_timeout 2s;"))
    ctx = client_context(version)
    first = resumed(port, ctx, None)
    assert resumed(port, ctx, first["session"])["ssl_session_reused"] == "r"
    time.sleep(3.2)
    got = resumed(port, ctx, first["session"])
    assert got["ssl_session_reused"] == "." and not got["reused"]


# --- test_crypt ------------------------------------------------------------------

def crypt_answer(port, key, stored):
    data = (b"GET /crypt HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n"
            b"X-Key: " + key + b"\r\nX-Stored: " + stored + b"\r\n\r\n")
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(data)
        got = read_all(s)
    return responses(got)[0]


def openssl_passwd(*args):
    return subprocess.run(["openssl", "passwd", *args], check=True,
                          capture_output=True).stdout.strip()


def test_crypt_location_answers_the_hash_and_the_verdict(server):
    port = free_port()
    server.start(f"error_log logs/error.log info;\nevents {{ }}\n"
                 f"http {{ server {{ listen 127.0.0.1:{port};\n"
                 f"  location /crypt {{ test_crypt; }} }} }}\n")
    wait_for(lambda: crypt_answer(port, b"a", b"{PLAIN}a")[0] == 200,
             what="an answer")
    apr1 = openssl_passwd("-apr1", "-salt", "abcdefgh", "secret")
    sha512 = openssl_passwd("-6", "-salt", "saltsalt", "secret")
    cases = [
        (b"secret", apr1, apr1 + b"\nmatch\n"),
        (b"wrong", apr1, None),
        (b"secret", sha512, sha512 + b"\nmatch\n"),
        (b"secret", b"{PLAIN}secret", b"{PLAIN}secret\nmatch\n"),
        (b"secret", b"{PLAIN}Secret", b"{PLAIN}secret\nmismatch\n"),
    ]
    for key, stored, body in cases:
        status, _, got = crypt_answer(port, key, stored)
        assert status == 200, (key, stored)
        if body is None:
            assert got.endswith(b"\nmismatch\n") and got != stored
        else:
            assert got == body, (key, stored)
    # values the system crypt refuses: never compared as text
    for stored in (b"$zz$x", b"!"):
        assert crypt_answer(port, b"secret", stored)[0] == 500


# --- the handshake's own failures --------------------------------------------------

def test_stalled_and_broken_handshakes_are_logged_at_info(server, pki):
    port = free_port()
    start(server, port, site(port, pki, more="client_header_timeout 1s;"))
    # nothing at all, then half a hello: both time out while handshaking
    for data in (b"", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(data)
            assert s.recv(100) == b""
    server.wait_log(b"client timed out (10060: Connection timed out) "
                    b"while SSL handshaking", count=2)
    # garbage after a handshake byte: an alert or a close, never crit
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"\x16" + b"\xff" * 600)
        try:
            s.recv(100)
        except ConnectionResetError:
            pass
    server.wait_log(b"SSL_do_handshake() failed (SSL: ")
    # a client that leaves in the handshake
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc")
    server.wait_log(b"peer closed connection in SSL handshake")
    assert b"[crit]" not in server.log_text()
    assert b"[alert]" not in server.log_text()
    assert variables(https(port, get("/vars")))["scheme"] == "https"


def proxied(port, path):
    raw = socket.create_connection(("127.0.0.1", port), timeout=5)
    raw.sendall(b"PROXY TCP4 192.0.2.7 192.0.2.1 5555 443\r\n")
    with client_context().wrap_socket(raw) as s:
        s.sendall(get(path))
        got = read_all(s)
    return got


def test_proxy_protocol_header_comes_before_the_hello(server, pki):
    port = free_port()
    body = site(port, pki, listen="ssl proxy_protocol",
                more="location /pp { test_vars proxy_protocol_addr "
                     "ssl_protocol; }")
    server.start(f"error_log logs/error.log info;\nevents {{ }}\n"
                 f"http {{\n{body}\n}}\n")

    def answers_proxied():
        try:
            return proxied(port, "/ok") != b""
        except OSError:
            return False
    wait_for(answers_proxied, what="an answer")
    v = variables(proxied(port, "/pp"))
    assert v["proxy_protocol_addr"] == "192.0.2.7"
    assert v["ssl_protocol"].startswith("TLSv1.")


def test_certificates_named_by_the_server_name(server, pki, prefix):
    certs = prefix / "conf" / "certs"
    certs.mkdir()
    for n in ("a", "b"):
        (certs / f"{n}.test.crt").write_bytes(open(f"{pki}/{n}.crt",
                                                   "rb").read())
        (certs / f"{n}.test.key").write_bytes(open(f"{pki}/{n}.key",
                                                   "rb").read())
    (prefix / "conf" / "x.crt").write_bytes(b"")
    port = free_port()
    body = (f"server {{ listen 127.0.0.1:{port} ssl; server_name _;\n"
            f"  ssl_certificate certs/$ssl_server_name.crt;\n"
            f"  ssl_certificate_key certs/$ssl_server_name.key;\n"
            f"  location /vars {{ test_vars {VARS}; }} }}\n")
    server.start(f"error_log logs/error.log info;\nevents {{ }}\n"
                 f"http {{\n{body}\n}}\n")
    wait_for(lambda: answers_named(port, "a.test"), what="an answer")
    assert peer_cn(port, "b.test").endswith("CN = b.test")
    assert peer_cn(port, "A.TEST.").endswith("CN = a.test")
    # a name that is no host never reaches a file name: it is empty
    for name in ("../x", "c.test"):
        r = subprocess.run(["openssl", "s_client", "-connect",
                            f"127.0.0.1:{port}", "-servername", name],
                           input=b"", capture_output=True, timeout=20)
        assert b"BEGIN CERTIFICATE" not in r.stdout, name
    server.wait_log(b'cannot load certificate "'
                    + str(certs).encode() + b'/.crt"')
    server.wait_log(b'cannot load certificate "'
                    + str(certs).encode() + b'/c.test.crt"')


def test_absolute_locations_name_https(server, pki):
    port = free_port()
    start(server, port, site(port, pki, more="location /dir/ { "
                                             "test_auto_redirect; }"))
    got = responses(https(port, get("/dir")))[0]
    assert got[0] == 301
    assert got[1][b"location"] == f"https://a.test:{port}/dir/".encode()
