"""memcached_pass against a real memcached (values set with pymemcache)
and against Python peers that answer what memcached never would."""
import gzip

import pytest
from pymemcache.client.base import Client

from app_peers import Raw, memcached, send, line_read
from rewrite_util import exchange, status, header, body
from test_upstream import start


@pytest.fixture
def mc():
    made = []

    def make():
        p = memcached()
        made.append(p)
        return p
    yield make
    for p in made:
        p.close()


@pytest.fixture
def raws():
    made = []

    def make(script):
        p = Raw(script, line_read)
        made.append(p)
        return p
    yield make
    for p in made:
        p.close()


def client(peer):
    return Client(("127.0.0.1", peer.port), connect_timeout=5, timeout=5)


def req(port, path, method="GET", extra=b""):
    return exchange(port, f"{method} {path} HTTP/1.0\r\nHost: h\r\n".encode()
                    + extra + b"\r\n")


def test_values_come_from_memcached_with_their_flags(server, mc):
    m = mc()
    c = client(m)
    big = bytes(range(256)) * 800
    packed = gzip.compress(b"unpacked text")
    c.set("/v/a.html", b"hello")
    c.set("/v/big", big)
    c.set("/v/empty", b"")
    c.set("/v/gz", packed, flags=6)
    c.set("/v/other-flags", b"plain", flags=1)
    c.set("/k/a%20b%01", b"escaped key")

    port = start(server,
                 "location /v/ { set $memcached_key $uri;"
                 f" memcached_pass {m.addr}; memcached_gzip_flag 2;"
                 " error_page 404 = @fallback; }\n"
                 "location /k/ { set $memcached_key $uri;"
                 f" memcached_pass {m.addr}; }}\n"
                 "location @fallback { return 200 'not cached'; }\n")

    r = req(port, "/v/a.html")
    assert status(r) == 200 and body(r) == b"hello", r
    assert header(r, "Content-Type") == b"text/html"
    assert header(r, "Content-Encoding") is None

    r = req(port, "/v/big")
    assert status(r) == 200 and body(r) == big
    assert header(r, "Content-Length") == str(len(big)).encode()

    r = req(port, "/v/empty")
    assert status(r) == 200 and body(r) == b""

    r = req(port, "/v/gz")
    assert header(r, "Content-Encoding") == b"gzip"
    assert gzip.decompress(body(r)) == b"unpacked text"

    assert header(req(port, "/v/other-flags"), "Content-Encoding") is None

    # a key with a blank and a control byte goes out escaped
    r = req(port, "/k/a%20b%01")
    assert status(r) == 200 and body(r) == b"escaped key", r

    r = req(port, "/v/a.html", method="HEAD")
    assert status(r) == 200 and body(r) == b""
    assert header(r, "Content-Length") == b"5"

    # a missing key is a 404 the error pages handle
    r = req(port, "/v/missing")
    assert status(r) == 200 and body(r) == b"not cached", r
    server.wait_log(b'key: "/v/missing" was not found by memcached')

    for method in ("POST", "PUT", "DELETE"):
        r = req(port, "/v/a.html", method=method,
                extra=b"Content-Length: 3\r\n\r\nabc")
        assert status(r) == 405, (method, r)


def test_not_found_moves_to_the_next_server_when_asked(server, mc):
    empty, full = mc(), mc()
    client(full).set("/n/x", b"from the second")

    port = start(server,
                 "location /n/ { set $memcached_key $uri;"
                 " memcached_pass both; memcached_next_upstream not_found; }"
                 "\nlocation /o/ { set $memcached_key /n/x;"
                 " memcached_pass first; }",
                 http=f"upstream both {{ server {empty.addr};"
                      f" server {full.addr} backup; }}\n"
                      f"upstream first {{ server {empty.addr}; }}")

    r = req(port, "/n/x")
    assert status(r) == 200 and body(r) == b"from the second", r

    # without it the first server's answer stands
    assert status(req(port, "/o/x")) == 404


def test_the_key_must_be_set(server, mc):
    m = mc()
    port = start(server,
                 "location / { set $memcached_key $arg_k;"
                 f" memcached_pass {m.addr}; }}")
    assert status(req(port, "/x")) == 500
    server.wait_log(b'the "$memcached_key" variable is not set')


