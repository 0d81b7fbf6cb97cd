"""The stream block end to end: configurations refused by -t, the server
of the address a client reaches, the core variables (through the test
build's test_value), PROXY headers from clients (whole, cut, lying,
silent) and the preread phase's limits."""
import socket
import time

import pytest

from conftest import run_velno
from server import Server, free_port, wait_for


def conf_test(prefix, text):
    (prefix / "conf" / "velno.conf").write_text(text)
    r = run_velno("-t", "-p", str(prefix))
    return r.returncode, r.stderr.decode()


@pytest.mark.parametrize("body,message", [
    ("server { listen 127.0.0.1:9000 udp; }", 'invalid parameter "udp"'),
    ("server { listen 127.0.0.1:9000 ssl; }",
     'no "ssl_certificate" is defined for the "listen ... ssl" directive'),
    ("server { listen 127.0.0.1:9000 bind; } server { listen 9000; }",
     '"listen 127.0.0.1:9000" cannot have its own socket beside the '
     "wildcard 0.0.0.0:9000 on this platform"),
    ("server { server_name a; }", 'no "listen" is defined for server in'),
    ("server { listen 9000 backlog=0; }", 'invalid backlog "backlog=0"'),
    ("server { listen 9000; test_value $nosuch; }",
     'unknown "nosuch" variable'),
    ("resolver 127.0.0.1; resolver 127.0.0.2; server { listen 9000; }",
     '"resolver" directive is duplicate'),
])
def test_configuration_errors(prefix, body, message):
    rc, err = conf_test(prefix, "events { }\nstream { " + body + " }\n")
    assert rc != 0
    assert message in err


def test_configuration_accepted(prefix):
    rc, err = conf_test(prefix, (
        "events { }\nstream {\n"
        "  server_names_hash_max_size 1024; variables_hash_bucket_size 128;\n"
        "  tcp_nodelay off; preread_buffer_size 4k; preread_timeout 5s;\n"
        "  proxy_protocol_timeout 5s; resolver_timeout 5s;\n"
        "  server { listen 127.0.0.1:9000 reuseport; server_name a.example; }\n"
        "  server { listen 9001 default_server; listen [::1]:9001; }\n"
        "}\n"))
    assert rc == 0, err
    assert "reuseport is not supported on this platform, ignored" in err

    rc, err = conf_test(prefix, "events { }\nstream { }\nstream { }\n")
    assert rc != 0 and '"stream" directive is duplicate' in err


def stream_conf(servers, extra=""):
    return ("error_log logs/error.log info;\nworker_processes 1;\n"
            "events { }\nstream {\n" + extra + servers + "}\n")


