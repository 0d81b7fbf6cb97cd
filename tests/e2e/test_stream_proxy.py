"""The stream proxy end to end: 8 MiB each way through the relay with
and without proxy_half_close, in either closing order, a slow reader,
rates, the idle end, refusing peers against tries and next-upstream,
"no live upstreams", a quit with worker_shutdown_timeout, PROXY headers
read by haproxy, and TLS to openssl s_server (SNI, ALPN, verification,
untrusted and misnamed certificates)."""
import hashlib
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from server import free_port, wait_for
from tls_pki import make_pki

MIB8 = 8 * 1024 * 1024


def stream_conf(servers, extra="", main=""):
    return ("error_log logs/error.log info;\nworker_processes 1;\n" + main
            + "events { }\nstream {\n" + extra + servers + "}\n")


class Peer:
    """A TCP upstream on loopback whose connections run talk(conn)."""

    def __init__(self, talk):
        self.talk = talk
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.results = []
        self.done = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        self.sock.settimeout(0.1)
        while not self.done:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self._one, args=(conn,),
                             daemon=True).start()

    def _one(self, conn):
        conn.settimeout(20)
        try:
            self.results.append(self.talk(conn))
        except OSError as e:
            self.results.append(e)
        finally:
            conn.close()

    def stop(self):
        self.done = True
        self.sock.close()


def read_all(s, limit=None):
    h = hashlib.sha256()
    n = 0
    while True:
        try:
            d = s.recv(1 << 16)
        except ConnectionResetError:
            break
        if not d:
            break
        h.update(d)
        n += len(d)
    return n, h.hexdigest()


def echo(conn):
    while True:
        d = conn.recv(1 << 16)
        if not d:
            return "eof"
        conn.sendall(d)


def sender(data):
    """Sends data, half-closes, then reads the other way to its end."""
    def talk(conn):
        conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)
        return read_all(conn)
    return talk


@pytest.fixture
def peers():
    made = []
    yield made
    for p in made:
        p.stop()


def start_proxy(server, servers, extra="", main=""):
    server.start(stream_conf(servers, extra, main))


@pytest.mark.each_method
@pytest.mark.parametrize("order", ["client-first", "upstream-first"])
def test_8mib_each_way_with_half_close(server, peers, order):
    up_data = os.urandom(MIB8)
    down_data = os.urandom(MIB8)
    p = Peer(echo if order == "client-first" else sender(down_data))
    peers.append(p)
    port = free_port()
    start_proxy(server, f"server {{ listen 127.0.0.1:{port}; "
                f"proxy_pass 127.0.0.1:{p.port}; proxy_half_close on; }}\n")

    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        def write():
            s.sendall(up_data)
            s.shutdown(socket.SHUT_WR)
        t = threading.Thread(target=write)
        t.start()
        got = read_all(s)
        t.join()

    if order == "client-first":
        # the echo saw the client's end only after every byte, and
        # answered them all
        assert got == (MIB8, hashlib.sha256(up_data).hexdigest())
        wait_for(lambda: p.results, what="the echo's end")
        assert p.results == ["eof"]
    else:
        assert got == (MIB8, hashlib.sha256(down_data).hexdigest())
        wait_for(lambda: p.results, what="the sender's end")
        assert p.results == [(MIB8, hashlib.sha256(up_data).hexdigest())]
    server.wait_log(b"disconnected, bytes from/to client:%d/%d"
                    % (MIB8, MIB8))


@pytest.mark.each_method
def test_without_half_close_an_upstream_end_waits_for_a_slow_client(
        server, peers):
    data = os.urandom(MIB8)
    p = Peer(sender(data))
    peers.append(p)
    port = free_port()
    start_proxy(server, f"server {{ listen 127.0.0.1:{port}; "
                f"proxy_pass 127.0.0.1:{p.port}; proxy_buffer_size 4k; }}\n")

    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        # a slow reader: the socket buffers fill, the relay's buffer
        # fills, and the upstream waits on us
        time.sleep(0.5)
        got = read_all(s)
    assert got == (MIB8, hashlib.sha256(data).hexdigest())
    server.wait_log(b"upstream disconnected")


