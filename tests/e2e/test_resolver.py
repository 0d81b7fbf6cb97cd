"""The resolver end to end: an HTTP location with test_resolve asks,
dnsmasq or a hand-written name server answers.  Addresses of both
families, CNAME, SRV and PTR, the cache and its TTLs, TCP after
truncation, the timeout, resends to the next server, and hostile answers
that cost only their own request."""
import time
import urllib.parse

import pytest

from dnspeers import (Dnsmasq, FakeDns, a, aaaa, framed, labels,
                      parse_query, response)
from httpsite import answers, exchange, status_and_body
from server import Server, free_port, wait_for

# every test here runs under each event method
pytestmark = pytest.mark.each_method


def conf(port, resolver=None, timeout=None):
    loc = ""
    if resolver:
        loc += f"resolver {resolver};\n"
    if timeout:
        loc += f"resolver_timeout {timeout};\n"
    return ("error_log logs/error.log info;\nevents { }\n"
            f"http {{ server {{ listen 127.0.0.1:{port};\n"
            "location = /up { test_content 200 2 1; }\n"
            f"location /r/ {{ {loc} test_resolve; }} }} }}\n")


@pytest.fixture
def velno_resolve(prefix):
    """Starts velno with a resolving location; ask(name) gives its
    answer text."""
    servers = []

    def start(resolver=None, timeout=None):
        port = free_port()
        srv = Server(prefix)
        servers.append(srv)
        srv.start(conf(port, resolver, timeout))
        wait_for(lambda: answers(port), what="the resolving location")

        def ask(name, wait=15.0):
            path = urllib.parse.quote(name, safe="/:.")
            reply = exchange(port, f"GET /r/{path} HTTP/1.0\r\n\r\n"
                             .encode(), wait)
            head, body = status_and_body(reply)
            assert head == b"HTTP/1.1 200 OK", reply
            assert b"\r\nContent-Type: text/plain\r\n" in reply, reply
            return body.decode()
        ask.server = srv
        ask.port = port
        return ask

    yield start
    for srv in servers:
        srv.kill()


@pytest.fixture
def dnsmasq(tmp_path):
    peers = []

    def start(*args, hosts=()):
        d = Dnsmasq(tmp_path, args, hosts)
        peers.append(d)
        return d

    yield start
    for d in peers:
        d.stop()


@pytest.fixture
def fake_dns():
    peers = []

    def start(handler, port=None):
        f = FakeDns(handler, port)
        peers.append(f)
        return f

    yield start
    for f in peers:
        f.stop()


def test_addresses_aliases_services_and_names(velno_resolve, dnsmasq):
    d = dnsmasq("--local-ttl=60", "--host-record=www.test,192.0.2.10",
                "--host-record=six.test,2001:db8::6",
                "--host-record=both.test,192.0.2.11,2001:db8::11",
                "--cname=alias.test,www.test",
                "--srv-host=_http._tcp.svc.test,www.test,8080,10,5",
                "--srv-host=_http._tcp.svc.test,six.test,8081,20,1")
    ask = velno_resolve(f"127.0.0.1:{d.port}")

    cases = [
        ("www.test", "state 0\n192.0.2.10\n"),
        ("WWW.Test.", "state 0\n192.0.2.10\n"),
        ("six.test", "state 0\n2001:db8::6\n"),
        ("both.test", "state 0\n192.0.2.11\n2001:db8::11\n"),
        ("alias.test", "state 0\n192.0.2.10\n"),
        ("srv/http/svc.test", "state 0\n192.0.2.10:8080 www.test 10 5\n"
                              "[2001:db8::6]:8081 six.test 20 1\n"),
        ("ptr/192.0.2.10", "state 0\nwww.test\n"),
        ("ptr/2001:db8::6", "state 0\nsix.test\n"),
        ("nowhere.test", "state 3 Host not found\n"),
        # dnsmasq refuses reverse names outside its local data
        ("ptr/192.0.2.99", "state 5 Operation refused\n"),
        ("192.0.2.77", "state 0\n192.0.2.77\n"),
        ("a..test", "state 3 Host not found\n"),
        ("x" * 64 + ".test", "state 3 Host not found\n"),
    ]
    for line, want in cases:
        assert ask(line) == want, line


