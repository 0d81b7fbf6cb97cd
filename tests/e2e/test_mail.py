"""The mail proxy end to end: the mail block's configuration, POP3 and
IMAP logins through the HTTP authentication service to Debian's dovecot,
the replies the proxy gives itself, refused logins, bad client input
and backends that misbehave."""
import base64
import imaplib
import poplib
import socket
import time

import pytest

from conftest import run_velno
from mailpeers import (AuthServer, Client, Dovecot, HeldConnects, RawBackend,
                       backend_answer, dovecot_usable, mail_conf, start_mail)
from server import free_port, wait_for


# ---------------------------------------------------------------- -t

def conf_test(prefix, text):
    (prefix / "conf" / "velno.conf").write_text(text)
    r = run_velno("-t", "-p", str(prefix))
    return r.returncode, r.stderr.decode()


def block(servers, extra=""):
    return ("events { }\nmail {\n    auth_http 127.0.0.1:9/auth;\n"
            + extra + servers + "}\n")


@pytest.mark.parametrize("servers,extra,message", [
    # the protocol comes from the port or the directive
    ("server { listen 127.0.0.1:8025; }", "",
     "unknown mail protocol for server in"),
    ("server { protocol imap; }", "",
     'no "listen" is defined for server in'),
    ("server { listen 127.0.0.1:8110; protocol pop4; }", "",
     'unknown protocol "pop4"'),
    ("server { listen 127.0.0.1:8110; protocol pop3; }"
     "server { listen 127.0.0.1:8110; protocol imap; }", "",
     'duplicate "127.0.0.1:8110" address and port pair'),
    ("server { listen 8110 bind; listen 127.0.0.1:8110 bind; "
     "protocol pop3; }", "",
     '"listen 127.0.0.1:8110" cannot have its own socket beside '
     "the wildcard 0.0.0.0:8110 on this platform"),
    ("server { listen 127.0.0.1:8110 backlog=0; protocol pop3; }", "",
     'invalid backlog "backlog=0"'),
    ("server { listen 127.0.0.1:8110 so_keepalive=1:2:3; protocol pop3; }",
     "", 'the "so_keepalive" parameter accepts only "on" or "off"'),
    ("server { listen 127.0.0.1:8110 fastopen=1; protocol pop3; }", "",
     'invalid parameter "fastopen=1"'),
    ("server { listen 127.0.0.1:8993 ssl; protocol imap; }", "",
     'no "ssl_certificate" is defined for the "listen ... ssl" directive '
     "in"),
    ("server { listen 127.0.0.1:8110; protocol pop3; starttls on; }", "",
     'no "ssl_certificate" is defined for the "starttls" directive in'),
    ("server { listen 127.0.0.1:8110; protocol pop3; }",
     "    ssl_session_cache shared:S:4k;\n",
     'session cache "shared:S:4k" is too small'),
    ("server { listen 127.0.0.1:8110; protocol pop3; }",
     "    resolver 127.0.0.1; resolver 127.0.0.2;\n", "is duplicate"),
])
def test_configuration_errors(prefix, servers, extra, message):
    rc, err = conf_test(prefix, block(servers, extra))
    assert rc != 0
    assert message in err


def test_configuration_accepted(prefix):
    # the port picks the protocol, a protocol directive wins in either
    # order, servers share a wildcard socket, multipath only logs
    rc, err = conf_test(prefix, block(
        "server { listen 127.0.0.1:110; }\n"
        "server { listen 127.0.0.1:993; listen 127.0.0.1:8993; }\n"
        "server { listen 127.0.0.1:8587; listen [::1]:8587; "
        "protocol smtp; }\n"
        "server { protocol smtp; listen 127.0.0.1:8111 multipath; }\n"
        "server { listen 8112; protocol imap; }\n"
        "server { listen 127.0.0.1:8112; protocol pop3; }\n",
        "    timeout 5s; max_errors 3; server_name mx;\n"
        "    pop3_auth plain apop cram-md5;\n"
        "    imap_capabilities IMAP4rev1; imap_auth login plain;\n"
        "    smtp_auth none plain; smtp_capabilities PIPELINING;\n"
        "    proxy on; proxy_buffer 8k; xclient off;\n"
        "    set_real_ip_from 10.0.0.0/8;\n"))
    assert rc == 0, err
    assert "multipath is not supported on this platform, ignored" in err

    rc, err = conf_test(prefix, "events { }\nmail { server { "
                        "listen 127.0.0.1:8110; protocol pop3; } }\n")
    assert rc != 0
    assert 'no "auth_http" is defined for server in' in err

    rc, err = conf_test(prefix, "events { }\nmail { }\nmail { }\n")
    assert rc != 0 and "is duplicate" in err


