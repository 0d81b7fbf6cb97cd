"""The SMTP side of the mail proxy: its own replies before the login,
the greeting delay, logins with AUTH or with the client's envelope, and
the backend dialogue (EHLO, XCLIENT, AUTH PLAIN, MAIL and RCPT) against
aiosmtpd, plus a scripted backend for replies in pieces."""
import base64
import contextlib
import smtplib
import time

import pytest

from mailpeers import (AuthServer, Client, HeldConnects, RawBackend,
                       backend_answer, start_mail)
from server import free_port

pytestmark = pytest.mark.each_method

aiosmtpd_controller = pytest.importorskip("aiosmtpd.controller")
aiosmtpd_smtp = pytest.importorskip("aiosmtpd.smtp")


class Recorder:
    """The aiosmtpd handler: keeps what the backend was told."""

    def __init__(self):
        self.lines = []
        self.auth = []
        self.messages = []

    async def handle_EHLO(self, server, session, envelope, hostname,
                          responses):
        self.lines.append("EHLO " + hostname)
        session.host_name = hostname
        return responses

    async def handle_HELO(self, server, session, envelope, hostname):
        self.lines.append("HELO " + hostname)
        session.host_name = hostname
        return "250 backend"

    async def handle_MAIL(self, server, session, envelope, address, options):
        self.lines.append("MAIL " + address + "".join(" " + o for o in options))
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        self.lines.append("RCPT " + address)
        if address.startswith("nobody@"):
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.messages.append(envelope.content)
        return "250 queued"


class XclientSMTP(aiosmtpd_smtp.SMTP):
    async def smtp_XCLIENT(self, arg):
        self.event_handler.lines.append("XCLIENT " + arg)
        await self.push("220 2.0.0 ok")


class Controller(aiosmtpd_controller.Controller):
    def factory(self):
        return XclientSMTP(self.handler, auth_require_tls=False,
                           authenticator=self.check, hostname="backend")

    def check(self, server, session, envelope, mechanism, auth_data):
        self.handler.auth.append((mechanism, auth_data.login,
                                  auth_data.password))
        return aiosmtpd_smtp.AuthResult(success=True)


@pytest.fixture
def backend():
    rec = Recorder()
    ctl = Controller(rec, hostname="127.0.0.1", port=free_port())
    ctl.start()
    rec.port = ctl.port
    yield rec
    ctl.stop()


@pytest.fixture
def mail(prefix):
    started = []

    def start(answer, server="", extra=""):
        auth = AuthServer(answer)
        port = free_port()
        srv = start_mail(prefix, auth.port,
                         f"server {{ listen 127.0.0.1:{port}; protocol smtp; "
                         f"{server} }}\n", extra, [port])
        started.append((srv, auth))
        return port, srv, auth

    yield start
    for srv, auth in started:
        srv.kill()
        auth.stop()


def test_replies_before_the_login(mail):
    port, srv, auth = mail(lambda h: None, "smtp_capabilities PIPELINING;")

    c = Client(port)
    assert c.line() == b"220 mx.test ESMTP ready\r\n"
    c.send(b"EHLO client.example\r\n")
    assert c.until(b"250 AUTH PLAIN LOGIN\r\n") == (
        b"250-mx.test\r\n250-PIPELINING\r\n250 AUTH PLAIN LOGIN\r\n")
    c.send(b"HELO x\r\nNOOP\r\nRSET\r\n")
    assert c.line() == b"250 mx.test\r\n"
    assert c.line() == b"250 2.0.0 OK\r\n"
    assert c.line() == b"250 2.0.0 OK\r\n"
    c.send(b"MAIL FROM:<a@b>\r\nDATA\r\nEHLO\r\nEHLO a\x01b\r\n")
    assert c.line() == b"530 5.7.1 Authentication required\r\n"
    assert c.line() == b"500 5.5.1 Invalid command\r\n"
    assert c.line() == b"501 5.5.4 Invalid argument\r\n"
    assert c.line() == b"501 5.5.4 Invalid argument\r\n"
    c.send(b"AUTH\r\nAUTH EXTERNAL\r\nVRFY x\r\n")
    assert c.line() == b"501 5.5.4 Invalid argument\r\n"
    assert c.line() == b"500 5.5.1 Invalid command\r\n"
    assert c.line() == b"500 5.5.1 Invalid command\r\n"
    c.send(b"NOOP 1 2 3 4 5 6 7 8 9 10 11 12\r\nQUIT\r\n")
    assert c.line() == b"500 5.5.1 Invalid command\r\n"
    assert c.line() == b"221 2.0.0 Bye\r\n"
    assert c.rest() == b""
    assert auth.requests == []
    srv.wait_log(b'client was rejected: "MAIL FROM:<a@b>_')