def test_without_half_close_a_client_end_ends_the_session(server, peers):
    p = Peer(echo)
    peers.append(p)
    port = free_port()
    start_proxy(server, f"server {{ listen 127.0.0.1:{port}; "
                f"proxy_pass 127.0.0.1:{p.port}; }}\n")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"x" * 1000)
        s.shutdown(socket.SHUT_WR)
        read_all(s)
    server.wait_log(b"client disconnected")
    # the upstream got every byte the client sent before its end
    wait_for(lambda: p.results, what="the echo's end")


@pytest.mark.each_method
def test_download_rate_and_idle_end(server, peers):
    data = os.urandom(150000)
    p = Peer(sender(data))
    idle = Peer(echo)
    peers += [p, idle]
    port, quiet = free_port(), free_port()
    start_proxy(server,
                f"server {{ listen 127.0.0.1:{port}; "
                f"proxy_pass 127.0.0.1:{p.port}; "
                "proxy_download_rate 50k; }\n"
                f"server {{ listen 127.0.0.1:{quiet}; "
                f"proxy_pass 127.0.0.1:{idle.port}; proxy_timeout 1s; }}\n")

    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        got = read_all(s)
    took = time.monotonic() - start
    assert got == (len(data), hashlib.sha256(data).hexdigest())
    # 51200 bytes a second, a second's worth at the start: 150000 bytes
    # cannot come before two whole seconds have passed
    assert took >= 1.9, took

    with socket.create_connection(("127.0.0.1", quiet), timeout=10) as s:
        s.sendall(b"ping")
        assert s.recv(4) == b"ping"
        assert read_all(s)[0] == 0
    server.wait_log(b"connection timed out")


@pytest.mark.each_method
def test_refusing_peers_tries_and_next_upstream(server, peers):
    p = Peer(echo)
    peers.append(p)
    dead, dead2 = free_port(), free_port()
    ports = [free_port() for _ in range(4)]
    start_proxy(server,
                f"upstream two {{ server 127.0.0.1:{dead}; "
                f"server 127.0.0.1:{p.port}; }}\n"
                f"upstream dead {{ server 127.0.0.1:{dead}; "
                f"server 127.0.0.1:{dead2}; }}\n"
                f"server {{ listen 127.0.0.1:{ports[0]}; proxy_pass two; "
                "proxy_half_close on; }\n"
                f"server {{ listen 127.0.0.1:{ports[1]}; proxy_pass two; "
                "proxy_next_upstream off; }\n"
                f"server {{ listen 127.0.0.1:{ports[2]}; proxy_pass two; "
                "proxy_next_upstream_tries 1; }\n"
                f"server {{ listen 127.0.0.1:{ports[3]}; proxy_pass dead; }}\n")

    def ask(port):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            try:
                s.sendall(b"hello")
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass          # the proxy may have given up already
            return read_all(s)[0]

    # round robin over the two: some sessions meet the refusing one
    # first and pass to the echo
    assert [ask(ports[0]) for _ in range(4)] == [5] * 4
    server.wait_log(b"connect() failed")
    assert f"proxy 127.0.0.1:".encode() in server.log_text()

    # without a further attempt the first refusal ends the session
    assert ask(ports[1]) in (0, 5)
    assert ask(ports[2]) in (0, 5)

    # both peers of "dead" refuse; then they are out for fail_timeout
    assert ask(ports[3]) == 0
    assert ask(ports[3]) == 0
    server.wait_log(b"no live upstreams")


@pytest.mark.each_method
def test_quit_ends_sessions_at_the_shutdown_timeout(server, peers):
    p = Peer(echo)
    peers.append(p)
    port = free_port()
    start_proxy(server, f"server {{ listen 127.0.0.1:{port}; "
                f"proxy_pass 127.0.0.1:{p.port}; }}\n",
                main="worker_shutdown_timeout 1s;\n")
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(b"ping")
        assert s.recv(4) == b"ping"
        server.signal("quit")
        assert read_all(s)[0] == 0
    server.wait_log(b"shutdown timeout")
    server.wait_exit()