# ---------------------------------------------------------------- peers

@pytest.fixture(scope="module")
def dovecot(tmp_path_factory):
    why = dovecot_usable()
    if why:
        pytest.skip(why)
    d = Dovecot(tmp_path_factory.mktemp("dovecot"))
    yield d
    d.stop()


@pytest.fixture
def auth():
    made = []

    def make(answer):
        a = AuthServer(answer)
        made.append(a)
        return a

    yield make
    for a in made:
        a.stop()


@pytest.fixture
def mail(prefix):
    started = []

    def start(auth_port, servers, extra=""):
        ports = [int(p) for p in
                 __import__("re").findall(r"listen 127\.0\.0\.1:(\d+)",
                                          servers)]
        srv = start_mail(prefix, auth_port, servers, extra, ports)
        started.append(srv)
        return srv

    yield start
    for s in started:
        s.kill()


def pop3_server(port, extra=""):
    return f"server {{ listen 127.0.0.1:{port}; protocol pop3; {extra} }}\n"


def imap_server(port, extra=""):
    return f"server {{ listen 127.0.0.1:{port}; protocol imap; {extra} }}\n"


# ---------------------------------------------------------------- POP3

@pytest.mark.each_method
def test_pop3_login_through_dovecot(dovecot, auth, mail):
    a = auth(lambda h: backend_answer(dovecot.pop3))
    port = free_port()
    srv = mail(a.port, pop3_server(port))

    c = Client(port)
    assert c.line() == b"+OK POP3 ready\r\n"
    c.send(b"CAPA\r\n")
    assert c.until(b".\r\n") == (b"+OK Capability list follows\r\n"
                                 b"TOP\r\nUSER\r\nUIDL\r\n"
                                 b"SASL PLAIN LOGIN\r\n.\r\n")
    # two commands in one packet: two replies, in order
    c.send(b"NOOP\r\nUSER alice\r\n")
    assert c.line() == b"+OK\r\n"
    assert c.line() == b"+OK\r\n"
    c.send(b"PASS wonder land\r\n")
    # the backend's own reply to PASS
    assert c.line().startswith(b"+OK Logged in")
    c.send(b"STAT\r\n")
    assert c.line() == b"+OK 0 0\r\n"
    c.send(b"QUIT\r\n")
    assert c.line().startswith(b"+OK")
    c.close()

    first, headers = a.headers()
    assert first == b"GET /auth HTTP/1.0"
    assert headers == [(b"Host", b"127.0.0.1"), (b"Auth-Method", b"plain"),
                       (b"Auth-User", b"alice"),
                       (b"Auth-Pass", b"wonder%20land"),
                       (b"Auth-Protocol", b"pop3"),
                       (b"Auth-Login-Attempt", b"1"),
                       (b"Client-IP", b"127.0.0.1")]
    srv.wait_log(b"proxied session done")
    log = srv.log_text()
    assert (b'client logged in, client: 127.0.0.1, server: 127.0.0.1:%d, '
            b'login: "alice", upstream: 127.0.0.1:%d'
            % (port, dovecot.pop3)) in log