@pytest.mark.parametrize("held", [False, True], ids=["", "held-connect"])
def test_auth_plain_through_aiosmtpd(mail, backend, held):
    port, srv, auth = mail(lambda h: backend_answer(backend.port),
                           "proxy_smtp_auth on;")

    s = smtplib.SMTP("127.0.0.1", port, local_hostname="client.example",
                     timeout=10)
    s.ehlo()
    # held: aiosmtpd's greeting waits in the socket before the worker
    # sees its connect end, and EHLO must go out all the same
    with (HeldConnects(srv.workers()[0]) if held
          else contextlib.nullcontext()):
        assert s.login("alice", "wonder land")[0] == 235
    s.sendmail("alice@example.org", ["bob@example.org"],
               b"Subject: hi\r\n\r\nhello\r\n")
    s.quit()

    # EHLO with the proxy's name, XCLIENT without LOGIN (the backend
    # gets the login itself), the client's EHLO, then AUTH PLAIN
    assert backend.lines[:3] == [
        "EHLO mx.test",
        "XCLIENT ADDR=127.0.0.1 NAME=[UNAVAILABLE]",
        "EHLO client.example"]
    assert backend.auth == [("PLAIN", b"alice", b"wonder land")]
    assert backend.messages and b"hello" in backend.messages[0]
    _, headers = auth.headers()
    assert (b"Client-Host", b"[UNAVAILABLE]") in headers
    assert (b"Auth-Protocol", b"smtp") in headers


def test_envelope_without_authentication(mail, backend):
    port, srv, auth = mail(lambda h: backend_answer(backend.port),
                           "smtp_auth none; xclient off;")

    c = Client(port)
    c.line()
    c.send(b"EHLO client.example\r\n")
    c.until(b"250 mx.test\r\n")
    c.send(b"RCPT TO:<bob@b>\r\nMAIL FROM:<a@b> SIZE=10\r\n"
           b"MAIL FROM:<x@y>\r\nRSET\r\nMAIL FROM:<a@b> SIZE=10\r\n"
           b"RCPT TO:<nobody@b>\r\n")
    assert c.line() == b"503 5.5.1 Bad sequence of commands\r\n"
    assert c.line() == b"250 2.0.0 OK\r\n"
    assert c.line() == b"503 5.5.1 Bad sequence of commands\r\n"
    assert c.line() == b"250 2.0.0 OK\r\n"
    assert c.line() == b"250 2.0.0 OK\r\n"
    # the backend's own reply to RCPT, even a refusal
    assert c.line() == b"550 5.1.1 no such user\r\n"
    c.send(b"QUIT\r\n")
    assert c.line().startswith(b"221")
    c.close()

    assert backend.lines == ["EHLO mx.test", "MAIL a@b SIZE=10",
                             "RCPT nobody@b"]
    _, headers = auth.headers()
    assert (b"Auth-Method", b"none") in headers
    assert (b"Auth-SMTP-Helo", b"client.example") in headers
    assert (b"Auth-SMTP-From", b"MAIL FROM:<a@b> SIZE=10") in headers
    assert (b"Auth-SMTP-To", b"RCPT TO:<nobody@b>") in headers
    srv.wait_log(b"proxied session done")


@pytest.mark.parametrize("answer,reply", [
    (b"Auth-Status: Temporary failure\r\nAuth-Error-Code: 451 4.3.0\r\n\r\n",
     b"451 4.3.0 Temporary failure\r\n"),
    (b"Auth-Status: Bad password\r\n\r\n",
     b"535 5.7.0 Bad password\r\n"),
])
def test_refused_logins(mail, answer, reply):
    port, srv, auth = mail(lambda h: answer)
    c = Client(port)
    c.line()
    c.send(b"AUTH PLAIN " + base64.b64encode(b"\0joe\0pw") + b"\r\n")
    assert c.line() == reply
    assert c.rest() == b""


def test_greeting_delay_refuses_early_talkers(mail):
    port, srv, auth = mail(lambda h: None, "smtp_greeting_delay 1s;")

    c = Client(port)
    c.send(b"EHLO early\r\n")
    assert c.line() == (b"503 5.5.0 Improper use of SMTP command "
                        b"pipelining\r\n")
    assert c.rest() == b""
    srv.wait_log(b'client was rejected before greeting: "EHLO early__"')

    c = Client(port)
    t = time.monotonic()
    assert c.line() == b"220 mx.test ESMTP ready\r\n"
    assert time.monotonic() - t >= 0.9
    c.close()