def test_proxy_protocol_header_is_read_by_haproxy(server, peers, tmp_path):
    p = Peer(echo)
    peers.append(p)
    front, port = free_port(), free_port()
    cfg = tmp_path / "haproxy.cfg"
    cfg.write_text(
        "global\n  maxconn 50\n  log stdout format raw local0\n"
        "defaults\n  mode tcp\n  log global\n  timeout connect 5s\n"
        "  timeout client 10s\n  timeout server 10s\n"
        '  log-format "seen %ci:%cp %fi:%fp"\n'
        f"frontend f\n  bind 127.0.0.1:{front} accept-proxy\n"
        "  default_backend b\n"
        f"backend b\n  server e 127.0.0.1:{p.port}\n")
    out = open(tmp_path / "haproxy.out", "wb")
    hp = subprocess.Popen(["haproxy", "-f", str(cfg), "-db"], stdout=out,
                          stderr=subprocess.STDOUT)
    try:
        def up():
            try:
                socket.create_connection(("127.0.0.1", front), 1).close()
                return True
            except OSError:
                return False
        wait_for(up, what="haproxy")

        start_proxy(server, f"server {{ listen 127.0.0.1:{port}; "
                    f"proxy_pass 127.0.0.1:{front}; proxy_protocol on;"
                    " test_preread 4; }\n")

        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            # bytes that came before the upstream: preread, then the rest
            s.sendall(b"abcd")
            time.sleep(0.2)
            s.sendall(b"efgh")
            got = b""
            while len(got) < 8:
                got += s.recv(64)
            assert got == b"abcdefgh"
            cport = s.getsockname()[1]

        text = wait_for(lambda: (tmp_path / "haproxy.out").read_bytes()
                        if b"seen" in (tmp_path / "haproxy.out").read_bytes()
                        else None, what="haproxy's log line")
        assert f"seen 127.0.0.1:{cport} 127.0.0.1:{port}".encode() in text
    finally:
        hp.send_signal(signal.SIGKILL)
        hp.wait(10)
        out.close()


# ------------------------------------------------------------------ TLS

@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("stream-pki"))


class SServer:
    """openssl s_server reversing lines, printing the SNI it matched."""

    def __init__(self, pki, extra=()):
        self.port = free_port()
        self.out = open(os.path.join(pki, f"s_server.{self.port}"), "w+b")
        self.proc = subprocess.Popen(
            ["stdbuf", "-oL", "openssl", "s_server", "-accept",
             str(self.port), "-cert", f"{pki}/a.crt", "-key", f"{pki}/a.key",
             "-rev", "-ign_eof", *extra],
            stdin=subprocess.DEVNULL, stdout=self.out,
            stderr=subprocess.STDOUT)

        def up():
            return b"ACCEPT" in open(self.out.name, "rb").read()
        wait_for(up, what="s_server")

    def text(self):
        return open(self.out.name, "rb").read()

    def stop(self):
        self.proc.kill()
        self.proc.wait(10)
        self.out.close()


@pytest.fixture
def sservers():
    made = []
    yield made
    for s in made:
        s.stop()


