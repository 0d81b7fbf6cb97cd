"""geo end to end: networks and ranges looked up for the client address,
an address variable and X-Forwarded-For, and the binary range base
written beside a large include, used, refused when stale, mixed or
damaged, and replaced."""
import os
import time

from rewrite_util import start, get, body


def lookup(port, path, xff=None):
    headers = b"X-Forwarded-For: " + xff.encode() + b"\r\n" if xff else b""
    return body(get(port, path, headers=headers))


def test_networks_mode(server):
    port = start(server, r"""
        location /c { return 200 "[$cgeo]"; }
        location /a { return 200 "[$ageo]"; }
        location /p { return 200 "[$pgeo][$rgeo]"; }
    """, http=r"""
        geo $cgeo { default none; 127.0.0.0/8 loopback; }
        geo $arg_ip $ageo {
            10.0.0.0/8 a;
            10.1.0.0/16 b;
            2001:db8::/32 six;
            255.255.255.255 broken;
            delete 10.2.0.0/16;
        }
        geo $pgeo { proxy 127.0.0.1; 10.0.0.0/8 ten; 1.2.3.0/24 one; }
        geo $rgeo { proxy 127.0.0.1; proxy 10.0.0.0/8; proxy_recursive;
                    10.0.0.0/8 ten; 1.2.3.0/24 one; default other; }
    """)
    assert lookup(port, "/c") == b"[loopback]"
    cases = [("10.1.2.3", b"[b]"), ("10.9.9.9", b"[a]"),
             ("::ffff:10.1.2.3", b"[b]"), ("2001:db8::1", b"[six]"),
             ("2001:db9::1", b"[]"), ("8.8.8.8", b"[]"),
             ("not-an-address", b"[broken]"), ("", b"[broken]")]
    for ip, want in cases:
        assert lookup(port, "/a?ip=" + ip) == want, ip
    # without recursion the last item is taken; with it the walk goes on
    # through trusted proxies
    assert lookup(port, "/p", xff="1.2.3.4, 10.0.0.2") == b"[ten][one]"
    assert lookup(port, "/p", xff="1.2.3.4") == b"[one][one]"
    assert lookup(port, "/p") == b"[][other]"


def test_ranges_mode(server):
    port = start(server, r"""
        location /r { return 200 "[$rg]"; }
    """, http=r"""
        geo $arg_ip $rg {
            ranges;
            default d;
            10.0.0.0-10.0.0.255 a;
            10.0.0.100-10.0.0.120 b;
            10.0.255.0-10.1.0.255 span;
            255.255.255.255-255.255.255.255 top;
            delete 10.0.0.100-10.0.0.120;
            10.0.0.110-10.0.0.110 c;
        }
    """)
    cases = [("10.0.0.110", b"[c]"), ("10.0.0.105", b"[d]"),
             ("10.0.0.99", b"[a]"), ("10.0.0.121", b"[a]"),
             ("10.0.255.1", b"[span]"), ("10.1.0.255", b"[span]"),
             ("10.1.1.0", b"[d]"), ("::ffff:10.0.0.99", b"[a]"),
             ("2001:db8::1", b"[top]"), ("bad", b"[top]")]
    for ip, want in cases:
        assert lookup(port, "/r?ip=" + ip) == want, ip


def check_conf(velno, prefix, text):
    (prefix / "conf" / "velno.conf").write_text(
        "error_log logs/error.log notice;\nevents { }\nhttp {\n" + text
        + "\n}\n")
    return velno("-p", str(prefix), "-t")


def test_bad_geo_lines_name_their_file_and_line(velno, prefix):
    cases = [
        ("geo $g { 10.0.0.256 a; }", b'invalid network "10.0.0.256"'),
        ("geo $g { 10.0.0.0/33 a; }", b'invalid network "10.0.0.0/33"'),
        ("geo $g { ::/129 a; }", b'invalid network "::/129"'),
        ("geo $g { 10.0.0.0/99999999999999999999 a; }",
         b'invalid network "10.0.0.0/99999999999999999999"'),
        ("geo $g { ranges; 10.0.0.9-10.0.0.1 a; }",
         b'invalid range "10.0.0.9-10.0.0.1"'),
        ("geo $g { ranges; 1.2.3.4- a; }", b'invalid range "1.2.3.4-"'),
        ("geo $g { ranges; 10.0.0.0-10.0.0.10 a; 10.0.0.5-10.0.0.20 b; }",
         b'range "10.0.0.5-10.0.0.20" overlaps "10.0.0.0-10.0.0.10"'),
        ("geo $g { 10.0.0.0/8 a; ranges; }",
         b'the "ranges" directive must be the first directive inside '
         b'"geo" block'),
        ("geo $g { a b c; }", b"invalid number of the geo parameters"),
        ("geo $g { lonely; }", b"invalid number of the geo parameters"),
        ("geo g { }", b'invalid variable name "g"'),
    ]
    for conf, message in cases:
        p = check_conf(velno, prefix, conf)
        assert p.returncode != 0, conf
        assert message in p.stderr, (conf, p.stderr)
        assert b"velno.conf:4" in p.stderr, (conf, p.stderr)
    warns = [
        ("geo $g { 10.0.0.1/8 a; }", b"low address bits of 10.0.0.1/8 are "
         b"meaningless"),
        ("geo $g { 10.0.0.0/8 a; 10.0.0.0/8 b; }",
         b'duplicate network "10.0.0.0/8", value: "b", old value: "a"'),
        ("geo $g { delete 10.0.0.0/8; }", b'no network "10.0.0.0/8" to delete'),
        ("geo $g { ranges; default a; default b; }",
         b'duplicate default geo range value: "b", old value: "a"'),
        ("geo $g { ranges; delete 1.0.0.0-1.0.0.1; }",
         b'no address range "1.0.0.0-1.0.0.1" to delete'),
    ]
    for conf, message in warns:
        p = check_conf(velno, prefix, conf)
        assert p.returncode == 0, (conf, p.stderr)
        assert message in p.stderr, (conf, p.stderr)