def test_backend_reply_in_pieces(mail):
    # "250-" alone, then the rest of a multi-line reply later: the
    # proxy waits for its last line
    def script(conn, b):
        conn.sendall(b"220 raw\r\n")
        b.line(conn)
        conn.sendall(b"250-\r\n")
        time.sleep(0.3)
        conn.sendall(b"250-SIZE 10\r\n25")
        time.sleep(0.3)
        conn.sendall(b"0 HELP\r\n")
        b.line(conn)
        conn.sendall(b"221 bye\r\n")
        time.sleep(0.5)
    raw = RawBackend(script)
    try:
        port, srv, auth = mail(lambda h: backend_answer(raw.port),
                               "xclient off;")
        c = Client(port)
        c.line()
        c.send(b"HELO c\r\nAUTH PLAIN " + base64.b64encode(b"\0joe\0pw")
               + b"\r\n")
        assert c.line() == b"250 mx.test\r\n"
        assert c.line() == b"235 2.0.0 OK\r\n"
        c.send(b"QUIT\r\n")
        assert c.line() == b"221 bye\r\n"
        assert raw.got[0] == b"HELO mx.test\r\n"
    finally:
        raw.stop()


def dns_for(ptr, addr):
    """A name server giving ptr (None: NXDOMAIN, "": silence) for any
    reverse lookup and addr for the forward one."""
    from dnspeers import a, labels, parse_query, response

    def handler(msg, tcp):
        ident, qname, name, qtype = parse_query(msg)
        if qtype == 12:
            if ptr == "":
                return []
            if ptr is None:
                return [response(ident, qname, qtype, [], flags=0x8183)]
            return [response(ident, qname, qtype, [(12, labels(ptr), 300)])]
        if qtype == 1 and addr:
            return [response(ident, qname, qtype, [a(addr)])]
        return [response(ident, qname, qtype, [])]
    return handler


@pytest.mark.parametrize("ptr,addr,host", [
    ("client.test", "127.0.0.1", b"client.test"),
    # the name does not lead back to the address
    ("other.test", "10.0.0.1", b"[UNAVAILABLE]"),
    # not a host name
    ("bad_name.test", "127.0.0.1", b"[TEMPUNAVAIL]"),
    (None, None, b"[UNAVAILABLE]"),
    # no answer within resolver_timeout
    ("", None, b"[TEMPUNAVAIL]"),
])
def test_client_host_lookups(mail, backend, ptr, addr, host):
    from dnspeers import FakeDns
    dns = FakeDns(dns_for(ptr, addr))
    try:
        port, srv, auth = mail(lambda h: backend_answer(backend.port),
                               f"resolver 127.0.0.1:{dns.port}; "
                               "resolver_timeout 500ms;")
        c = Client(port)
        assert c.line() == b"220 mx.test ESMTP ready\r\n"
        c.send(b"AUTH PLAIN " + base64.b64encode(b"\0joe\0pw") + b"\r\n")
        assert c.line() == b"235 2.0.0 OK\r\n"
        c.close()
        _, headers = auth.headers()
        assert (b"Client-Host", host) in headers
        assert backend.lines[1] == "XCLIENT ADDR=127.0.0.1 LOGIN=joe NAME=" \
            + host.decode()
    finally:
        dns.stop()


def test_ipv6_client_in_xclient(prefix, backend):
    import socket
    auth = AuthServer(lambda h: backend_answer(backend.port))
    port = free_port()
    srv = start_mail(prefix, auth.port,
                     f"server {{ listen [::1]:{port}; protocol smtp; }}\n")
    try:
        s = socket.create_connection(("::1", port), 10)
        s.settimeout(10)
        assert s.recv(100).startswith(b"220 ")
        s.sendall(b"EHLO v6\r\nAUTH PLAIN "
                  + base64.b64encode(b"\0joe\0pw") + b"\r\n")
        data = b""
        while b"235 2.0.0 OK\r\n" not in data:
            got = s.recv(4096)
            assert got, data
            data += got
        s.close()
        assert "XCLIENT ADDR=IPV6:::1 LOGIN=joe NAME=[UNAVAILABLE]" \
            in backend.lines
    finally:
        srv.kill()
        auth.stop()