@pytest.mark.each_method
def test_pop3_sasl_and_apop(dovecot, auth, mail):
    # apop makes the greeting carry a challenge and the CAPA's SASL
    # line lose nothing; the APOP digest goes with Auth-Salt, and the
    # answer must then bring the password
    def answer(h):
        if h["Auth-Method"] == b"apop":
            return backend_answer(dovecot.pop3, extra=b"Auth-Pass: "
                                  b"wonder land\r\n")
        return backend_answer(dovecot.pop3)
    a = auth(answer)
    port = free_port()
    mail(a.port, pop3_server(port, "pop3_auth plain apop;"))

    c = Client(port)
    greeting = c.line()
    assert greeting.startswith(b"+OK POP3 ready <")
    assert greeting.endswith(b"@mx.test>\r\n")
    c.send(b"AUTH\r\n")
    assert c.until(b".\r\n") == (b"+OK methods supported:\r\nPLAIN\r\n"
                                 b"LOGIN\r\n.\r\n")
    c.send(b"APOP alice 0123456789abcdef0123456789abcdef\r\n")
    assert c.line().startswith(b"+OK Logged in")
    c.close()
    _, headers = a.headers()
    assert (b"Auth-Salt", greeting[len(b"+OK POP3 ready "):-2]) in headers
    assert (b"Auth-Method", b"apop") in headers

    c = Client(port)
    c.line()
    c.send(b"AUTH PLAIN\r\n")
    assert c.line() == b"+ \r\n"
    c.send(base64.b64encode(b"\0alice\0wonder land") + b"\r\n")
    assert c.line().startswith(b"+OK Logged in")
    c.close()

    c = Client(port)
    c.line()
    c.send(b"AUTH LOGIN\r\n")
    assert c.line() == b"+ VXNlcm5hbWU6\r\n"
    c.send(base64.b64encode(b"alice") + b"\r\n")
    assert c.line() == b"+ UGFzc3dvcmQ6\r\n"
    c.send(b"*\r\n")
    assert c.line() == b"-ERR invalid command\r\n"
    c.close()


@pytest.mark.each_method
def test_poplib_client(dovecot, auth, mail):
    a = auth(lambda h: backend_answer(dovecot.pop3))
    port = free_port()
    mail(a.port, pop3_server(port))
    p = poplib.POP3("127.0.0.1", port, timeout=10)
    p.user("alice")
    assert p.pass_("wonder land").startswith(b"+OK")
    assert p.stat() == (0, 0)
    p.quit()


# ---------------------------------------------------------------- IMAP

@pytest.mark.each_method
def test_imap_login_with_literals(dovecot, auth, mail):
    a = auth(lambda h: backend_answer(dovecot.imap))
    port = free_port()
    srv = mail(a.port, imap_server(port))

    c = Client(port)
    assert c.line() == b"* OK IMAP4 ready\r\n"
    c.send(b"t1 CAPABILITY\r\n")
    assert c.line() == b"* CAPABILITY IMAP4 IMAP4rev1 UIDPLUS AUTH=PLAIN\r\n"
    assert c.line() == b"t1 OK completed\r\n"
    c.send(b"\r\n")
    assert c.line() == b"* BAD invalid command\r\n"
    c.send(b"a1 LOGIN {5}\r\n")
    assert c.line() == b"+ OK\r\n"
    c.send(b"alice {11}\r\n")
    assert c.line() == b"+ OK\r\n"
    c.send(b"wonder land\r\n")
    # the backend's tagged reply, under the client's tag
    ok = c.line()
    assert ok.startswith(b"a1 OK [CAPABILITY IMAP4rev1"), ok
    assert ok.endswith(b"Logged in\r\n")
    c.send(b"a2 SELECT INBOX\r\n")
    line = c.line()
    while line.startswith(b"* "):
        line = c.line()
    assert line.startswith(b"a2 OK"), line
    c.close()
    srv.wait_log(b"client logged in")

    m = imaplib.IMAP4("127.0.0.1", port, timeout=10)
    assert m.login("alice", "wonder land")[0] == "OK"
    assert m.select()[0] == "OK"
    m.logout()