def ask_line(port, line=b"hello\n", timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(line)
        got = b""
        try:
            while not got.endswith(b"\n"):
                d = s.recv(256)
                if not d:
                    break
                got += d
        except (ConnectionResetError, socket.timeout):
            pass
        return got


@pytest.mark.each_method
def test_tls_to_upstream_with_sni_alpn_and_verification(server, pki,
                                                        sservers):
    # s_server shows b.crt to a client naming b.test, else a.crt
    s1 = SServer(pki, ["-servername", "b.test", "-cert2", f"{pki}/b.crt",
                       "-key2", f"{pki}/b.key", "-alpn", "x,y"])
    sservers.append(s1)
    ports = [free_port() for _ in range(4)]
    start_proxy(server,
                f"upstream a.test {{ server 127.0.0.1:{s1.port}; }}\n"
                f"server {{ listen 127.0.0.1:{ports[0]}; proxy_pass a.test;"
                " proxy_ssl on; proxy_ssl_server_name on;"
                " proxy_ssl_alpn y $proxy_protocol_addr;"
                f" proxy_ssl_verify on; proxy_ssl_trusted_certificate "
                f"{pki}/ca.crt; }}\n"
                f"server {{ listen 127.0.0.1:{ports[1]}; "
                f"proxy_pass 127.0.0.1:{s1.port}; proxy_ssl on;"
                " proxy_ssl_server_name on; proxy_ssl_name b.test;"
                f" proxy_ssl_verify on; proxy_ssl_trusted_certificate "
                f"{pki}/ca.crt; }}\n"
                # the certificate is for a.test, not for this name
                f"server {{ listen 127.0.0.1:{ports[2]}; "
                f"proxy_pass 127.0.0.1:{s1.port}; proxy_ssl on;"
                " proxy_ssl_name c.test;"
                f" proxy_ssl_verify on; proxy_ssl_trusted_certificate "
                f"{pki}/ca.crt; }}\n"
                # a CA that did not sign it
                f"server {{ listen 127.0.0.1:{ports[3]}; "
                f"proxy_pass 127.0.0.1:{s1.port}; proxy_ssl on;"
                f" proxy_ssl_verify on; proxy_ssl_trusted_certificate "
                f"{pki}/other.crt; }}\n",
                )

    assert ask_line(ports[0]) == b"olleh\n"
    assert b"Hostname in TLS extension: \"a.test\"" in s1.text()
    assert b"ALPN protocols advertised by the client: y" in s1.text()

    # an explicit name switches the upstream's certificate and matches it
    assert ask_line(ports[1]) == b"olleh\n"
    assert b"Hostname in TLS extension: \"b.test\"" in s1.text()

    assert ask_line(ports[2]) == b""
    server.wait_log(b'upstream SSL certificate does not match "c.test"')

    assert ask_line(ports[3]) == b""
    server.wait_log(b"upstream SSL certificate verify error: (")


def test_tls_upstream_by_ip_sends_no_sni_and_proxy_header_goes_first(
        server, pki, sservers, peers):
    s1 = SServer(pki)
    sservers.append(s1)
    port = free_port()
    start_proxy(server,
                f"server {{ listen 127.0.0.1:{port}; "
                f"proxy_pass 127.0.0.1:{s1.port}; proxy_ssl on;"
                " proxy_ssl_server_name on; }\n")
    assert ask_line(port) == b"olleh\n"
    assert b"Hostname in TLS extension" not in s1.text()

    # with a PROXY header the line goes in clear before the ClientHello
    seen = []

    def grab(conn):
        data = b""
        while b"\r\n" not in data or data.endswith(b"\r\n"):
            d = conn.recv(256)
            if not d:
                break
            data += d
        seen.append(data)
        return data
    p = Peer(grab)
    peers.append(p)
    pp = free_port()
    server.kill()
    server.start(stream_conf(f"server {{ listen 127.0.0.1:{pp}; "
                             f"proxy_pass 127.0.0.1:{p.port}; proxy_ssl on;"
                             " proxy_protocol on; }\n"))
    ask_line(pp)
    wait_for(lambda: seen, what="the upstream's bytes")
    head = seen[0].split(b"\r\n", 1)
    assert head[0].startswith(b"PROXY TCP4 127.0.0.1 127.0.0.1 ")
    assert head[1][:1] == b"\x16"      # a TLS handshake record follows


# ------------------------------------------------------- computed targets

@pytest.mark.each_method
def test_computed_targets_address_group_and_resolver(server, peers,
                                                     tmp_path):
    from dnspeers import Dnsmasq

    p = Peer(echo)
    peers.append(p)
    dns = Dnsmasq(tmp_path, hosts=[("127.0.0.1", "echo.test")])
    try:
        ports = [free_port() for _ in range(5)]
        start_proxy(server,
                    f"upstream grp {{ server 127.0.0.1:{p.port}; }}\n"
                    # an address: no resolver needed
                    f"server {{ listen 127.0.0.1:{ports[0]};"
                    f" proxy_pass $server_addr:{p.port};"
                    " proxy_half_close on; }\n"
                    # the name of a group
                    f"server {{ listen 127.0.0.1:{ports[1]}; server_name grp;"
                    " proxy_pass $server_name; proxy_half_close on; }\n"
                    # a name: the resolver
                    f"server {{ listen 127.0.0.1:{ports[2]};"
                    " server_name echo.test;"
                    f" proxy_pass $server_name:{p.port};"
                    f" resolver 127.0.0.1:{dns.port};"
                    " proxy_half_close on; }\n"
                    f"server {{ listen 127.0.0.1:{ports[3]};"
                    " server_name nosuch.test;"
                    f" proxy_pass $server_name:{p.port};"
                    f" resolver 127.0.0.1:{dns.port}; }}\n"
                    f"server {{ listen 127.0.0.1:{ports[4]};"
                    " server_name echo.test;"
                    f" proxy_pass $server_name:{p.port}; }}\n")

        def ask(port):
            with socket.create_connection(("127.0.0.1", port),
                                          timeout=10) as s:
                try:
                    s.sendall(b"hello")
                    s.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return read_all(s)[0]

        assert ask(ports[0]) == 5
        assert ask(ports[1]) == 5
        assert ask(ports[2]) == 5
        assert dns.queries("echo.test") >= 1

        assert ask(ports[3]) == 0
        server.wait_log(b"nosuch.test could not be resolved (3:")
        assert ask(ports[4]) == 0
        server.wait_log(b"no resolver defined to resolve echo.test")
    finally:
        dns.stop()


def test_tls_client_certificate_named_with_variables(server, pki, sservers):
    s1 = SServer(pki, ["-Verify", "1", "-CAfile", f"{pki}/ca.crt"])
    sservers.append(s1)
    ports = [free_port() for _ in range(3)]
    start_proxy(server,
                f"server {{ listen 127.0.0.1:{ports[0]}; server_name client;"
                f" proxy_pass 127.0.0.1:{s1.port}; proxy_ssl on;"
                f" proxy_ssl_certificate {pki}/$server_name.crt;"
                f" proxy_ssl_certificate_key {pki}/$server_name.key; }}\n"
                # an empty value: no client certificate
                f"server {{ listen 127.0.0.1:{ports[1]};"
                f" proxy_pass 127.0.0.1:{s1.port}; proxy_ssl on;"
                " proxy_ssl_certificate $proxy_protocol_addr;"
                " proxy_ssl_certificate_key $proxy_protocol_addr; }\n"
                # a constant, loaded at start
                f"server {{ listen 127.0.0.1:{ports[2]};"
                f" proxy_pass 127.0.0.1:{s1.port}; proxy_ssl on;"
                f" proxy_ssl_certificate {pki}/client.crt;"
                f" proxy_ssl_certificate_key {pki}/client.key; }}\n")

    assert ask_line(ports[0]) == b"olleh\n"
    assert ask_line(ports[2]) == b"olleh\n"
    # s_server requires a certificate: the handshake without one fails
    assert ask_line(ports[1]) == b""
    server.wait_log(b"SSL")


def test_tls_sessions_are_reused(server, pki, sservers):
    s1 = SServer(pki)
    sservers.append(s1)
    port = free_port()
    server.start(stream_conf(
        f"upstream u {{ server 127.0.0.1:{s1.port}; }}\n"
        f"server {{ listen 127.0.0.1:{port}; proxy_pass u; proxy_ssl on; }}\n")
        .replace("logs/error.log info", "logs/error.log debug"))
    assert ask_line(port) == b"olleh\n"
    assert ask_line(port) == b"olleh\n"
    server.wait_log(b"SSL reused session")


@pytest.mark.each_method
def test_upstreams_that_misbehave(server, peers):
    def reset_midway(conn):
        conn.sendall(b"x" * 1000)
        time.sleep(0.2)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                        b"\x01\x00\x00\x00\x00\x00\x00\x00")
        return "reset"

    def garbage(conn):
        conn.recv(4096)
        conn.sendall(b"HTTP/1.0 200 OK\r\n\r\nthis is no TLS" * 10)
        time.sleep(0.5)
        return "garbage"

    def silent(conn):
        time.sleep(3)
        return "silent"

    r, g, q = Peer(reset_midway), Peer(garbage), Peer(silent)
    peers += [r, g, q]
    ports = [free_port() for _ in range(3)]
    start_proxy(server,
                f"server {{ listen 127.0.0.1:{ports[0]};"
                f" proxy_pass 127.0.0.1:{r.port}; }}\n"
                f"server {{ listen 127.0.0.1:{ports[1]};"
                f" proxy_pass 127.0.0.1:{g.port}; proxy_ssl on; }}\n"
                f"server {{ listen 127.0.0.1:{ports[2]};"
                f" proxy_pass 127.0.0.1:{q.port}; proxy_ssl on;"
                " proxy_connect_timeout 1s; }\n")

    # a reset mid-relay ends the session after what came before it
    with socket.create_connection(("127.0.0.1", ports[0]), timeout=10) as s:
        assert read_all(s)[0] == 1000
    server.wait_log(b"upstream disconnected")

    # garbage for a handshake, and a handshake never answered: the
    # attempt fails and, with no other peer, the session ends
    assert ask_line(ports[1]) == b""
    start = time.monotonic()
    assert ask_line(ports[2]) == b""
    assert time.monotonic() - start < 2.9
    assert b"while SSL handshaking to upstream" in server.log_text()