def test_answers_live_for_their_ttl_errors_not_at_all(velno_resolve,
                                                      dnsmasq):
    cached = dnsmasq("--local-ttl=60", "--host-record=www.test,192.0.2.10")
    ask = velno_resolve(f"127.0.0.1:{cached.port} ipv6=off")

    for _ in range(3):
        assert ask("www.test") == "state 0\n192.0.2.10\n"
        assert ask("nx.test") == "state 3 Host not found\n"

    assert cached.queries("query[A] www.test") == 1
    assert cached.queries("query[A] nx.test") == 3


def test_a_ttl_of_zero_or_valid(velno_resolve, dnsmasq):
    # measured: without --local-ttl dnsmasq answers with TTL 0
    d = dnsmasq("--host-record=www.test,192.0.2.10")
    ask = velno_resolve(f"127.0.0.1:{d.port} ipv6=off")
    ask("www.test")
    time.sleep(1.1)
    ask("www.test")
    assert d.queries("query[A] www.test") == 2

    ask2 = velno_resolve(f"127.0.0.1:{d.port} ipv6=off valid=30s")
    before = d.queries("query[A] www.test")
    ask2("www.test")
    time.sleep(1.1)
    ask2("www.test")
    assert d.queries("query[A] www.test") == before + 1


def test_sixty_addresses_come_over_tcp(velno_resolve, dnsmasq):
    hosts = [(f"192.0.2.{i}", "many.test") for i in range(1, 61)]
    d = dnsmasq("--local-ttl=60", hosts=hosts)
    ask = velno_resolve(f"127.0.0.1:{d.port}")

    out = ask("many.test").splitlines()
    assert out[0] == "state 0"
    assert sorted(out[1:]) == sorted(h[0] for h in hosts)


def test_without_a_resolver(velno_resolve):
    ask = velno_resolve()
    assert ask("www.test") == "no resolver\n"
    assert ask("ptr/192.0.2.1") == "no resolver\n"
    # a dotted address needs no name server
    assert ask("192.0.2.1") == "state 0\n192.0.2.1\n"


def test_a_silent_server_ends_the_request_by_its_timeout(velno_resolve,
                                                         fake_dns):
    f = fake_dns(lambda msg, tcp: [])
    ask = velno_resolve(f"127.0.0.1:{f.port}", timeout="1s")
    start = time.monotonic()
    assert ask("www.test") == "state 10060 Operation timed out\n"
    assert 0.9 < time.monotonic() - start < 5


def test_the_next_server_is_asked_after_five_seconds(velno_resolve, fake_dns):
    silent = fake_dns(lambda msg, tcp: [])

    def answers(msg, tcp):
        ident, qname, name, qtype = parse_query(msg)
        return [response(ident, qname, qtype,
                         [a("192.0.2.5")] if qtype == 1 else [])]

    second = fake_dns(answers)
    ask = velno_resolve(f"127.0.0.1:{silent.port} 127.0.0.1:{second.port}",
                        timeout="20s")
    start = time.monotonic()
    assert ask("resend.test", wait=25) == "state 0\n192.0.2.5\n"
    took = time.monotonic() - start
    assert 4 < took < 12
    assert silent.seen and second.seen
    assert second.seen[0][0] - silent.seen[0][0] > 4


