"""Stream return, set and pass, and ssl_preread end to end: texts with
variables, the empty text, a client that never reads; set order; pass to
an HTTP listener (by address, wildcard and variable), to itself (the
cycle limit), with preread data and to nobody; ClientHellos of Python's
ssl read for their name, ALPN and version, routing a real TLS handshake
to the server's group and reaching it byte for byte."""
import os
import socket
import ssl
import subprocess
import threading
import time

import pytest

from server import free_port, wait_for
from tls_pki import make_pki


def stream_conf(streams, http=""):
    return ("error_log logs/error.log info;\nworker_processes 1;\n"
            "events { }\n" + (f"http {{ access_log off; {http} }}\n"
                              if http else "")
            + "stream {\n" + streams + "}\n")


def ask(port, send=b"", host="127.0.0.1", timeout=10.0, shut=False):
    """One connection: sends send, then reads until the server closes."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        if send:
            s.sendall(send)
        if shut:
            s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return data
            if not chunk:
                return data
            data += chunk


def hello(server_name=None, alpn=None):
    """The ClientHello Python's ssl sends for these choices."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols(alpn)
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out, server_hostname=server_name)
    with pytest.raises(ssl.SSLWantReadError):
        obj.do_handshake()
    return out.read()


@pytest.mark.each_method
def test_return_and_set(server):
    port, empty = free_port(), free_port()
    server.start(stream_conf(
        f"server {{ listen 127.0.0.1:{port};\n"
        "  set $a first; set $b \"$a-$remote_addr\"; set $a second;\n"
        '  return "a=$a b=$b port=$server_port\\n";\n}\n'
        f"server {{ listen 127.0.0.1:{empty}; set $e \"\"; return $e; }}\n"))

    # sets run in order, each seeing the ones before it
    assert ask(port) == \
        f"a=second b=first-127.0.0.1 port={port}\n".encode()

    # an empty text closes at once, without waiting for the client
    start = time.monotonic()
    assert ask(empty, timeout=20) == b""
    assert time.monotonic() - start < 5


def test_return_to_a_client_that_never_reads(server):
    port = free_port()
    # 4 MB, built from variables: a parameter is at most 4 KB
    server.start(stream_conf(
        f"server {{ listen 127.0.0.1:{port}; set $a {'x' * 4000};\n"
        f"  set $b \"{'$a' * 1000}\"; return \"$b$b$b$b\"; }}\n"))
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(30)
        s.connect(("127.0.0.1", port))
        server.wait_log(b"connection timed out", timeout=30)
    assert b"while returning text" in server.log_text()


@pytest.mark.parametrize("conf,message", [
    ("return a; return b;", '"return" directive is duplicate'),
    ("pass 127.0.0.1:1; pass 127.0.0.1:2;", '"pass" directive is duplicate'),
    ("return a; pass 127.0.0.1:1;", '"pass" directive is duplicate'),
    ("pass localhost:80;", '"pass" directive has no addresses'),
    ("pass 127.0.0.1;", '"pass" directive has no port'),
    ("pass 127.0.0.1:99999;", 'invalid port in "127.0.0.1:99999" of the '
                              '"pass" directive'),
    ("set a b;", 'invalid variable name "a"'),
    ("set $remote_addr x;", 'the duplicate "remote_addr" variable'),
])
def test_configuration_errors(prefix, conf, message):
    from conftest import run_velno
    (prefix / "conf" / "velno.conf").write_text(
        "events { }\nstream { server { listen 127.0.0.1:9000; "
        + conf + " } }\n")
    r = run_velno("-t", "-p", str(prefix))
    assert r.returncode != 0
    assert message in r.stderr.decode(), r.stderr.decode()


@pytest.mark.each_method
def test_pass_to_http_listeners(server):
    http, wild, own, var, bad, none = (free_port() for _ in range(6))
    server.start(stream_conf(
        f"server {{ listen 127.0.0.1:{own}; pass 127.0.0.1:{http}; }}\n"
        # a wildcard socket takes an address of its port
        f"server {{ listen 127.0.0.1:{wild}; pass 127.0.0.7:{http}; }}\n"
        f"server {{ listen 127.0.0.1:{var}; set $to 127.0.0.1:{http}; "
        "pass $to; }\n"
        f"server {{ listen 127.0.0.1:{bad}; set $to 127.0.0.1; pass $to; }}\n"
        f"server {{ listen 127.0.0.1:{none}; pass 127.0.0.1:1; }}\n",
        http=f"server {{ listen {http}; "
             'return 200 "http side $server_port\\n"; }'))

    req = b"GET / HTTP/1.0\r\nHost: x\r\n\r\n"
    for port in (own, wild, var):
        got = ask(port, req)
        assert got.startswith(b"HTTP/1.1 200"), got
        assert got.endswith(f"http side {http}\n".encode())

    assert ask(bad, req) == b""
    server.wait_log(b'no port in pass "127.0.0.1"')
    assert ask(none, req) == b""
    server.wait_log(b'port not found for "127.0.0.1:1"')