def write_ranges(path, n=100001):
    """n one-address ranges 10.x.y.z with values v0..v9."""
    lines = []
    for i in range(n):
        a = 0x0a000000 + i
        t = f"{a >> 24}.{(a >> 16) & 255}.{(a >> 8) & 255}.{a & 255}"
        lines.append(f"{t}-{t} v{i % 10};\n")
    path.write_text("".join(lines))


def base_conf(port, extra=""):
    return (f"error_log logs/error.log notice;\nevents {{ }}\nhttp {{\n"
            f"geo $arg_ip $big {{ ranges; default none; {extra}\n"
            f"include big.txt; }}\n"
            f"server {{ listen 127.0.0.1:{port};\n"
            f"location / {{ return 200 \"[$big]\"; }} }}\n}}\n")


def test_binary_base_life(velno, prefix):
    from server import free_port
    conf = prefix / "conf"
    txt = conf / "big.txt"
    binf = conf / "big.txt.bin"
    write_ranges(txt)
    (conf / "velno.conf").write_text(base_conf(free_port()))

    log = prefix / "logs" / "error.log"

    def t():
        """-t, with what it logged (the log file has the notices) in
        stderr."""
        log.write_bytes(b"")
        p = velno("-p", str(prefix), "-t", timeout=120)
        p.stderr += log.read_bytes()
        return p

    p = t()
    assert p.returncode == 0, p.stderr
    assert f'creating binary geo range base "{binf}"'.encode() in p.stderr
    assert binf.exists()
    size = binf.stat().st_size
    # header, values v0..v9, the zero record, the table, 100001 ranges in
    # 2 slots (65536 + 34465 addresses)
    # (and "none")
    assert size == 16 + 11 * 24 + 16 + 524288 + 100001 * 16 + 2 * 8
    assert binf.read_bytes()[:12] == b"GEORNG\x00\x08\x78\x56\x34\x12"
    assert not [f for f in os.listdir(conf) if f.endswith(".tmp")]

    p = t()
    assert p.returncode == 0, p.stderr
    assert f'using binary geo range base "{binf}"'.encode() in p.stderr
    assert b"creating" not in p.stderr

    # a newer text file: the base is stale and written again
    future = time.time() + 5
    os.utime(txt, (future, future))
    p = t()
    assert f'stale binary geo range base "{binf}"'.encode() in p.stderr
    assert b"creating binary geo range base" in p.stderr
    os.utime(binf, (future + 5, future + 5))

    # damaged ones are not used: the text is read (and a new base made)
    image = binf.read_bytes()
    # a pad byte of the first range entry: nothing reads it but the CRC
    pad = 16 + 11 * 24 + 16 + 524288 + 12
    for damaged, message in [
            (image[:-1], b"incompatible binary geo range base"),
            (b"", b"incompatible binary geo range base"),
            (image[:100], b"incompatible binary geo range base"),
            (image[:pad] + bytes([image[pad] ^ 0xff]) + image[pad + 1:],
             b"CRC32 mismatch in binary geo range base")]:
        binf.write_bytes(damaged)
        os.utime(binf, (future + 5, future + 5))
        p = t()
        assert p.returncode == 0, p.stderr
        assert message in p.stderr, p.stderr
        assert b"creating binary geo range base" in p.stderr
        assert binf.read_bytes() == image

    # a directory in its place
    binf.unlink()
    binf.mkdir()
    p = t()
    assert p.returncode == 0, p.stderr
    assert b"incompatible binary geo range base" in p.stderr, p.stderr
    assert b'is not a file' in p.stderr, p.stderr
    assert binf.is_dir()
    binf.rmdir()

    # a line outside the include with a base on disk: mixing
    p = t()
    assert p.returncode == 0
    (conf / "velno.conf").write_text(base_conf(free_port(),
                                               "1.1.1.1-1.1.1.1 x;"))
    p = t()
    assert p.returncode != 0
    assert (f'binary geo range base "{binf}" cannot be mixed with usual '
            f'entries'.encode() in p.stderr), p.stderr


def test_a_served_base_answers_like_the_text(server, prefix):
    conf = prefix / "conf"
    write_ranges(conf / "big.txt")
    from server import free_port
    port = free_port()
    from conftest import run_velno
    (conf / "velno.conf").write_text(base_conf(port))
    assert run_velno("-p", str(prefix), "-t", timeout=120).returncode == 0
    (prefix / "logs" / "error.log").write_bytes(b"")
    assert (conf / "big.txt.bin").exists()
    server.start(base_conf(port))
    from server import wait_for
    wait_for(lambda: lookup_ok(port), what="a first answer", timeout=60)
    assert b"using binary geo range base" in server.log_text()
    for i in [0, 1, 65535, 65536, 100000]:
        a = 0x0a000000 + i
        t = f"{a >> 24}.{(a >> 16) & 255}.{(a >> 8) & 255}.{a & 255}"
        assert lookup(port, "/?ip=" + t) == f"[v{i % 10}]".encode(), t
    assert lookup(port, "/?ip=10.1.134.161") == b"[none]"
    assert lookup(port, "/?ip=11.0.0.0") == b"[none]"


def lookup_ok(port):
    try:
        return lookup(port, "/?ip=10.0.0.0") == b"[v0]"
    except OSError:
        return False