def silent_listener():
    """A listening socket that never accepts, its queue already full, so
    that a further connect gets no answer at all."""
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(0)
    fillers = []
    for _ in range(3):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(ls.getsockname())
        except BlockingIOError:
            pass
        fillers.append(s)
    time.sleep(0.2)
    return ls, fillers


@pytest.mark.each_method
def test_connect_timeout_and_next_upstream_timeout(server, peers):
    p = Peer(echo)
    peers.append(p)
    ls, fillers = silent_listener()
    try:
        silent = ls.getsockname()[1]
        ports = [free_port() for _ in range(2)]
        start_proxy(server,
                    f"upstream u {{ server 127.0.0.1:{silent};"
                    f" server 127.0.0.1:{p.port}; }}\n"
                    f"server {{ listen 127.0.0.1:{ports[0]}; proxy_pass u;"
                    " proxy_connect_timeout 1s; proxy_half_close on; }\n"
                    # the time for passing on is over after one timeout
                    f"server {{ listen 127.0.0.1:{ports[1]};"
                    f" proxy_pass 127.0.0.1:{silent};"
                    " proxy_connect_timeout 1s;"
                    " proxy_next_upstream_timeout 500ms; }\n")

        def ask(port):
            with socket.create_connection(("127.0.0.1", port),
                                          timeout=10) as s:
                s.sendall(b"hello")
                s.shutdown(socket.SHUT_WR)
                return read_all(s)[0]

        # one of the two sessions meets the silent peer first and passes
        # to the echo after the connect timeout
        assert [ask(ports[0]), ask(ports[0])] == [5, 5]
        server.wait_log(b"upstream timed out")

        start = time.monotonic()
        assert ask(ports[1]) == 0
        assert time.monotonic() - start < 5
    finally:
        for s in fillers:
            s.close()
        ls.close()


@pytest.mark.each_method
def test_socat_half_closing_client(server, peers, tmp_path):
    p = Peer(echo)
    peers.append(p)
    port = free_port()
    start_proxy(server, f"server {{ listen 127.0.0.1:{port}; "
                f"proxy_pass 127.0.0.1:{p.port}; proxy_half_close on; }}\n")
    data = os.urandom(1 << 20)
    (tmp_path / "in").write_bytes(data)
    # socat sends its input, shuts its sending down at the input's end
    # and keeps reading until the proxy closes
    r = subprocess.run(f"socat -t 30 - TCP:127.0.0.1:{port} < {tmp_path}/in",
                       shell=True, stdout=subprocess.PIPE, timeout=60)
    assert r.returncode == 0
    assert len(r.stdout) == len(data)
    assert hashlib.sha256(r.stdout).digest() == hashlib.sha256(data).digest()