HOSTILE = [
    # (answer, status, body the client gets or None, log line)
    (b"VALUE /h 0 3\r\nhello\r\nEND\r\n", 200, b"hel",
     "memcached sent invalid trailer"),
    (b"VALUE /h 0 12\r\nhello\r\nEND\r\n", 200, b"hello\r\nEND\r\n",
     "memcached sent invalid trailer"),
    (b"VALUE /other 0 5\r\nhello\r\nEND\r\n", 502, None,
     'memcached sent invalid key in response "VALUE /other 0 5"'),
    (b"VALUE /h\r\n", 502, None, "memcached sent invalid key"),
    (b"VALUE /h 0 five\r\n", 502, None, "memcached sent invalid length"),
    (b"VALUE /h 0 9223372036854775807\r\n", 502, None,
     "memcached sent invalid length"),
    (b"VALUE /h 0 -1\r\n", 502, None, "memcached sent invalid length"),
    (b"SERVER_ERROR out of memory\r\n", 502, None,
     'memcached sent invalid response: "SERVER_ERROR out of memory"'),
    (b"VALUE /h 0 5\n", 502, None, "memcached sent invalid response"),
    (b"", 502, None, "upstream prematurely closed connection"),
]


def test_hostile_answers_get_a_clear_status(server, raws):
    peers = [raws(send(answer)) for answer, _, _, _ in HOSTILE]
    port = start(server, "\n".join(
        f"location /{i}/ {{ set $memcached_key /h;"
        f" memcached_pass {p.addr}; memcached_read_timeout 2s; }}"
        for i, p in enumerate(peers)))

    for i, (_, want, got, log) in enumerate(HOSTILE):
        r = req(port, f"/{i}/")
        assert status(r) == want, (i, r)
        if got is not None:
            assert body(r) == got, (i, r)
        server.wait_log(log.encode())
        assert peers[i].seen == [b"get /h\r\n"]


def test_a_value_cut_short_closes_the_client_connection(server, raws):
    p = raws(send(b"VALUE /h 0 100\r\nonly this"))
    port = start(server, "location / { set $memcached_key /h;"
                 f" memcached_pass {p.addr}; }}")
    r = req(port, "/", extra=b"Connection: keep-alive\r\n")
    assert status(r) == 200 and header(r, "Content-Length") == b"100"
    # the connection ends with what came: a cut body, never a padded one
    assert body(r) == b"only this"
    server.wait_log(b"upstream prematurely closed connection")


def test_silence_and_a_missing_end_time_out(server, raws):
    quiet = raws(send(b"", hold=5))
    no_end = raws(send(b"VALUE /h 0 5\r\nhello", hold=5))
    port = start(server,
                 "memcached_read_timeout 1s;\n"
                 f"location /q {{ set $memcached_key /h;"
                 f" memcached_pass {quiet.addr}; }}\n"
                 f"location /e {{ set $memcached_key /h;"
                 f" memcached_pass {no_end.addr}; }}")

    r = req(port, "/q")
    assert status(r) == 504, r
    server.wait_log(b"upstream timed out")

    # the value went out whole; only the trailer never came
    r = req(port, "/e")
    assert status(r) == 200 and body(r) == b"hello", r
    server.wait_log(b"upstream timed out", count=2)


def test_configuration_errors(velno, prefix):
    cases = [
        ("location / { memcached_pass 127.0.0.1:1; }",
         'unknown "memcached_key" variable'),
        ("location / { set $memcached_key x; memcached_pass 127.0.0.1:1;"
         " memcached_pass 127.0.0.1:2; }",
         '"memcached_pass" directive is duplicate'),
        ("memcached_next_upstream http_502;", 'invalid value "http_502"'),
    ]
    conf = prefix / "conf" / "t.conf"
    for text, message in cases:
        conf.write_text("events { }\nhttp { server { listen 127.0.0.1:1;\n"
                        f"{text} }} }}\n")
        out = velno("-p", str(prefix), "-c", str(conf), "-t")
        assert out.returncode != 0, text
        assert message in out.stderr.decode(), (text, out.stderr)
