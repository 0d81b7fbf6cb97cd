"""Stream map and split_clients end to end: TLS routed by the ClientHello's
name through a `map ... hostnames` (exact, wildcard, regex with a capture
in the value) to two openssl s_servers, the client seeing the chosen one's
certificate; maps and splits over client addresses, the split agreeing
with the HTTP twin and with MurmurHash2 itself; and the block errors."""
import re
import socket
import subprocess

import pytest

from server import free_port
from tls_pki import make_pki
from test_stream_return_pass import stream_conf, s_server


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("map-pki"))


def s_client_subject(port, name, pki):
    r = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
         "-servername", name, "-CAfile", f"{pki}/ca.crt",
         "-verify_return_error"],
        input=b"", capture_output=True, timeout=20)
    m = re.search(rb"^subject=.*CN ?= ?([\w.]+)", r.stdout, re.M)
    assert m, r.stdout + r.stderr
    return m.group(1).decode()


def test_server_name_map_routes_tls(server, pki):
    port, pa, pb = free_port(), free_port(), free_port()
    procs = [s_server(pki, "a", pa), s_server(pki, "b", pb)]
    try:
        server.start(stream_conf(
            "map $ssl_preread_server_name $up {\n"
            "  hostnames;\n"
            "  default b_up;\n"
            "  a.test a_up;\n"
            "  *.a.test a_up;\n"
            "  .b.test b_up;\n"
            "  ~^(a|b)\\.c\\.test$ $1_up;\n"
            "}\n"
            f"upstream a_up {{ server 127.0.0.1:{pa}; }}\n"
            f"upstream b_up {{ server 127.0.0.1:{pb}; }}\n"
            f"server {{ listen 127.0.0.1:{port}; ssl_preread on; "
            "proxy_pass $up; }\n"))

        cases = [("a.test", "a.test"), ("www.a.test", "a.test"),
                 ("WWW.A.Test", "a.test"), ("b.test", "b.test"),
                 ("x.y.b.test", "b.test"), ("a.c.test", "a.test"),
                 ("b.c.test", "b.test"), ("elsewhere.test", "b.test"),
                 ("xa.test", "b.test")]
        got = [(name, s_client_subject(port, name, pki))
               for name, _ in cases]
        assert got == cases
    finally:
        for proc, out in procs:
            proc.kill()
            proc.wait(10)
            out.close()


def murmur2(data):
    m, mask = 0x5bd1e995, 0xffffffff
    h = len(data)
    i = 0
    while len(data) - i >= 4:
        k = int.from_bytes(data[i:i + 4], "little")
        k = (k * m) & mask
        k ^= k >> 24
        k = (k * m) & mask
        h = ((h * m) & mask) ^ k
        i += 4
    rest = data[i:]
    if len(rest) >= 3:
        h ^= rest[2] << 16
    if len(rest) >= 2:
        h ^= rest[1] << 8
    if rest:
        h ^= rest[0]
        h = (h * m) & mask
    h ^= h >> 13
    h = (h * m) & mask
    return h ^ (h >> 15)


def expected_part(key):
    h, bound = murmur2(key), 0
    for pct, name in ((2500, "p1"), (5050, "p2")):
        bound += pct * 4294967295 // 10000
        if h < bound:
            return name
    return "p3"


def ask_from(source, port, send=b""):
    with socket.create_connection(("127.0.0.1", port), timeout=10,
                                  source_address=(source, 0)) as s:
        if send:
            s.sendall(send)
        data = b""
        while True:
            d = s.recv(4096)
            if not d:
                return data
            data += d


SPLIT = '{ 25% p1; 50.5% p2; * p3; }'


def test_address_map_and_split_agree_with_http(server):
    port, http = free_port(), free_port()
    server.start(stream_conf(
        "map $remote_addr $who {\n"
        "  default other;\n"
        "  127.0.0.2 two;\n"
        "  ~^127\\.0\\.0\\.(?<last>[34])$ re-$last;\n"
        "  \\~x never;\n"
        "}\n"
        f'split_clients "${{remote_addr}}salt" $part {SPLIT}\n'
        f'server {{ listen 127.0.0.1:{port}; return "$who $part"; }}\n',
        http=f'split_clients "${{remote_addr}}salt" $hpart {SPLIT}\n'
             f'server {{ listen 127.0.0.1:{http}; '
             'return 200 "$hpart"; }'))

    parts = set()
    for n in range(1, 31):
        addr = f"127.0.0.{n}"
        who, part = ask_from(addr, port).decode().split()
        assert who == {2: "two", 3: "re-3", 4: "re-4"}.get(n, "other")
        assert part == expected_part(f"{addr}salt".encode()), addr
        got = ask_from(addr, http, b"GET / HTTP/1.0\r\n\r\n")
        assert got.endswith(b"\r\n\r\n" + part.encode()), got
        parts.add(part)
    # 30 addresses land in every part: a constant answer would be caught
    assert parts == {"p1", "p2", "p3"}