@pytest.mark.each_method
def test_imap_replies_of_its_own(auth, mail):
    a = auth(lambda h: None)
    port = free_port()
    mail(a.port, imap_server(port, "imap_auth plain login cram-md5;"))

    c = Client(port)
    c.line()
    c.send(b"a1 NOOP\r\na2 LOGIN \"\" x\r\na3 AUTHENTICATE EXTERNAL\r\n")
    assert c.line() == b"a1 OK completed\r\n"
    assert c.line() == b"a2 BAD invalid command\r\n"
    assert c.line() == b"a3 BAD invalid command\r\n"
    c.send(b"a4 AUTHENTICATE LOGIN\r\n")
    assert c.line() == b"+ VXNlcm5hbWU6\r\n"
    c.send(b"*\r\n")
    assert c.line() == b"BAD invalid command\r\n"
    c.send(b"a5 AUTHENTICATE CRAM-MD5\r\n")
    challenge = c.line()
    assert challenge.startswith(b"+ ")
    assert base64.b64decode(challenge[2:-2]).endswith(b"@mx.test>")
    c.send(base64.b64encode(b"alice " + b"0" * 31) + b"\r\n")
    assert c.line() == b"a5 BAD invalid command\r\n"
    c.send(b"a6 LOGOUT\r\n")
    assert c.line() == b"* BYE\r\n"
    assert c.line() == b"a6 OK completed\r\n"
    assert c.rest() == b""

    # an invalid line announcing a literal that would follow unasked
    c = Client(port)
    c.line()
    c.send(b"a1 FOO {5+}\r\nhello")
    assert c.line() == b"a1 BAD invalid command\r\n"
    assert c.rest() == b""


# ---------------------------------------------------------------- refusals

@pytest.mark.each_method
def test_refused_logins(auth, mail):
    answers = {
        b"pop3": b"HTTP/1.0 200 OK\r\nAuth-Status: Invalid login\r\n\r\n",
        b"imap": (b"Auth-Status: Invalid login or password\r\n"
                  b"Auth-Wait: 1\r\n\r\n"),
    }
    a = auth(lambda h: answers[h["Auth-Protocol"]])
    p3, im = free_port(), free_port()
    srv = mail(a.port, pop3_server(p3) + imap_server(im))

    c = Client(p3)
    c.line()
    c.send(b"USER joe\r\nPASS x\r\n")
    assert c.line() == b"+OK\r\n"
    assert c.line() == b"-ERR Invalid login\r\n"
    assert c.rest() == b""
    srv.wait_log(b'client login failed: "Invalid login"')

    # a delayed refusal keeps the session for another try
    c = Client(im)
    c.line()
    t = time.monotonic()
    c.send(b"x9 LOGIN joe pw\r\n")
    assert c.line() == b"x9 NO Invalid login or password\r\n"
    assert time.monotonic() - t >= 0.9
    c.send(b"y1 LOGIN joe pw2\r\n")
    assert c.line() == b"y1 NO Invalid login or password\r\n"
    c.close()
    _, headers = a.headers()
    assert (b"Auth-Login-Attempt", b"2") in headers