def test_config_errors(velno, prefix):
    port = free_port()
    cases = [
        ("127.0.0.1 valid=abc", "invalid parameter: valid=abc"),
        ("127.0.0.1 ipv4=maybe", "invalid parameter: ipv4=maybe"),
        ("127.0.0.1 ipv4=off ipv6=off",
         '"ipv4" and "ipv6" cannot both be "off"'),
        ("ipv6=off", "no name servers defined"),
        ("127.0.0.1:70000", 'in resolver "127.0.0.1:70000"'),
    ]
    for words, text in cases:
        (prefix / "conf" / "velno.conf").write_text(conf(port, words))
        r = velno("-t", "-p", str(prefix))
        assert r.returncode != 0, words
        assert text.encode() in r.stderr, (words, r.stderr)

    # the resolver of the test build's TLS listeners checks the same words
    (prefix / "conf" / "velno.conf").write_text(
        "test_resolver 127.0.0.1;\ntest_resolver 127.0.0.2;\n"
        + conf(port))
    r = velno("-t", "-p", str(prefix))
    assert b'"test_resolver" directive is duplicate' in r.stderr


def test_unreadable_names_are_refused(velno_resolve):
    ask = velno_resolve()
    for path, text in [("/r/ptr/300.1.1.1", b"bad address\n"),
                       ("/r/srv/http", b"bad service\n")]:
        reply = exchange(ask.port, f"GET {path} HTTP/1.0\r\n\r\n"
                         .encode())
        assert status_and_body(reply) == (b"HTTP/1.1 400 Bad Request",
                                          text), reply


# What dnsmasq never sends: answers written by hand.

def by_name(table):
    """A handler answering each question name with table[name](query)."""
    def handler(msg, tcp):
        ident, qname, name, qtype = parse_query(msg)
        if qtype != 1:
            out = [response(ident, qname, qtype, [])]
        else:
            out = table[name](ident, qname, qtype, tcp)
        return [framed(m) for m in out] if tcp else out
    return handler


def test_a_forged_answer_then_the_genuine_one(velno_resolve, fake_dns):
    def forged_first(ident, qname, qtype, tcp):
        return [response(ident ^ 0x5555, qname, qtype, [a("192.0.2.66", 0)]),
                response(ident, qname, qtype, [a("192.0.2.1")])]

    f = fake_dns(by_name({"f.test": forged_first}))
    ask = velno_resolve(f"127.0.0.1:{f.port}", timeout="5s")
    assert ask("f.test") == "state 0\n192.0.2.1\n"
    ask.server.wait_log(b"wrong ident ")
    assert b"in DNS response for f.test, expect " in ask.server.log_text()


def test_hostile_answers_cost_only_their_own_request(velno_resolve, fake_dns):
    def ad_bit(ident, qname, qtype, tcp):
        return [response(ident, qname, qtype, [a("192.0.2.66")],
                         flags=0x81a0)]

    def loop(ident, qname, qtype, tcp):
        msg = response(ident, qname, qtype, [(5, b"\xc0\x00", 300)])
        # the CNAME's data points at itself
        off = len(msg) - 2
        return [msg[:off] + bytes([0xc0 | off >> 8, off & 0xff])]

    def short(ident, qname, qtype, tcp):
        return [response(ident, qname, qtype, [a("192.0.2.66")])[:-3],
                b"\x00\x01\x02"]

    def label_type(ident, qname, qtype, tcp):
        return [response(ident, qname, qtype, [(5, b"\x80ab\x00", 300)])]

    def truncated_twice(ident, qname, qtype, tcp):
        return [response(ident, qname, qtype, [], flags=0x8380)]

    def big(ident, qname, qtype, tcp):
        return [response(ident, qname, qtype, [a("192.0.2.66")])
                + b"\0" * 5000]

    def good(ident, qname, qtype, tcp):
        return [response(ident, qname, qtype, [a("192.0.2.1")])]

    f = fake_dns(by_name({"ad.test": ad_bit, "loop.test": loop,
                          "short.test": short, "label.test": label_type,
                          "tc.test": truncated_twice, "big.test": big,
                          "good.test": good}))
    ask = velno_resolve(f"127.0.0.1:{f.port} ipv6=off", timeout="1s")

    texts = {
        "ad.test": b"invalid UDP DNS response",
        "loop.test": b"compression pointers loop in DNS response",
        "short.test": b"short DNS response",
        "label.test": b"invalid label type in DNS response",
        "tc.test": b"invalid TCP DNS response",
        "big.test": b"WSARecv() failed",
    }
    for name, text in texts.items():
        assert ask(name) == "state 10060 Operation timed out\n", name
        assert text in ask.server.log_text(), name
        assert ask("good.test") == "state 0\n192.0.2.1\n", name

    # socket errors name the name server
    assert f" while resolving, resolver: 127.0.0.1:{f.port}".encode() \
        in ask.server.log_text()