@pytest.mark.parametrize("block,message", [
    ("map $remote_addr $x { default a; default b; }",
     "duplicate default map parameter"),
    ("map $remote_addr $x { a b c; }", "invalid number of the map parameters"),
    ("map $remote_addr x { }", 'invalid variable name "x"'),
    ("map $remote_addr $x { hostnames; *.a.* v; }",
     'invalid hostname or wildcard "*.a.*"'),
    ("map $remote_addr $x { a 1; a 2; }", 'conflicting parameter "a"'),
    ("map $remote_addr $x { ~(a 1; }", "pcre2_compile() failed"),
    ("map $remote_addr $x { a $nosuch; }", 'unknown "nosuch" variable'),
    ("split_clients $remote_addr $x { 60% a; 50% b; }",
     "percent total is greater than 100%"),
    ("split_clients $remote_addr $x { 101% a; * b; }",
     "percent total is greater than 100%"),
    ("split_clients $remote_addr $x { 0% a; }", 'invalid percent value "0%"'),
    ("split_clients $remote_addr $x { 5 a; }", 'invalid percent value "5"'),
    ("split_clients $remote_addr $x { 5%; }",
     "invalid number of the split_clients parameters"),
])
def test_block_errors(prefix, block, message):
    from conftest import run_velno
    (prefix / "conf" / "velno.conf").write_text(
        "events { }\nstream { " + block
        + " server { listen 127.0.0.1:9000; return x; } }\n")
    r = run_velno("-t", "-p", str(prefix))
    assert r.returncode != 0
    assert message in r.stderr.decode(), r.stderr.decode()


def test_geo_networks_ranges_and_address_variable(server):
    port = free_port()
    server.start(stream_conf(
        "geo $net {\n"
        "  default other;\n"
        "  127.0.0.0/30 low;\n"
        "  127.0.0.2/32 two;\n"
        "  127.0.0.8/29 eight;\n"
        "  127.0.0.12/32 twelve;\n"
        "  delete 127.0.0.12/32;\n"
        "  ::1 six;\n"
        "}\n"
        "geo $remote_addr $rng {\n"
        "  ranges;\n"
        "  default none;\n"
        "  127.0.0.1-127.0.0.5 a;\n"
        "  127.0.0.3-127.0.0.3 inner;\n"
        "}\n"
        "map $remote_port $bad { default not-an-address; }\n"
        "geo $bad $from_bad { default dflt; 127.0.0.0/8 lo; }\n"
        f'server {{ listen 127.0.0.1:{port}; '
        'return "$net $rng $from_bad"; }\n'))

    want = {1: "low a", 2: "two a", 3: "low inner", 4: "other a",
            5: "other a", 6: "other none", 8: "eight none",
            12: "eight none", 15: "eight none", 16: "other none"}
    for n, expect in want.items():
        got = ask_from(f"127.0.0.{n}", port).decode()
        # an address variable that holds no address looks up as
        # 255.255.255.255: the default
        assert got == f"{expect} dflt", n


def test_geo_binary_base_is_shared_with_http(velno, prefix):
    from test_geo import write_ranges
    conf = prefix / "conf"
    write_ranges(conf / "big.txt")
    binf = conf / "big.txt.bin"
    log = prefix / "logs" / "error.log"
    http = ("http { geo $arg_ip $h { ranges; default none; "
            "include big.txt; } }\n")
    stream = ("stream { geo $remote_addr $s { ranges; default none; "
              "include big.txt; }\n"
              "server { listen 127.0.0.1:9000; return $s; } }\n")

    def t(blocks):
        (conf / "velno.conf").write_text(
            "error_log logs/error.log notice;\nevents { }\n" + blocks)
        log.write_bytes(b"")
        p = velno("-p", str(prefix), "-t", timeout=120)
        assert p.returncode == 0, p.stderr
        return p.stderr + log.read_bytes()

    # written by a stream block, read by an HTTP one, and the other way
    assert b"creating binary geo range base" in t(stream)
    image = binf.read_bytes()
    assert b"using binary geo range base" in t(http)
    binf.unlink()
    assert b"creating binary geo range base" in t(http)
    assert binf.read_bytes() == image
    out = t(stream)
    assert b"using binary geo range base" in out
    assert b"creating" not in out


@pytest.mark.parametrize("block,message", [
    ("geo $x { proxy 127.0.0.1; }", 'invalid network "proxy"'),
    ("geo $x { ranges; proxy 127.0.0.1-127.0.0.2; }", 'invalid range "proxy"'),
    ("geo $x { proxy_recursive; }", "invalid number of the geo parameters"),
    ("geo x { }", 'invalid variable name "x"'),
    ("geo $remote_addr x { }", 'invalid variable name "x"'),
    ("geo $x { 127.0.0.1/33 a; }", 'invalid network "127.0.0.1/33"'),
    ("geo $x { 1.1.1.1 a; ranges; }",
     'the "ranges" directive must be the first directive inside "geo" block'),
    ("geo $x { ranges; 10.0.0.5-10.0.0.1 a; }", 'invalid range "10.0.0.5-'),
])
def test_geo_block_errors(prefix, block, message):
    test_block_errors(prefix, block, message)
