"""Stream realip and address rules end to end: PROXY headers from trusted
and untrusted senders, allow/deny on the address realip put in place,
haproxy's send-proxy into velno and velno's header, for a client of the
other address family, read by haproxy's accept-proxy."""
import socket
import subprocess
import threading

import pytest

from server import free_port, wait_for


def stream_conf(servers):
    return ("error_log logs/error.log info;\nworker_processes 1;\n"
            "events { }\nstream {\n" + servers + "}\n")


def ask(port, send=b"", source=None, timeout=10.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                  source_address=source) as s:
        if send:
            s.sendall(send)
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return data
            if not chunk:
                return data
            data += chunk


def pp(src, sport=4000, dst="127.0.0.1", dport=80):
    fam = "TCP6" if ":" in src else "TCP4"
    return f"PROXY {fam} {src} {dst} {sport} {dport}\r\n".encode()


@pytest.mark.each_method
def test_realip_and_rules(server):
    trusted, untrusted, deny_all = free_port(), free_port(), free_port()
    text = 'return "$remote_addr $realip_remote_addr\\n";'
    server.start(stream_conf(
        f"server {{ listen 127.0.0.1:{trusted} proxy_protocol;\n"
        "  set_real_ip_from 127.0.0.0/8;\n"
        "  deny 192.0.2.1; allow 192.0.2.0/24; allow 2001:db8::/32; "
        f"deny all; {text} }}\n"
        f"server {{ listen 127.0.0.1:{untrusted} proxy_protocol;\n"
        f"  set_real_ip_from 10.0.0.0/8; {text} }}\n"
        f"server {{ listen 127.0.0.1:{deny_all}; deny all; {text} }}\n"))

    # a trusted sender's header gives the address the rules see
    assert ask(trusted, pp("192.0.2.2")) == b"192.0.2.2 127.0.0.1\n"
    assert ask(trusted, pp("2001:db8::7")) == b"2001:db8::7 127.0.0.1\n"
    assert ask(trusted, pp("192.0.2.1")) == b""
    assert ask(trusted, pp("198.51.100.1")) == b""
    server.wait_log(b"access forbidden by rule", count=2)
    assert b"[error]" in [l for l in server.log_text().splitlines()
                          if b"access forbidden" in l][0]

    # from an untrusted sender the header changes nothing
    assert ask(untrusted, pp("192.0.2.2")) == b"127.0.0.1 127.0.0.1\n"

    assert ask(deny_all) == b""
    server.wait_log(b"access forbidden by rule", count=3)


def test_realip_port_variable(server):
    port = free_port()
    server.start(stream_conf(
        f"server {{ listen 127.0.0.1:{port} proxy_protocol; "
        "set_real_ip_from 127.0.0.1;\n"
        '  return "$remote_port $realip_remote_port $proxy_protocol_port\\n";'
        " }\n"))
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        own = s.getsockname()[1]
        s.sendall(pp("192.0.2.9", sport=5555))
        got = s.recv(256)
    assert got == f"5555 {own} 5555\n".encode()


class Echo:
    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.one, args=(conn,),
                             daemon=True).start()

    @staticmethod
    def one(conn):
        conn.settimeout(10)
        with conn:
            try:
                while True:
                    d = conn.recv(65536)
                    if not d:
                        return
                    conn.sendall(d)
            except OSError:
                return


def haproxy(tmp_path, body):
    cfg = tmp_path / "haproxy.cfg"
    cfg.write_text(
        "global\n  maxconn 50\n  log stdout format raw local0\n"
        "defaults\n  mode tcp\n  log global\n  timeout connect 5s\n"
        "  timeout client 10s\n  timeout server 10s\n"
        '  log-format "seen %ci:%cp"\n' + body)
    out = open(tmp_path / "haproxy.out", "w+b")
    proc = subprocess.Popen(["haproxy", "-f", str(cfg), "-db"], stdout=out,
                            stderr=subprocess.STDOUT)
    return proc, out


def up(port):
    try:
        socket.create_connection(("127.0.0.1", port), 1).close()
        return True
    except OSError:
        return False


