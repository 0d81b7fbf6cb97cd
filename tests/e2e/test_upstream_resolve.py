"""Servers of a shared zone resolved at run time through dnsmasq: peers
follow the answers (added, removed, a name gone), a lookup that times
out keeps them, and SRV answers put the lowest priority in the primary
list with its weights, the rest in the backup list.  Backends on
127.0.0.x name themselves."""
import os
import signal

import pytest

from dnspeers import Dnsmasq
from rewrite_util import exchange, status, body
from server import free_port, wait_for
from test_upstream import _ready
from upstream_peers import Peer, reply


@pytest.fixture
def backends():
    made = []

    def make(ip, port):
        """A peer on ip:port answering its own address."""
        p = Peer(reply(200, ip.encode()), port=port, host=ip)
        made.append(p)
        return p
    yield make
    for p in made:
        p.close()


@pytest.fixture
def dns(tmp_path):
    made = []

    def make(**kw):
        d = Dnsmasq(tmp_path, **kw)
        made.append(d)
        return d
    yield make
    for d in made:
        d.stop()


def ask(port):
    """The backend's address, or the status when it is not 200."""
    out = exchange(port, b"GET /x HTTP/1.0\r\nHost: h\r\n\r\n")
    return body(out).decode() if status(out) == 200 else status(out)


def start(server, dnsport, ups, workers=2):
    port = free_port()
    server.start(f"worker_processes {workers};\n"
                 "error_log logs/error.log info;\nevents { }\n"
                 f"http {{\nresolver 127.0.0.1:{dnsport} valid=1s;\n"
                 "resolver_timeout 1s;\n"
                 f"{ups}\nserver {{\nlisten 127.0.0.1:{port};\n"
                 "location = /__ready { return 200 ready; }\n"
                 "location / { test_upstream g; }\n}\n}\n",
                 expect_children=workers)
    wait_for(lambda: _ready(port), what="a first answer")
    return port


def rehost(d, pairs):
    d.hosts.write_text("".join(f"{a} {n}\n" for a, n in pairs))
    os.kill(d.proc.pid, signal.SIGHUP)


def seen(port, n=12):
    return {ask(port) for _ in range(n)}


def test_resolved_peers_follow_the_answers(server, dns, backends):
    bport = free_port()
    for ip in ("127.0.0.2", "127.0.0.3"):
        backends(ip, bport)
    d = dns(hosts=[("127.0.0.2", "app.test")])
    port = start(server, d.port,
                 f"upstream g {{ zone gz 64k;"
                 f" server app.test:{bport} resolve; }}")
    wait_for(lambda: seen(port, 4) == {"127.0.0.2"}, what="the first answer")

    rehost(d, [("127.0.0.2", "app.test"), ("127.0.0.3", "app.test")])
    wait_for(lambda: seen(port) == {"127.0.0.2", "127.0.0.3"},
             what="the added address")

    rehost(d, [("127.0.0.3", "app.test")])
    wait_for(lambda: seen(port) == {"127.0.0.3"}, what="the removal")

    # a lookup that times out keeps the peers it had
    d.stop()
    server.wait_log(b"app.test could not be resolved (10060: Operation timed out)")
    assert seen(port, 4) == {"127.0.0.3"}


def test_a_name_that_no_longer_exists_removes_its_peers(server, dns,
                                                        backends):
    bport = free_port()
    backends("127.0.0.2", bport)
    d = dns(hosts=[("127.0.0.2", "gone.test")])
    port = start(server, d.port,
                 f"upstream g {{ zone gz 64k;"
                 f" server gone.test:{bport} resolve; }}")
    wait_for(lambda: seen(port, 2) == {"127.0.0.2"}, what="the first answer")
    rehost(d, [])
    wait_for(lambda: seen(port, 2) == {502}, what="the peers to go")
    server.wait_log(b"gone.test could not be resolved (3: Host not found)")


def test_srv_priorities_and_weights(server, dns, backends):
    bport = free_port()
    a, _, c = (backends(ip, bport)
               for ip in ("127.0.0.2", "127.0.0.3", "127.0.0.4"))
    srv = "_http._tcp.svc.test"
    d = dns(hosts=[("127.0.0.2", "a.test"), ("127.0.0.3", "b.test"),
                   ("127.0.0.4", "c.test")],
            args=[f"--srv-host={srv},a.test,{bport},10,3",
                  f"--srv-host={srv},c.test,{bport},10,1",
                  f"--srv-host={srv},b.test,{bport},20,1"])
    port = start(server, d.port,
                 "upstream g { zone gz 64k;"
                 " server svc.test service=_http._tcp resolve; }", workers=1)
    wait_for(lambda: seen(port, 4) <= {"127.0.0.2", "127.0.0.4"}
             and 502 not in seen(port, 1), what="the SRV answer")
    got = [ask(port) for _ in range(16)]
    # weights 3 and 1 from the SRV records, the backup never asked
    assert got.count("127.0.0.2") == 12 and got.count("127.0.0.4") == 4, got
    # with the primary servers down, the lower priority is the backup
    a.close()
    c.close()
    assert seen(port, 6) == {"127.0.0.3"}


def test_a_reload_carries_the_resolved_peers_over(server, dns, backends):
    bport = free_port()
    backends("127.0.0.2", bport)
    d = dns(hosts=[("127.0.0.2", "app.test")])
    port = start(server, d.port,
                 f"upstream g {{ zone gz 64k;"
                 f" server app.test:{bport} resolve max_fails=0; }}")
    wait_for(lambda: seen(port, 2) == {"127.0.0.2"}, what="the first answer")
    # no name server for the new workers: what they have is carried over
    d.stop()
    old = set(server.workers())
    server.write_conf(server.conf.read_text().replace("64k", "128k"))
    assert server.signal("reload").returncode == 0
    wait_for(lambda: not (set(server.workers()) & old)
             and len(server.workers()) == 2, what="the new workers")
    assert seen(port, 6) == {"127.0.0.2"}


def test_hundreds_of_addresses_fill_the_zone_and_say_so(server, dns,
                                                         backends):
    bport = free_port()
    backends("127.0.0.2", bport)
    # each name's answer fits in one datagram; four of them overfill
    hosts = [("127.0.0.2", "m0.test")] + [
        (f"127.1.{n}.{i + 1}", f"m{n}.test")
        for n in range(4) for i in range(25)]
    d = dns(hosts=hosts)
    lines = "".join(f" server m{n}.test:{bport} resolve;" for n in range(4))
    port = start(server, d.port,
                 f"upstream g {{ zone gz 32k; {lines} }}", workers=1)
    server.wait_log(b'cannot add new server to upstream "g", '
                    b'memory exhausted')
    assert ask(port) in ("127.0.0.2", 502)
