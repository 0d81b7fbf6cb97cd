"""TLS and the client address in the mail proxy: STARTTLS and STLS
(with openssl s_client as one of the clients), "starttls only", TLS at
connect time with ALPN, client certificates, and PROXY headers from
trusted and untrusted senders, to the proxy and from it."""
import socket
import ssl
import subprocess

import pytest

from mailpeers import AuthServer, Client, RawBackend, backend_answer, start_mail
from server import free_port, wait_for
from tls_pki import client_context, make_pki

pytestmark = pytest.mark.each_method


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def mail(prefix):
    started = []

    def start(answer, servers, extra=""):
        auth = AuthServer(answer)
        ports = [int(x) for x in
                 __import__("re").findall(r"127\.0\.0\.1:(\d+)", servers)]
        srv = start_mail(prefix, auth.port, servers, extra, ports)
        started.append((srv, auth))
        return srv, auth

    yield start
    for srv, auth in started:
        srv.kill()
        auth.stop()


def certs(pki):
    return (f"ssl_certificate {pki}/a.crt; "
            f"ssl_certificate_key {pki}/a.key; ")


def pop3_backend():
    """A backend that logs in anybody (after a PROXY header or not) and
    answers anything else with "+OK 0 0"."""
    def script(conn, b):
        conn.sendall(b"+OK hi\r\n")
        while True:
            line = b.line(conn)
            if not line:
                return
            if line.startswith(b"PROXY "):
                continue
            conn.sendall(b"+OK\r\n" if line.startswith(b"USER ")
                         else b"+OK in\r\n" if line.startswith(b"PASS ")
                         else b"+OK 0 0\r\n")
    return RawBackend(script)


def wrap(sock, alpn=None, cert=None):
    ctx = client_context(cert=cert[0] if cert else None,
                         key=cert[1] if cert else None)
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx.wrap_socket(sock, server_hostname="a.test")


def read_line(s):
    data = b""
    while not data.endswith(b"\n"):
        got = s.recv(1)
        if not got:
            break
        data += got
    return data


def test_stls_drops_pipelined_bytes_and_logs_in(pki, mail):
    b = pop3_backend()
    port = free_port()
    srv, auth = mail(lambda h: backend_answer(b.port),
                     f"server {{ listen 127.0.0.1:{port}; protocol pop3; "
                     f"starttls on; {certs(pki)} }}\n")
    try:
        s = socket.create_connection(("127.0.0.1", port), 10)
        s.settimeout(10)
        assert read_line(s) == b"+OK POP3 ready\r\n"
        s.sendall(b"CAPA\r\n")
        capa = b""
        while not capa.endswith(b".\r\n"):
            capa += s.recv(4096)
        assert capa.endswith(b"SASL PLAIN LOGIN\r\nSTLS\r\n.\r\n")
        # a command behind STLS in the same packet is dropped, not read
        # as the start of the handshake or run after it
        s.sendall(b"STLS\r\nUSER early\r\n")
        assert read_line(s) == b"+OK\r\n"
        t = wrap(s)
        t.sendall(b"STLS\r\n")
        assert read_line(t) == b"-ERR invalid command\r\n"
        t.sendall(b"CAPA\r\n")
        capa = b""
        while not capa.endswith(b".\r\n"):
            capa += t.recv(4096)
        assert b"STLS" not in capa
        t.sendall(b"USER joe\r\nPASS pw\r\n")
        assert read_line(t) == b"+OK\r\n"
        assert read_line(t) == b"+OK in\r\n"
        t.close()

        _, headers = auth.headers()
        names = [h[0] for h in headers]
        assert (b"Auth-User", b"joe") in headers
        assert (b"Auth-SSL", b"on") in headers
        assert b"Auth-SSL-Protocol" in names and b"Auth-SSL-Cipher" in names
        srv.wait_log(b"using starttls, server: 127.0.0.1:%d" % port)
    finally:
        b.stop()


def test_starttls_only(pki, mail):
    port = free_port()
    mail(lambda h: None,
         f"server {{ listen 127.0.0.1:{port}; protocol imap; "
         f"starttls only; {certs(pki)} }}\n")
    c = Client(port)
    c.line()
    c.send(b"a CAPABILITY\r\nb LOGIN joe pw\r\nc AUTHENTICATE PLAIN\r\n")
    assert c.line() == (b"* CAPABILITY IMAP4 IMAP4rev1 UIDPLUS "
                        b"STARTTLS LOGINDISABLED\r\n")
    assert c.line() == b"a OK completed\r\n"
    assert c.line() == b"b BAD invalid command\r\n"
    assert c.line() == b"c BAD invalid command\r\n"
    c.send(b"d STARTTLS\r\n")
    assert c.line() == b"d OK completed\r\n"
    t = wrap(c.sock)
    t.sendall(b"e CAPABILITY\r\n")
    assert read_line(t) == (b"* CAPABILITY IMAP4 IMAP4rev1 UIDPLUS "
                            b"AUTH=PLAIN\r\n")
    t.close()