@pytest.mark.each_method
@pytest.mark.parametrize("answer,message", [
    (b"Auth-Status: OK\r\nAuth-Port: 110\r\n\r\n",
     b"did not send server or port"),
    (b"Auth-Status: OK\r\nAuth-Server: mail.example\r\nAuth-Port: 110\r\n\r\n",
     b'sent invalid server address:"mail.example"'),
    (b"Auth-Server: 127.0.0.1\r\nAuth-Port: 0\r\n\r\n",
     b'sent invalid server port:"0"'),
    (b"Auth-Server: 127.0.0.1\r\nAuth-Port: 70000\r\n\r\n",
     b'sent invalid server port:"70000"'),
    (b"Auth-Server: 127.0.0.1\r\nAuth-Port: abc\r\n\r\n",
     b'sent invalid server port:"abc"'),
    (b"Auth-Server: 127.0.0.1\r\nAuth-Port: 110\r\nAuth-Pass: a\x01b\r\n\r\n",
     b"sent invalid header in response"),
    (b"Auth-Server: 127.0.0.1\rAuth-Port: 110\r\n\r\n",
     b"sent invalid header in response"),
    (b"HTTP/1.0 200 OK\rAuth-Port: 110\r\n\r\n",
     b"sent invalid response"),
    (b"X-Pad: " + b"a" * 1100 + b"\r\n\r\n", None),
    (b"Auth-Status: OK\r\nAuth-Ser", None),
])
def test_bad_answers_give_the_internal_error(auth, mail, answer, message):
    a = auth(lambda h: answer)
    port = free_port()
    srv = mail(a.port, pop3_server(port))

    c = Client(port)
    c.line()
    c.send(b"USER joe\r\nPASS secret\r\n")
    c.line()
    assert c.line() == b"-ERR internal server error\r\n"
    assert c.rest() == b""
    if message:
        srv.wait_log(b"auth http server 127.0.0.1:%d " % a.port + message)


@pytest.mark.each_method
def test_wait_asks_again_and_huge_waits_are_clamped(auth, mail):
    answers = [b"Auth-Status: WAIT\r\n\r\n",
               b"Auth-Status: no\r\nAuth-Wait: 99999999999999999\r\n\r\n"]
    a = auth(lambda h: answers.pop(0) if answers else None)
    port = free_port()
    srv = mail(a.port, pop3_server(port))

    c = Client(port)
    c.line()
    c.send(b"USER joe\r\nPASS secret\r\n")
    c.line()
    wait_for(lambda: len(a.requests) == 2, what="the second request")
    # the refusal waits (for the longest the timers allow), the session
    # stays, and nothing wrapped into an immediate answer
    c.sock.settimeout(1)
    with pytest.raises(socket.timeout):
        c.line()
    assert srv.proc.poll() is None
    c.close()


@pytest.mark.each_method
def test_auth_service_silence(auth, mail):
    a = auth(lambda h: lambda conn: time.sleep(3))
    port = free_port()
    srv = mail(a.port, pop3_server(port), "    auth_http_timeout 300ms;\n")
    c = Client(port)
    c.line()
    c.send(b"USER joe\r\nPASS x\r\n")
    c.line()
    assert c.line() == b"-ERR internal server error\r\n"
    srv.wait_log(b"auth http server 127.0.0.1:%d timed out" % a.port)


# ---------------------------------------------------------------- clients

@pytest.mark.each_method
def test_bad_client_input(auth, mail):
    a = auth(lambda h: b"Auth-Status: no\r\n\r\n")
    port = free_port()
    srv = mail(a.port, pop3_server(port), "    max_errors 3;\n")

    # a line past the 128-byte buffer: one reply, no error counted, gone
    c = Client(port)
    c.line()
    c.send(b"USER " + b"x" * 200 + b"\r\n")
    assert c.line() == b"-ERR invalid command\r\n"
    assert c.rest() == b""
    srv.wait_log(b"client sent too long command")

    # the third invalid command still gets its reply, then the end
    c = Client(port)
    c.line()
    c.send(b"XXXX\r\nSTAT\r\nNOOP\r\nRETR 1\r\n")
    assert c.line() == b"-ERR invalid command\r\n"
    assert c.line() == b"-ERR invalid command\r\n"
    assert c.line() == b"+OK\r\n"
    assert c.line() == b"-ERR invalid command\r\n"
    assert c.rest() == b""
    srv.wait_log(b"client sent too many invalid commands")

    # credentials with control bytes never reach the authentication
    # service; PASS without USER, and a second USER, are invalid
    c = Client(port)
    c.line()
    c.send(b"USER jo\x00e\r\nPASS x\r\nUSER a\r\nUSER b\r\n")
    assert c.line() == b"-ERR invalid command\r\n"
    assert c.line() == b"-ERR invalid command\r\n"
    assert c.line() == b"+OK\r\n"
    assert c.line() == b"-ERR invalid command\r\n"
    c.close()

    c = Client(port)
    c.line()
    c.send(b"AUTH PLAIN " + base64.b64encode(b"\0joe\0x\r\nDELE 1") + b"\r\n")
    assert c.line() == b"-ERR invalid command\r\n"
    c.send(b"QUIT\r\n")
    assert c.line() == b"+OK\r\n"
    assert c.rest() == b""
    assert a.requests == []

    # STLS without starttls, the timeout before login
    c = Client(port)
    c.line()
    c.send(b"STLS\r\n")
    assert c.line() == b"-ERR invalid command\r\n"
    c.close()