def test_haproxy_on_both_sides(server, tmp_path):
    """haproxy send-proxy in front of velno's realip; behind it velno's
    own header, for an IPv6 client on an IPv4 connection, must be one
    haproxy accepts (a TCP6 line with the IPv4 side mapped)."""
    echo = Echo()
    front, inner, back, port = (free_port() for _ in range(4))
    proc, out = haproxy(
        tmp_path,
        f"frontend f\n  bind 127.0.0.1:{front}\n  default_backend v\n"
        f"backend v\n  server v 127.0.0.1:{port} send-proxy\n"
        f"frontend g\n  bind 127.0.0.1:{back} accept-proxy\n"
        "  default_backend e\n"
        f"backend e\n  server e 127.0.0.1:{echo.port}\n")
    try:
        wait_for(lambda: up(front) and up(back), what="haproxy")
        server.start(stream_conf(
            f"server {{ listen 127.0.0.1:{port} proxy_protocol; "
            "set_real_ip_from 127.0.0.1;\n"
            '  return "$remote_addr $realip_remote_addr\\n"; }\n'
            f"server {{ listen 127.0.0.1:{inner} proxy_protocol; "
            f"set_real_ip_from 127.0.0.1;\n  proxy_pass 127.0.0.1:{back}; "
            "proxy_protocol on; }\n"))

        # haproxy's header names the client bound to 127.0.0.5
        assert ask(front, source=("127.0.0.5", 0)) == \
            b"127.0.0.5 127.0.0.1\n"

        # an IPv6 client (from a header) towards haproxy over IPv4
        with socket.create_connection(("127.0.0.1", inner),
                                      timeout=10) as s:
            s.sendall(pp("2001:db8::1", sport=5555) + b"ping")
            got = b""
            while len(got) < 4:
                d = s.recv(64)
                if not d:
                    break
                got += d
        assert got == b"ping"
        wait_for(lambda: b"seen 2001:db8::1:5555" in
                 open(out.name, "rb").read(), what="haproxy's log line")
        assert b"invalid PROXY" not in open(out.name, "rb").read()
    finally:
        proc.kill()
        proc.wait(10)
        out.close()
        echo.sock.close()


@pytest.mark.each_method
def test_limit_conn(server):
    held, dry, front, back = (free_port() for _ in range(4))
    server.start(stream_conf(
        "limit_conn_zone $remote_addr zone=a:1m;\n"
        f"server {{ listen 127.0.0.1:{held}; limit_conn a 1; "
        "preread_timeout 30s; test_preread 0; return x; }\n"
        f"server {{ listen 127.0.0.1:{dry}; limit_conn a 1; "
        'limit_conn_dry_run on; return "$limit_conn_status\\n"; }\n'
        # a connection passed on is counted once in the zone
        f"server {{ listen 127.0.0.1:{front}; limit_conn a 1; "
        f"pass 127.0.0.1:{back}; }}\n"
        f"server {{ listen 127.0.0.1:{back}; limit_conn a 1; "
        'return "$limit_conn_status\\n"; }\n'))

    assert ask(dry) == b"PASSED\n"
    assert ask(front) == b"PASSED\n"

    s = socket.create_connection(("127.0.0.1", held), timeout=10)
    try:
        server.wait_log(b"connected to 127.0.0.1:%d" % held)
        # the held connection fills the key's one place
        assert ask(held) == b""
        server.wait_log(b'limiting connections by zone "a"')
        assert ask(dry) == b"REJECTED_DRY_RUN\n"
        server.wait_log(b'limiting connections, dry run, by zone "a"')
        assert ask(front) == b""
    finally:
        s.close()

    # its count goes with the connection
    wait_for(lambda: ask(dry) == b"PASSED\n", what="the count given back")
    assert ask(front) == b"PASSED\n"


@pytest.mark.parametrize("conf,message", [
    ("limit_conn_zone $remote_addr x=1;", 'invalid parameter "x=1"'),
    ("limit_conn_zone $remote_addr zone=a:1m; "
     "server { listen 127.0.0.1:9000; limit_conn a 0; }",
     'invalid number of connections "0"'),
    ("limit_conn_zone $remote_addr zone=a:1m; "
     "server { listen 127.0.0.1:9000; limit_conn a 1; limit_conn a 2; }",
     '"limit_conn" directive is duplicate'),
    ("server { listen 127.0.0.1:9000; allow 10.0.0.1/33; }",
     'invalid parameter "10.0.0.1/33"'),
])
def test_configuration_errors(prefix, conf, message):
    from conftest import run_velno
    (prefix / "conf" / "velno.conf").write_text(
        "events { }\nstream { " + conf + " }\n")
    r = run_velno("-t", "-p", str(prefix))
    assert r.returncode != 0
    assert message in r.stderr.decode(), r.stderr.decode()