def ask(port, send=b"", host="127.0.0.1", timeout=5.0):
    """One connection: sends send, then reads until the server closes."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        if send:
            s.sendall(send)
        return read_to_end(s)


def read_to_end(s):
    """What s receives until the server closes; a close with our bytes
    still unread arrives as a reset, which ends the data too."""
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


@pytest.mark.each_method
def test_variables_and_the_server_of_an_address(server):
    port, other = free_port(), free_port()
    server.start(stream_conf(
        f"server {{ listen 127.0.0.1:{port}; server_name Main.example;\n"
        f'  test_value "one $remote_addr $server_addr:$server_port '
        f'$server_name $protocol $velno_version $status [$proxy_protocol_addr]'
        f' $connection";\n}}\n'
        f"server {{ listen {port}; test_value \"two $server_addr\"; }}\n"
        f"server {{ listen 127.0.0.1:{other}; "
        f'test_value "t=$session_time m=$msec b=$bytes_received '
        f'p=$pid h=$hostname"; }}\n'))

    words = ask(port).rstrip(b"\n").split(b" ")
    assert words[:9] == [b"one", b"127.0.0.1", f"127.0.0.1:{port}".encode(),
                         b"main.example", b"TCP", b"1.31.2", b"000", b"[]",
                         words[8]]
    assert int(words[8]) >= 1

    # another local address of the port reaches the wildcard's server
    assert ask(port, host="127.0.0.2") == b"two 127.0.0.2\n"

    line = ask(other).decode()
    t, m, b, p, h = (w.split("=", 1)[1] for w in line.split())
    assert t == "0.000" or float(t) < 5
    assert abs(float(m) - time.time()) < 60
    assert b == "0" and int(p) in server.workers()
    assert h == socket.gethostname().lower() or h

    # the socket of both addresses is the wildcard's
    assert f"client 127.0.0.1:".encode() in server.log_text()
    server.wait_log(f"connected to 0.0.0.0:{port}".encode(), count=2)


@pytest.mark.each_method
def test_proxy_protocol_header_from_clients(server):
    port = free_port()
    server.start(stream_conf(
        f"server {{ listen 127.0.0.1:{port} proxy_protocol;\n"
        "  test_preread 5;\n"
        '  test_value "$proxy_protocol_addr:$proxy_protocol_port '
        "$proxy_protocol_server_addr:$proxy_protocol_server_port "
        '$remote_addr $bytes_received";\n}\n',
        "proxy_protocol_timeout 1s;\n"))

    # the header and the payload in one packet: only the header is taken
    got = ask(port, b"PROXY TCP4 192.0.2.1 198.51.100.2 4000 443\r\nhello")
    assert got == b"192.0.2.1:4000 198.51.100.2:443 127.0.0.1 5\n"

    v2 = (b"\r\n\r\n\x00\r\nQUIT\n" + b"\x21\x11" + (12).to_bytes(2, "big")
          + socket.inet_aton("203.0.113.7") + socket.inet_aton("10.0.0.1")
          + (1234).to_bytes(2, "big") + (80).to_bytes(2, "big"))
    assert ask(port, v2 + b"abcde") == \
        b"203.0.113.7:1234 10.0.0.1:80 127.0.0.1 5\n"


@pytest.mark.parametrize("send", [
    b"PROXY TCP4 1.2.3.4\r\n",                       # bad v1 bytes
    b"PROXY TCP4 1.2.3.4 5.6.7.8 1 2",               # cut off, then EOF
    b"GET / HTTP/1.0\r\n\r\n",                       # no header at all
    (b"\r\n\r\n\x00\r\nQUIT\n\x21\x11\x00\x40"       # a v2 length beyond
     + b"\x01" * 12),                                 # what arrives
    (b"\r\n\r\n\x00\r\nQUIT\n\x21\x11\x20\x00"       # over 4096
     + b"\x01" * 4100),
    b"",                                             # EOF first
], ids=["bad-v1", "cut", "none", "v2-short", "v2-long", "eof"])
def test_lying_proxy_headers_end_the_session(server, send):
    port = free_port()
    server.start(stream_conf(
        f"server {{ listen 127.0.0.1:{port} proxy_protocol; "
        "test_value reached; }\n"))
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        if send:
            s.sendall(send)
        s.shutdown(socket.SHUT_WR)
        assert read_to_end(s) == b""


def test_silent_clients_end_at_their_own_timeouts(server):
    pp, pre = free_port(), free_port()
    server.start(stream_conf(
        f"server {{ listen 127.0.0.1:{pp} proxy_protocol; "
        "proxy_protocol_timeout 1s; test_value x; }\n"
        f"server {{ listen 127.0.0.1:{pre}; preread_timeout 1s; "
        "test_preread 100; test_value x; }\n"))

    start = time.monotonic()
    assert ask(pp, timeout=10) == b""
    assert ask(pre, b"abc", timeout=10) == b""
    assert time.monotonic() - start < 9
    server.wait_log(b"client timed out")
    assert b"while reading PROXY protocol" in server.log_text()
    # the preread timeout ends the session without a message
    assert b"prereading client data" not in server.log_text()


@pytest.mark.each_method
def test_preread_buffer_full(server):
    port = free_port()
    server.start(stream_conf(
        f"server {{ listen 127.0.0.1:{port}; preread_buffer_size 16; "
        "test_preread 0; test_value x; }\n"))
    assert ask(port, b"y" * 32) == b""
    server.wait_log(b"preread buffer full while prereading client data")


def test_sockets_survive_a_reload(server):
    port = free_port()
    server.start(stream_conf(
        f"server {{ listen 127.0.0.1:{port}; test_value before; }}\n"))
    assert ask(port) == b"before\n"
    old = set(server.workers())

    server.write_conf(stream_conf(
        f"server {{ listen 127.0.0.1:{port}; test_value after; }}\n"))
    assert server.signal("reload").returncode == 0
    wait_for(lambda: ask(port) == b"after\n", what="the new configuration")
    wait_for(lambda: not (set(server.workers()) & old),
             what="the old worker's end")
    assert ask(port) == b"after\n"


def test_proxy_protocol_tlvs(server):
    port = free_port()
    server.start(stream_conf(
        f"server {{ listen 127.0.0.1:{port} proxy_protocol;\n"
        '  test_value "[$proxy_protocol_tlv_alpn] [$proxy_protocol_tlv_0x01]'
        ' [$proxy_protocol_tlv_authority]";\n}\n'))
    tlv = b"\x01" + (2).to_bytes(2, "big") + b"h2"
    addrs = (socket.inet_aton("203.0.113.7") + socket.inet_aton("10.0.0.1")
             + (1234).to_bytes(2, "big") + (80).to_bytes(2, "big"))
    v2 = (b"\r\n\r\n\x00\r\nQUIT\n\x21\x11"
          + (len(addrs) + len(tlv)).to_bytes(2, "big") + addrs + tlv)
    # a TLV the header lacks is not found, an empty text
    assert ask(port, v2) == b"[h2] [h2] []\n"
