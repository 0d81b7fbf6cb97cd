"""map and split_clients end to end: host names through the Host header,
expressions and their captures beside a rewrite's, include files, and a
stable split of clients."""
from rewrite_util import start, get, exchange, body


def test_map_of_host_names_and_a_rewrite_reading_a_map(server, prefix):
    (prefix / "conf" / "more.map").write_text("extra.test from-include;\n")
    port = start(server, r"""
        location /h { return 200 "$site"; }
        location /m { rewrite ^/m/(.*)$ /o/$1/$kind last; }
        location /o { return 200 "$uri"; }
    """, http=r"""
        map $host $site {
            hostnames;
            default none;
            .example.test example;
            *.wild.test wild;
            include more.map;
        }
        map $arg_k $kind {
            ~^(?<first>\w)(\w+)$ "k-$2";
            default plain;
        }
    """)
    cases = [(b"example.test", b"example"), (b"a.b.example.test.", b"example"),
             (b"x.wild.test", b"wild"), (b"extra.test", b"from-include"),
             (b"elsewhere.test", b"none")]
    for host, want in cases:
        r = get_host(port, "/h", host)
        assert body(r) == want, host
    # the map's expression has captures of its own; the rewrite's $1
    # stays the rewrite's in both of its passes
    assert body(get(port, "/m/abc?k=xyz")) == b"/o/abc/k-yz"
    assert body(get(port, "/m/abc")) == b"/o/abc/plain"


def get_host(port, path, host):
    return exchange(port, b"GET " + path.encode() + b" HTTP/1.0\r\nHost: "
                    + host + b"\r\n\r\n")


def test_bad_map_and_split_blocks_fail_the_test(server, prefix, velno):
    cases = [
        ("map $uri $m { default a; default b; }",
         b"duplicate default map parameter"),
        ("map $uri $m { a b; a c; }", b'conflicting parameter "a"'),
        ("split_clients $uri $s { 42949673% a; }",
         b"percent total is greater than 100%"),
        ("split_clients $uri $s { 0.001% a; }",
         b'invalid percent value "0.001%"'),
    ]
    for conf, message in cases:
        (prefix / "conf" / "velno.conf").write_text(
            "events { }\nhttp {\n" + conf + "\n}\n")
        p = velno("-p", str(prefix), "-t")
        assert p.returncode != 0, conf
        assert message in p.stderr, (conf, p.stderr)
        assert b"velno.conf:3" in p.stderr, p.stderr


def test_split_clients_is_stable_per_key(server):
    port = start(server, r"""
        location /s { return 200 "$variant"; }
    """, http=r"""
        split_clients "${arg_id}salt" $variant { 30% a; 30% b; * c; }
    """)
    seen = {}
    for i in range(60):
        v = body(get(port, f"/s?id={i}"))
        assert v in (b"a", b"b", b"c")
        seen[i] = v
    assert set(seen.values()) == {b"a", b"b", b"c"}
    for i in range(0, 60, 7):
        assert body(get(port, f"/s?id={i}")) == seen[i]