@pytest.mark.parametrize("proto,greeting,command,reply", [
    ("smtp", b"220 mx.test ESMTP ready", b"EHLO x\r\n", b"250-mx.test"),
    ("pop3", b"+OK POP3 ready", b"NOOP\r\n", b"+OK"),
    ("imap", b"* OK IMAP4 ready", b"a NOOP\r\n", b"a OK completed"),
])
def test_openssl_s_client_starttls(pki, mail, proto, greeting, command,
                                   reply):
    port = free_port()
    mail(lambda h: None,
         f"server {{ listen 127.0.0.1:{port}; protocol {proto}; "
         f"starttls on; {certs(pki)} }}\n")
    out = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
         "-starttls", proto, "-quiet", "-ign_eof"],
        input=command + (b"QUIT\r\n" if proto != "imap" else b"b LOGOUT\r\n"),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
    assert out.stdout.startswith(reply), (out.stdout, out.stderr)


def test_tls_at_connect_with_alpn(pki, mail):
    port = free_port()
    srv, auth = mail(lambda h: None,
                     f"server {{ listen 127.0.0.1:{port} ssl; protocol pop3; "
                     f"{certs(pki)} }}\n")

    t = wrap(socket.create_connection(("127.0.0.1", port), 10),
             alpn=["pop3", "h2"])
    assert t.selected_alpn_protocol() == "pop3"
    assert read_line(t) == b"+OK POP3 ready\r\n"
    t.sendall(b"STLS\r\n")
    assert read_line(t) == b"-ERR invalid command\r\n"
    t.close()

    with pytest.raises(ssl.SSLError):
        wrap(socket.create_connection(("127.0.0.1", port), 10), alpn=["h2"])

    # no ALPN at all is fine
    t = wrap(socket.create_connection(("127.0.0.1", port), 10))
    assert read_line(t) == b"+OK POP3 ready\r\n"
    t.close()


def test_client_certificates(pki, mail):
    on, nocert = free_port(), free_port()
    mail(lambda h: None,
         f"server {{ listen 127.0.0.1:{on} ssl; protocol smtp; "
         f"{certs(pki)} ssl_verify_client on; "
         f"ssl_client_certificate {pki}/ca.crt; }}\n"
         f"server {{ listen 127.0.0.1:{nocert} ssl; protocol pop3; "
         f"{certs(pki)} ssl_verify_client optional_no_ca; }}\n")

    t = wrap(socket.create_connection(("127.0.0.1", on), 10))
    assert read_line(t) == b"421 4.7.1 No required SSL certificate\r\n"
    t.close()

    t = wrap(socket.create_connection(("127.0.0.1", on), 10),
             cert=(f"{pki}/client.crt", f"{pki}/client.key"))
    assert read_line(t) == b"220 mx.test ESMTP ready\r\n"
    t.close()

    # a certificate of an unknown issuer passes optional_no_ca
    t = wrap(socket.create_connection(("127.0.0.1", nocert), 10),
             cert=(f"{pki}/stranger.crt", f"{pki}/stranger.key"))
    assert read_line(t) == b"+OK POP3 ready\r\n"
    t.close()


def test_proxy_header_from_trusted_and_untrusted_senders(mail):
    b = pop3_backend()
    trusted, untrusted = free_port(), free_port()
    srv, auth = mail(
        lambda h: backend_answer(b.port),
        f"server {{ listen 127.0.0.1:{trusted} proxy_protocol; "
        f"protocol pop3; set_real_ip_from 127.0.0.0/8; }}\n"
        f"server {{ listen 127.0.0.1:{untrusted} proxy_protocol; "
        f"protocol pop3; set_real_ip_from 10.0.0.0/8; proxy_protocol on; }}\n")
    try:
        for port, client_ip in ((trusted, b"192.0.2.7"),
                                (untrusted, b"127.0.0.1")):
            # the header and the first command in one packet: the command
            # stays for the dialogue
            c = Client(port)
            c.send(b"PROXY TCP4 192.0.2.7 127.0.0.1 5000 110\r\n"
                   b"USER joe\r\n")
            assert c.line() == b"+OK POP3 ready\r\n"
            assert c.line() == b"+OK\r\n"
            c.send(b"PASS pw\r\n")
            assert c.line() == b"+OK in\r\n"
            c.close()
            _, headers = auth.headers()
            assert (b"Client-IP", client_ip) in headers
            assert (b"Proxy-Protocol-Addr", b"192.0.2.7") in headers
            assert (b"Proxy-Protocol-Port", b"5000") in headers
            assert (b"Proxy-Protocol-Server-Port", b"110") in headers

        # the second server sends a header of its own to the backend
        wait_for(lambda: any(g.startswith(b"PROXY TCP4 127.0.0.1 127.0.0.1 ")
                             for g in b.got), what="the PROXY header")

        # a broken header: closed without a greeting
        c = Client(trusted)
        c.send(b"PROXY TCP4 nonsense\r\n")
        assert c.rest() == b""
    finally:
        b.stop()