@pytest.mark.each_method
def test_client_timeout(auth, mail):
    a = auth(lambda h: None)
    port = free_port()
    srv = mail(a.port, pop3_server(port), "    timeout 300ms;\n")
    c = Client(port)
    c.line()
    assert c.rest() == b""
    srv.wait_log(b"client timed out")


# ---------------------------------------------------------------- backends

def greet_then(greeting, *replies):
    def script(conn, b):
        conn.sendall(greeting)
        for r in replies:
            b.line(conn)
            conn.sendall(r)
        time.sleep(1)
    return script


@pytest.mark.each_method
@pytest.mark.parametrize("script,reply,message", [
    # a wrong greeting, with and without passing the message on
    (greet_then(b"-ERR go away\r\n"), b"-ERR internal server error\r\n",
     b'upstream sent invalid response: "-ERR go away"'),
    (greet_then(b"+OK\r\n", b"+OK\r\n", b"-ERR [AUTH] bad password\r\n"),
     b"-ERR [AUTH] bad password\r\n", None),
    (greet_then(b"+O"), b"-ERR internal server error\r\n",
     b"upstream timed out"),
    (greet_then(b"+OK " + b"x" * 5000), b"-ERR internal server error\r\n",
     b"upstream sent too long response line"),
    # a close during the login
    (lambda conn, b: (conn.sendall(b"+OK\r\n"), b.line(conn)),
     b"-ERR internal server error\r\n", None),
])
def test_pop3_backend_faults(auth, mail, script, reply, message):
    b = RawBackend(script)
    a = auth(lambda h: backend_answer(b.port))
    port = free_port()
    pass_on = "proxy_pass_error_message on;" if reply.startswith(
        b"-ERR [AUTH]") else ""
    srv = mail(a.port, pop3_server(port, pass_on), "    timeout 500ms;\n")
    try:
        c = Client(port)
        c.line()
        c.send(b"USER joe\r\nPASS x\r\n")
        c.line()
        assert c.line() == reply
        assert c.rest() == b""
        if message:
            srv.wait_log(message)
    finally:
        b.stop()


@pytest.mark.each_method
def test_relay_ends_with_a_reset_backend(auth, mail):
    def script(conn, b):
        conn.sendall(b"+OK\r\n")
        b.line(conn)
        conn.sendall(b"+OK\r\n")
        b.line(conn)
        conn.sendall(b"+OK in\r\n")
        b.line(conn)
        conn.sendall(b"+OK 1 2\r\n")
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                        b"\x01\x00\x00\x00\x00\x00\x00\x00")
    b = RawBackend(script)
    a = auth(lambda h: backend_answer(b.port))
    port = free_port()
    srv = mail(a.port, pop3_server(port))
    try:
        c = Client(port)
        c.line()
        c.send(b"USER joe\r\nPASS x\r\n")
        assert c.line() == b"+OK\r\n"
        assert c.line() == b"+OK in\r\n"
        c.send(b"STAT\r\n")
        # the reset may overtake the last reply; either way the
        # session ends
        assert c.rest() in (b"+OK 1 2\r\n", b"")
        assert b.got[:2] == [b"USER joe\r\n", b"PASS x\r\n"]
        srv.wait_log(b"client logged in")
    finally:
        b.stop()


