"""TLS on stream listening addresses end to end: termination in front of
a plain TCP echo (socat), the server chosen by the ClientHello's name, a
refused handshake, ALPN, client certificates from a test CA, the $ssl_*
variables, bad clients and the configuration checks."""
import os
import select
import shutil
import socket
import ssl
import subprocess

import pytest

from conftest import run_velno
from server import free_port, wait_for
from tls_pki import alert_of, client_hello, make_pki, sni


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = make_pki(tmp_path_factory.mktemp("pki"))
    # a self-signed client certificate: verify error 18
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                    "self.key", "-out", "self.crt", "-subj", "/CN=self",
                    "-days", "2"], cwd=d, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return d


def stream_conf(servers, level="info"):
    return (f"error_log logs/error.log {level};\nworker_processes 1;\n"
            "events { }\nstream {\n" + servers + "}\n")


def tls_server(port, pki, body, name="a", extra=""):
    return (f"server {{ listen 127.0.0.1:{port} ssl; {extra}\n"
            f"  ssl_certificate {pki}/{name}.crt;\n"
            f"  ssl_certificate_key {pki}/{name}.key;\n  {body} }}\n")


def context(pki=None, version=None, cert=None, alpn=None, verify=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = verify
    ctx.verify_mode = ssl.CERT_REQUIRED if verify else ssl.CERT_NONE
    if verify:
        ctx.load_verify_locations(os.path.join(pki, "ca.crt"))
    if version == "1.2":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    if cert:
        ctx.load_cert_chain(os.path.join(pki, cert + ".crt"),
                            os.path.join(pki, cert + ".key"))
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def read_all(s):
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            return data
        if not chunk:
            return data
        data += chunk


def tls_ask(port, ctx, name=None, send=b""):
    """The bytes a TLS client reads until the server closes."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    with ctx.wrap_socket(raw, server_hostname=name) as s:
        if send:
            s.sendall(send)
        return read_all(s)


def s_client(port, *args, send=b""):
    r = subprocess.run(["openssl", "s_client", "-connect",
                        f"127.0.0.1:{port}", "-ign_eof", *args],
                       input=send, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=20)
    return r.stdout.decode(errors="replace")


@pytest.fixture
def echo():
    """socat echoing every connection back."""
    port = free_port()
    proc = subprocess.Popen(["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,"
                             "reuseaddr,fork", "PIPE"],
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)

    def up():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    wait_for(up, what="socat")
    yield port
    proc.kill()
    proc.wait()


@pytest.mark.parametrize("version", ["1.2", "1.3"])
def test_termination_in_front_of_plain_echo(server, pki, echo, version):
    port = free_port()
    server.start(stream_conf(tls_server(
        port, pki, f"proxy_pass 127.0.0.1:{echo};")))
    payload = os.urandom(1 << 20)
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    with context(version=version).wrap_socket(raw) as s:
        s.sendall(payload)
        got = b""
        while len(got) < len(payload):
            chunk = s.recv(65536)
            assert chunk, "closed after %d bytes" % len(got)
            got += chunk
        assert got == payload
        assert s.version() == ("TLSv1.2" if version == "1.2" else "TLSv1.3")


def test_phase_order(server, pki, echo):
    """Access rules run before the handshake; preread runs after it and
    sees the decrypted bytes, which then reach the upstream."""
    port, denied = free_port(), free_port()
    server.start(stream_conf(
        tls_server(port, pki, f"test_preread 5; proxy_pass 127.0.0.1:{echo};")
        + tls_server(denied, pki, 'deny all; return "never";')))
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    with context().wrap_socket(raw) as s:
        s.sendall(b"hello, world")
        got = b""
        while len(got) < 12:
            chunk = s.recv(100)
            assert chunk
            got += chunk
        assert got == b"hello, world"

    with pytest.raises((ssl.SSLError, OSError)):
        tls_ask(denied, context())
    server.wait_log(b"access forbidden by rule")
    assert b"SSL_do_handshake" not in server.log_text()


def test_pass_to_http_and_proxy_header(server, pki):
    """A terminated connection passed to a plain HTTP listener carries
    HTTP in TLS (keepalive too); a PROXY header comes before the
    handshake."""
    port, http, pp = free_port(), free_port(), free_port()
    server.start(
        "error_log logs/error.log info;\nworker_processes 1;\nevents { }\n"
        f"http {{ server {{ listen 127.0.0.1:{http};\n"
        '  location / { return 200 "$uri $ssl_protocol $ssl_server_name\\n";'
        " } } }\n"
        "stream {\n" + tls_server(port, pki, f"pass 127.0.0.1:{http};")
        + tls_server(pp, pki, 'return "$remote_addr $ssl_protocol";',
                     extra="set_real_ip_from 127.0.0.1;").replace(
            " ssl;", " ssl proxy_protocol;") + "}\n")
    r = subprocess.run(
        ["curl", "-sk", "--resolve", f"a.test:{port}:127.0.0.1",
         f"https://a.test:{port}/one", f"https://a.test:{port}/two"],
        capture_output=True, timeout=20)
    assert r.stdout == b"/one TLSv1.3 a.test\n/two TLSv1.3 a.test\n"
    # curl kept the one connection for both requests
    assert server.log_text().count(b"connected to 127.0.0.1:%d" % port) == 1

    raw = socket.create_connection(("127.0.0.1", pp), timeout=10)
    raw.sendall(b"PROXY TCP4 192.0.2.7 127.0.0.1 4000 443\r\n")
    with context().wrap_socket(raw) as s:
        assert read_all(s) == b"192.0.2.7 TLSv1.3"


def test_server_chosen_by_name(server, pki):
    port = free_port()
    server.start(stream_conf(
        tls_server(port, pki, 'return "A $ssl_server_name";') +
        tls_server(port, pki, 'return "B $ssl_server_name";', name="b",
                   extra="server_name b.test;")))

    # the client checks the certificate against the name it asked for
    assert tls_ask(port, context(pki, verify=True), "b.test") == b"B b.test"
    assert tls_ask(port, context(pki, verify=True), "a.test") == b"A a.test"
    # an unknown name and no name stay with the default server
    assert tls_ask(port, context(), "c.test") == b"A c.test"
    assert tls_ask(port, context()) == b"A "

    out = s_client(port, "-servername", "b.test")
    assert "subject=CN = b.test" in out and "B b.test" in out
    # the name as a host header would be taken: case and the final dot
    out = s_client(port, "-servername", "B.TEST.")
    assert "subject=CN = b.test" in out and "B b.test" in out


def test_reject_handshake(server, pki):
    port = free_port()
    server.start(stream_conf(
        f"server {{ listen 127.0.0.1:{port} ssl; ssl_reject_handshake on;"
        ' return "never"; }\n' +
        tls_server(port, pki, 'return "B";', name="b",
                   extra="server_name b.test;") +
        f"server {{ listen 127.0.0.1:{port} ssl; server_name r.test;"
        ' ssl_reject_handshake on; return "never"; }\n'))
    assert tls_ask(port, context(), "b.test") == b"B"
    # 112: unrecognized_name, for no name, an unknown one and a refusing
    # server's own name
    assert alert_of(port, client_hello()) == 112
    assert alert_of(port, client_hello(sni(b"x.test"))) == 112
    assert alert_of(port, client_hello(sni(b"r.test"))) == 112
    with pytest.raises(ssl.SSLError, match="(?i)unrecognized.name"):
        tls_ask(port, context(), "r.test")
    assert b"never" not in server.log_text()


def test_alpn(server, pki):
    port, plain = free_port(), free_port()
    server.start(stream_conf(
        tls_server(port, pki, 'ssl_alpn foo bar; return "[$ssl_alpn_protocol]";')
        + tls_server(plain, pki, 'return "[$ssl_alpn_protocol]";')))

    # the server's order of preference
    out = s_client(port, "-alpn", "bar,foo")
    assert "ALPN protocol: foo" in out and "[foo]" in out
    assert tls_ask(port, context(alpn=["bar"])) == b"[bar]"
    # nothing in common: fatal alert no_application_protocol
    with pytest.raises(ssl.SSLError, match="no application protocol"):
        tls_ask(port, context(alpn=["h2"]))
    # a client offering none gets none
    assert tls_ask(port, context()) == b"[]"
    # without ssl_alpn no protocol is answered
    out = s_client(plain, "-alpn", "h2")
    assert "No ALPN negotiated" in out and "[]" in out


VERIFY_TEXT = 'return "$ssl_client_verify|$ssl_client_s_dn|$ssl_client_i_dn";'


@pytest.mark.parametrize("mode,cert,answer,message", [
    ("on", "client", b"SUCCESS|CN=client one|CN=ca", None),
    ("on", None, b"", b"client sent no required SSL certificate"),
    ("on", "expired", b"",
     b"client SSL certificate verify error: (10:certificate has expired)"),
    ("on", "stranger", b"", b"client SSL certificate verify error: (21:"),
    ("optional", None, b"NONE||", None),
    ("optional", "client", b"SUCCESS|CN=client one|CN=ca", None),
    ("optional", "self", b"", b"verify error: (18:"),
    ("optional_no_ca", "stranger", b"FAILED:unable to verify the first "
     b"certificate|CN=stranger|CN=other", None),
    ("optional_no_ca", "self", b"FAILED:self-signed certificate|CN=self|"
     b"CN=self", None),
    ("optional_no_ca", "expired", b"",
     b"client SSL certificate verify error: (10:certificate has expired)"),
])
@pytest.mark.parametrize("version", ["1.2", "1.3"])
def test_client_certificates(server, pki, mode, cert, answer, message,
                             version):
    port = free_port()
    server.start(stream_conf(tls_server(
        port, pki, VERIFY_TEXT,
        extra=f"ssl_verify_client {mode}; ssl_verify_depth 2;"
              f" ssl_client_certificate {pki}/ca.crt;"), level="debug"))
    got = tls_ask(port, context(pki, version=version, cert=cert))
    assert got == answer
    if message:
        server.wait_log(message)
        server.wait_log(b"finalize stream session: 500")
    else:
        server.wait_log(b"finalize stream session: 200")


def test_variables(server, pki):
    port, plain = free_port(), free_port()
    names = ["ssl_protocol", "ssl_cipher", "ssl_server_name",
             "ssl_session_reused", "ssl_curve", "ssl_client_verify",
             "ssl_client_serial", "ssl_client_fingerprint"]
    text = "|".join("$" + n for n in names)
    server.start(stream_conf(
        tls_server(port, pki, f'return "{text}";',
                   extra=f"ssl_verify_client optional;"
                         f" ssl_client_certificate {pki}/ca.crt;") +
        f'server {{ listen 127.0.0.1:{plain}; return "[{text}]"; }}\n'))

    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    with context(pki, cert="client").wrap_socket(
            raw, server_hostname="Some.Test") as s:
        got = read_all(s).decode().split("|")
        version, cipher = s.version(), s.cipher()[0]
    v = dict(zip(names, got))
    assert v["ssl_protocol"] == version
    assert v["ssl_cipher"] == cipher
    assert v["ssl_server_name"] == "some.test"
    assert v["ssl_session_reused"] == "."
    assert v["ssl_curve"]
    assert v["ssl_client_verify"] == "SUCCESS"
    serial = subprocess.run(
        ["openssl", "x509", "-in", os.path.join(pki, "client.crt"),
         "-noout", "-serial", "-fingerprint", "-sha1"],
        capture_output=True, check=True).stdout.decode().splitlines()
    assert v["ssl_client_serial"] == serial[0].split("=")[1]
    assert v["ssl_client_fingerprint"] == \
        serial[1].split("=")[1].replace(":", "").lower()

    # a name that is no host name is not given out
    out = s_client(port, "-servername", "../etc")
    assert "|../etc|" not in out and "||." in out

    # a plain connection has none of them
    with socket.create_connection(("127.0.0.1", plain), timeout=10) as s:
        assert read_all(s) == b"[" + b"|" * (len(names) - 1) + b"]"


@pytest.mark.parametrize("cache", [
    "ssl_session_cache shared:STREAM:1m; ssl_session_tickets off;",
    "ssl_session_cache off;"])
def test_session_resumption(server, pki, cache):
    """TLS 1.2 sessions come back from the shared cache (tickets off) or
    from a ticket (no cache)."""
    port = free_port()
    server.start(stream_conf(tls_server(
        port, pki, 'return "$ssl_session_reused";', extra=cache)))
    ctx = context(version="1.2")
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    with ctx.wrap_socket(raw) as s:
        assert read_all(s) == b"."
        session = s.session
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    with ctx.wrap_socket(raw, session=session) as s:
        assert read_all(s) == b"r"
        assert s.session_reused


def test_certificate_by_variable(server, pki, tmp_path):
    for n in ("a", "b"):
        for ext in ("crt", "key"):
            shutil.copy(os.path.join(pki, f"{n}.{ext}"),
                        tmp_path / f"{n}.test.{ext}")
    port = free_port()
    server.start(stream_conf(
        f"server {{ listen 127.0.0.1:{port} ssl;\n"
        f"  ssl_certificate {tmp_path}/$ssl_server_name.crt;\n"
        f"  ssl_certificate_key {tmp_path}/$ssl_server_name.key;\n"
        '  return "ok"; }\n'))
    for name in ("a.test", "b.test"):
        assert tls_ask(port, context(pki, verify=True), name) == b"ok"
    with pytest.raises(ssl.SSLError):
        tls_ask(port, context(), "c.test")


def test_junk_and_stalled_handshakes(server, pki):
    port = free_port()
    server.start(stream_conf(tls_server(
        port, pki, 'return "never";', extra="ssl_handshake_timeout 300ms;"),
        level="debug"))

    # junk instead of a ClientHello
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        assert read_all(s) == b""
    server.wait_log(b"SSL_do_handshake() failed")
    server.wait_log(b"finalize stream session: 500")

    # a client that starts and never finishes is dropped
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(client_hello()[:20])
        assert read_all(s) == b""
    server.wait_log(b"client timed out")
    server.wait_log(b"finalize stream session: 500", count=2)

    # as is one that never starts
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        assert read_all(s) == b""
    server.wait_log(b"client timed out", count=2)


def test_renegotiation_refused(server, pki, echo):
    port = free_port()
    server.start(stream_conf(tls_server(
        port, pki, f"proxy_pass 127.0.0.1:{echo};")))
    proc = subprocess.Popen(["openssl", "s_client", "-connect",
                             f"127.0.0.1:{port}", "-tls1_2"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    seen = []

    def until(text):
        while True:
            r, _, _ = select.select([proc.stdout], [], [], 10)
            assert r, "no %r from s_client" % text
            line = proc.stdout.readline()
            assert line, "s_client ended before %r" % text
            seen.append(line)
            if text in line:
                return

    try:
        proc.stdin.write(b"hello\n")
        proc.stdin.flush()
        until(b"hello")
        proc.stdin.write(b"R\n")
        proc.stdin.flush()
        until(b"RENEGOTIATING")
        # alert 100, no_renegotiation (OpenSSL's client gives up then)
        until(b"no renegotiation")
    finally:
        proc.kill()
        proc.wait()


def conf_test(prefix, text):
    (prefix / "conf" / "velno.conf").write_text(text)
    r = run_velno("-t", "-p", str(prefix))
    return r.returncode, r.stderr.decode()


@pytest.mark.parametrize("body,message", [
    ("server { listen 127.0.0.1:9000 ssl; }",
     'no "ssl_certificate" is defined for the "listen ... ssl" directive '
     "in {conf}:4"),
    ("server { listen 9000 ssl; ssl_reject_handshake on; }\n"
     "server { listen 9000 ssl; server_name b; }",
     'no "ssl_certificate" is defined for the "listen ... ssl" directive '
     "in {conf}:5"),
    ("server { listen 9000; ssl_certificate {pki}/a.crt; }",
     'no "ssl_certificate_key" is defined for certificate "{pki}/a.crt"'),
    ("server { listen 9000 ssl; ssl_alpn " + "x" * 256 + "; }",
     '"ssl_alpn" directive protocol too long'),
    ("ssl_alpn a; ssl_alpn b; server { listen 9000; }",
     '"ssl_alpn" directive is duplicate'),
    ('server { listen 9000; ssl_alpn a ""; }',
     '"ssl_alpn" directive has an empty protocol name'),
    ("server { listen 9000; ssl_buffer_size 4k; }",
     '"ssl_buffer_size" directive is not allowed here'),
    ("server { listen 9000; ssl_early_data on; }",
     '"ssl_early_data" directive is not allowed here'),
    ('server { listen 9000; return "$ssl_client_s_dn_legacy"; }',
     'unknown "ssl_client_s_dn_legacy" variable'),
    ("server { listen 9000 ssl; ssl_certificate {pki}/a.crt;"
     " ssl_certificate_key {pki}/a.key; ssl_verify_client on; }",
     "no ssl_client_certificate or ssl_trusted_certificate for "
     "ssl_verify_client"),
    ("server { listen 9000; ssl_session_cache shared:S:1k; }",
     'session cache "shared:S:1k" is too small'),
    ("server { listen 9000; ssl_handshake_timeout soon; }",
     '"ssl_handshake_timeout" directive invalid value'),
    ("server { listen 9000 ssl; ssl_certificate {pki}/a.crt;"
     " ssl_certificate_key {pki}/a.key; ssl_verify_client optional_no_ca;"
     " ssl_ocsp on; }",
     '"ssl_ocsp" is incompatible with "ssl_verify_client optional_no_ca"'),
])
def test_configuration_errors(prefix, pki, body, message):
    conf = prefix / "conf" / "velno.conf"
    rc, err = conf_test(prefix, "events { }\nstream {\n\n"
                        + body.replace("{pki}", str(pki)) + "\n}\n")
    assert rc != 0
    assert message.replace("{conf}", str(conf)).replace(
        "{pki}", str(pki)) in err


def test_configuration_accepted(prefix, pki):
    rc, err = conf_test(prefix, (
        "events { }\nstream {\n"
        "  ssl_session_cache builtin:1000 shared:STREAM:10m;\n"
        "  ssl_session_timeout 10m; ssl_protocols TLSv1.2 TLSv1.3;\n"
        "  ssl_handshake_timeout 5s;\n"
        "  server { listen 127.0.0.1:9000 ssl; ssl_alpn a b;\n"
        f"    ssl_certificate {pki}/a.crt; ssl_certificate_key {pki}/a.key;\n"
        "    ssl_verify_client optional_no_ca; return x; }\n"
        "  server { listen 127.0.0.1:9000 ssl; server_name r;"
        " ssl_reject_handshake on; return x; }\n}\n"))
    assert rc == 0, err