def test_pass_cycle_and_preread_data(server):
    loop, pre = free_port(), free_port()
    server.start(stream_conf(
        f"server {{ listen 127.0.0.1:{loop}; pass 127.0.0.1:{loop}; }}\n"
        f"server {{ listen 127.0.0.1:{pre}; ssl_preread on; "
        f"pass 127.0.0.1:{loop}; }}\n"))

    assert ask(loop) == b""
    server.wait_log(b"stream pass cycle")
    # the connection went round ten times before the refusal
    assert server.log_text().count(b"stream pass cycle") == 1

    assert ask(pre, hello("a.example")) == b""
    server.wait_log(b"cannot pass connection with preread data")


@pytest.mark.each_method
def test_preread_variables_and_server_switch(server):
    port = free_port()
    text = ('"[$ssl_preread_server_name] [$ssl_preread_alpn_protocols] '
            '[$ssl_preread_protocol] $server_name\\n"')
    server.start(stream_conf(
        "ssl_preread on; preread_timeout 5s;\n"
        f"server {{ listen 127.0.0.1:{port}; server_name default.example; "
        f"return {text}; }}\n"
        f"server {{ listen 127.0.0.1:{port}; server_name b.example; "
        f"return {text}; }}\n"))

    # a mixed-case name picks b.example; the variable keeps the case
    assert ask(port, hello("B.Example", ["h2", "http/1.1"])) == \
        b"[B.Example] [h2,http/1.1] [TLSv1.3] b.example\n"

    # an invalid name keeps the default server but is shown
    assert ask(port, hello("a/b")) == \
        b"[a/b] [] [TLSv1.3] default.example\n"

    # byte by byte is read as whole
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i, b in enumerate(hello("b.example", ["x"])):
            s.sendall(bytes([b]))
            if i % 50 == 0:
                time.sleep(0.002)
        got = s.recv(4096)
    assert got == b"[b.example] [x] [TLSv1.3] b.example\n"

    # not TLS: the variables are not found, the session goes on
    assert ask(port, b"GET / HTTP/1.0\r\n\r\n") == \
        b"[] [] [] default.example\n"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("preread-pki"))


def s_server(pki, name, port):
    out = open(os.path.join(pki, f"s_server.{port}"), "w+b")
    proc = subprocess.Popen(
        ["stdbuf", "-oL", "openssl", "s_server", "-accept", str(port),
         "-cert", f"{pki}/{name}.crt", "-key", f"{pki}/{name}.key", "-rev",
         "-ign_eof"], stdin=subprocess.DEVNULL, stdout=out,
        stderr=subprocess.STDOUT)
    wait_for(lambda: b"ACCEPT" in open(out.name, "rb").read(),
             what="s_server")
    return proc, out


class Echo:
    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        conn, _ = self.sock.accept()
        conn.settimeout(10)
        with conn:
            while True:
                d = conn.recv(65536)
                if not d:
                    return
                conn.sendall(d)


def test_preread_routes_tls_to_the_named_group(server, pki):
    port, pa, pb = free_port(), free_port(), free_port()
    procs = [s_server(pki, "a", pa), s_server(pki, "b", pb)]
    echo = Echo()
    try:
        server.start(stream_conf(
            f"upstream a.test {{ server 127.0.0.1:{pa}; }}\n"
            f"upstream b.test {{ server 127.0.0.1:{pb}; }}\n"
            f"upstream echo {{ server 127.0.0.1:{echo.port}; }}\n"
            f"server {{ listen 127.0.0.1:{port}; ssl_preread on; "
            "proxy_pass $ssl_preread_server_name; }\n"))

        for name in ("a.test", "b.test"):
            ctx = ssl.create_default_context(cafile=f"{pki}/ca.crt")
            with socket.create_connection(("127.0.0.1", port),
                                          timeout=10) as raw:
                with ctx.wrap_socket(raw, server_hostname=name) as s:
                    # verified against the name: the chosen server's cert
                    cn = dict(x[0] for x in s.getpeercert()["subject"])
                    assert cn["commonName"] == name
                    s.sendall(b"hello\n")
                    assert s.recv(64) == b"olleh\n"

        # what was collected reaches the upstream unchanged
        h = hello("echo", ["h2"])
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(h)
            got = b""
            while len(got) < len(h):
                d = s.recv(65536)
                if not d:
                    break
                got += d
        assert got == h
    finally:
        for proc, out in procs:
            proc.kill()
            proc.wait(10)
            out.close()