@pytest.mark.each_method
@pytest.mark.parametrize("server,extra,dialogue,login,reply", [
    (pop3_server, "",
     [b"+OK\r\n", b"USER joe\r\n", b"+OK\r\n", b"PASS x\r\n", b"+OK in\r\n"],
     b"USER joe\r\nPASS x\r\n", b"+OK\r\n+OK in\r\n"),
    # the greeting waits while the PROXY header goes out first
    (pop3_server, "proxy_protocol on;",
     [b"+OK\r\n", b"USER joe\r\n", b"+OK\r\n", b"PASS x\r\n", b"+OK in\r\n"],
     b"USER joe\r\nPASS x\r\n", b"+OK\r\n+OK in\r\n"),
    (imap_server, "",
     [b"* OK\r\n", b"a1 LOGIN {3}\r\n", b"+ go\r\n", b"joe {1}\r\n",
      b"+ go\r\n", b"x\r\n", b"a1 OK in\r\n"],
     b"a1 LOGIN joe x\r\n", b"a1 OK in\r\n"),
], ids=["pop3", "pop3-proxy-protocol", "imap"])
def test_greeting_before_the_connect_is_seen(auth, mail, server, extra,
                                             dialogue, login, reply):
    """A backend that greets the moment it accepts, while the worker is
    held in its connect(): the greeting and the end of the connect are
    seen together, and the first login line must go out all the same,
    also when the socket is not yet known to be writable."""
    def script(conn, b):
        conn.sendall(dialogue[0])
        for i in range(1, len(dialogue), 2):
            if b.line(conn).startswith(b"PROXY "):
                b.line(conn)
            conn.sendall(dialogue[i + 1])
        time.sleep(1)
    b = RawBackend(script)
    a = auth(lambda h: backend_answer(b.port))
    port = free_port()
    srv = mail(a.port, server(port, extra))
    try:
        c = Client(port)
        c.line()
        with HeldConnects(srv.workers()[0]):
            c.send(login)
            got = b""
            while len(got) < len(reply):
                line = c.line()
                assert line, got
                got += line
        assert got == reply
        sent = b.got
        if extra:
            assert sent[0].startswith(b"PROXY TCP4 127.0.0.1 127.0.0.1 ")
            sent = sent[1:]
        assert sent == dialogue[1::2]
        srv.wait_log(b"client logged in")
    finally:
        b.stop()


@pytest.mark.each_method
def test_proxy_timeout_ends_an_idle_session(auth, mail):
    def script(conn, b):
        conn.sendall(b"+OK\r\n")
        for reply in (b"+OK\r\n", b"+OK in\r\n"):
            b.line(conn)
            conn.sendall(reply)
        b.line(conn)
    b = RawBackend(script)
    a = auth(lambda h: backend_answer(b.port))
    port = free_port()
    srv = mail(a.port, pop3_server(port), "    proxy_timeout 500ms;\n")
    try:
        c = Client(port)
        c.line()
        c.send(b"USER joe\r\nPASS x\r\n")
        assert c.line() == b"+OK\r\n"
        assert c.line() == b"+OK in\r\n"
        t = time.monotonic()
        assert c.rest() == b""
        assert time.monotonic() - t >= 0.4
        srv.wait_log(b"client timed out (10060: Connection timed out) "
                     b"while proxying")
    finally:
        b.stop()


@pytest.mark.each_method
def test_wildcard_socket_serves_each_address_its_server(auth, mail):
    # one socket on the wildcard; the local address picks the server
    a = auth(lambda h: None)
    port = free_port()
    mail(a.port, f"server {{ listen {port}; protocol pop3; }}\n"
                 f"server {{ listen 127.0.0.1:{port}; protocol imap; }}\n")
    wait_for(lambda: socket.create_connection(("127.0.0.2", port), 2),
             what="the wildcard listener")
    for host, greeting in (("127.0.0.1", b"* OK IMAP4 ready\r\n"),
                           ("127.0.0.2", b"+OK POP3 ready\r\n")):
        with socket.create_connection((host, port), 5) as s:
            s.settimeout(5)
            assert s.recv(100) == greeting