def test_tcp_answers_in_one_segment_split_and_of_65535_bytes(velno_resolve,
                                                             fake_dns):
    def handler(msg, tcp):
        ident, qname, name, qtype = parse_query(msg)
        if not tcp:
            return [response(ident, qname, qtype, [], flags=0x8380)]
        if name == "split.test":
            whole = framed(response(ident, qname, qtype,
                                    [a("192.0.2.2")] if qtype == 1 else []))
            # a message of length 0 first, then the answer in two pieces
            return [b"\0\0", whole[:5], b"", whole[5:]]
        if name == "huge.test":
            if qtype != 1:
                return [framed(response(ident, qname, qtype, []))]
            head = response(ident, qname, qtype, [a("192.0.2.3")])
            pad = 65535 - len(head) - 12
            msg = response(ident, qname, qtype,
                           [a("192.0.2.3"), (99, b"\0" * pad, 300)])
            assert len(msg) == 65535
            return [framed(msg)]
        return []

    pending = {}

    def pair(msg, tcp):
        # both answers of pair.test go in one segment
        ident, qname, name, qtype = parse_query(msg)
        if not tcp:
            return [response(ident, qname, qtype, [], flags=0x8380)]
        rr = [a("192.0.2.4")] if qtype == 1 else [aaaa("2001:db8::4")]
        pending[qtype] = framed(response(ident, qname, qtype, rr))
        if len(pending) == 2:
            return [pending[1] + pending[28]]
        return []

    f = fake_dns(handler)
    ask = velno_resolve(f"127.0.0.1:{f.port}", timeout="5s")
    assert ask("split.test") == "state 0\n192.0.2.2\n"
    assert b"short DNS response" in ask.server.log_text()
    assert ask("huge.test") == "state 0\n192.0.2.3\n"

    g = fake_dns(pair)
    ask2 = velno_resolve(f"127.0.0.1:{g.port}", timeout="5s")
    assert ask2("pair.test") == "state 0\n192.0.2.4\n2001:db8::4\n"


def test_http_resolver_words_are_checked(velno, prefix):
    cases = [
        ("resolver 127.0.0.1 valid=1x;", "invalid parameter: valid=1x"),
        ("server { resolver 127.0.0.1 ipv4=off ipv6=off; }",
         '"ipv4" and "ipv6" cannot both be "off"'),
        ("server { location / { resolver ipv6=on; } }",
         "no name servers defined"),
        ("server { resolver 127.0.0.1; resolver 127.0.0.1; }",
         '"resolver" directive is duplicate'),
    ]
    for text, message in cases:
        (prefix / "conf" / "velno.conf").write_text(
            "events { }\nhttp {\n" + text + "\n}\n")
        r = velno("-t", "-p", str(prefix))
        assert r.returncode != 0, text
        assert message.encode() in r.stderr, (text, r.stderr)

    (prefix / "conf" / "velno.conf").write_text(
        "events { }\nhttp { resolver 127.0.0.1 [::1]:5353 valid=10s;\n"
        "resolver_timeout 5s;\n"
        f"server {{ listen 127.0.0.1:{free_port()}; location / {{\n"
        "resolver 127.0.0.2 ipv6=off; } } }\n")
    r = velno("-t", "-p", str(prefix))
    assert r.returncode == 0, r.stderr
