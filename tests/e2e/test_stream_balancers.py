"""The stream balancers and zone end to end through socat upstreams that
name themselves in a first line and then echo: hash keys of client
addresses land where the test's own model of the hash says over 1,000
sessions and a consistent ring moves only the keys of a removed server;
least_conn and random two go around held sessions; random keeps its
weights; a zone shares failures and connection counts between two
workers; `resolve` servers follow dnsmasq's answers; the configuration
messages."""
import os
import re
import signal
import socket
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import run_velno
from dnspeers import Dnsmasq
from server import free_port, wait_for
from test_upstream_balancers import model_hash, model_ring, ring_pick


class Socat:
    """socat on 127.0.0.1:port: each connection gets "NAME\\n", then its
    own bytes back until it closes."""

    def __init__(self, name, port=None, delay="", host="127.0.0.1"):
        self.name = name
        self.host = host
        self.port = port or free_port()
        self.proc = subprocess.Popen(
            ["socat", f"TCP-LISTEN:{self.port},bind={host},fork,"
             "reuseaddr,backlog=128", f"SYSTEM:{delay}echo {name}; exec cat"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        wait_for(self._listens, what=f"socat {name}")

    @property
    def addr(self):
        return f"{self.host}:{self.port}"

    def _listens(self):
        try:
            with socket.create_connection((self.host, self.port), 1) as s:
                return s.recv(16).startswith(self.name.encode())
        except OSError:
            return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)


@pytest.fixture
def socats():
    made = []

    def make(name, port=None, delay="", host="127.0.0.1"):
        made.append(Socat(name, port, delay, host))
        return made[-1]
    yield make
    for s in made:
        s.stop()


def open_session(port, source="127.0.0.1"):
    """A session through velno with the upstream's name read off it."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10,
                                 source_address=(source, 0))
    line = b""
    while not line.endswith(b"\n"):
        chunk = s.recv(64)
        assert chunk, f"closed after {line!r}"
        line += chunk
    return s, line.decode().strip()


def who(port, source="127.0.0.1"):
    s, name = open_session(port, source)
    s.close()
    return name


def many(port, sources):
    """The upstream of one short session per source, eight at a time."""
    with ThreadPoolExecutor(8) as pool:
        return list(pool.map(lambda a: who(port, a), sources))


def sources(n):
    return [f"127.0.{1 + i // 250}.{1 + i % 250}" for i in range(n)]


def start(server, ups, workers=1, extra=""):
    port = free_port()
    server.start(f"worker_processes {workers};\n"
                 "error_log logs/error.log info;\nevents { }\n"
                 f"stream {{\n{ups}\n{extra}"
                 f"server {{ listen 127.0.0.1:{port}; proxy_pass g; }}\n}}\n",
                 expect_children=workers)
    return port


def group(ps, method, params=None, name="g"):
    params = params or [""] * len(ps)
    lines = "".join(f"server {p.addr} {x};\n" for p, x in zip(ps, params))
    return f"upstream {name} {{ {method}\n{lines}}}\n"


def reload(server, conf):
    old = set(server.workers())
    server.write_conf(conf)
    assert server.signal("reload").returncode == 0
    wait_for(lambda: server.workers() and not (set(server.workers()) & old),
             what="the new workers")


def test_hash_keeps_each_key_on_its_server_over_1000_sessions(server,
                                                              socats):
    ps = [socats(str(i)) for i in range(3)]
    port = start(server, group(ps, "hash $remote_addr;",
                               ["", "weight=2", ""]))
    keys = sources(250)
    got = many(port, keys * 4)
    for i, k in enumerate(keys):
        picks = {got[i + 250 * r] for r in range(4)}
        assert picks == {str(model_hash(k, [1, 2, 1]))}, k
    counts = [got.count(str(i)) for i in range(3)]
    assert sum(counts) == 1000 and min(counts) > 100, counts


def test_consistent_hash_moves_only_the_keys_of_a_removed_server(server,
                                                                 socats):
    ps = [socats(str(i)) for i in range(4)]
    port = start(server, group(ps, "hash $remote_addr consistent;"))
    keys = sources(500)
    ring = model_ring([(p.addr, 1) for p in ps])
    before = many(port, keys)
    assert before == [str(ring_pick(ring, k)) for k in keys]
    assert set(before) == {"0", "1", "2", "3"}

    # server 3 leaves: its keys spread over the others, no other key moves
    reload(server, server.conf.read_text().replace(
        f"server {ps[3].addr} ;\n", ""))
    ring3 = model_ring([(p.addr, 1) for p in ps[:3]])
    after = many(port, keys)
    assert after == [str(ring_pick(ring3, k)) for k in keys]
    moved = [k for k, b, a in zip(keys, before, after) if b != a]
    assert all(b == "3" for b, a in zip(before, after) if b != a)
    assert len(moved) == before.count("3")
    assert len(moved) < len(keys) // 2


def wait_closed(server, n):
    # the proxy ends a session (and frees its peer) after the client left
    server.wait_log(b"client disconnected", count=n)


def test_least_conn_sends_new_sessions_around_held_ones(server, socats):
    ps = [socats(str(i)) for i in range(3)]
    port = start(server, group(ps, "least_conn;", ["weight=2", "", ""]))
    held = [open_session(port) for _ in range(8)]
    names = [n for _, n in held]
    # two per unit of weight each
    assert sorted(names) == ["0"] * 4 + ["1"] * 2 + ["2"] * 2, names

    # the sessions of server 1 end: the next two go there
    for s, n in held:
        if n == "1":
            s.close()
    wait_closed(server, 2)
    more = [open_session(port) for _ in range(2)]
    assert [n for _, n in more] == ["1", "1"]
    for s, _ in held + more:
        s.close()


def test_random_two_never_adds_to_the_one_busiest_server(server, socats):
    ps = [socats(str(i)) for i in range(3)]
    port = start(server, group(ps, "random two least_conn;"))
    held, conns = [], {"0": 0, "1": 0, "2": 0}
    for i in range(40):
        most = max(conns.values())
        busiest = [n for n, c in conns.items() if c == most]
        s, n = open_session(port)
        held.append(s)
        if len(busiest) == 1:
            assert n != busiest[0], (i, conns)
        conns[n] += 1
    for s in held:
        s.close()


def test_random_keeps_the_weights_over_1000_sessions(server, socats):
    ps = [socats(str(i)) for i in range(2)]
    port = start(server, group(ps, "random;", ["weight=3", ""]))
    got = many(port, ["127.0.0.1"] * 1000)
    # 750 expected; 7 standard deviations either way
    assert 650 <= got.count("0") <= 850, got.count("0")
    assert got.count("0") + got.count("1") == 1000


def test_least_time_first_byte_prefers_the_quick_server(server, socats):
    quick = socats("0")
    # the slow one answers half a second after the connect
    slow = socats("1", delay="sleep 0.5; ")
    port = start(server, group([quick, slow], "least_time first_byte;"))
    got = []
    for i in range(10):
        got.append(who(port))
        # one worker: the session's end (and its average) comes before
        # the next session is taken
        wait_closed(server, i + 1)
    # both start at 0 and tie; once the slow one is measured, 520 ms
    # against the quick one's 20 ms steps, it is passed over
    assert got.count("1") <= 2 and got[-8:] == ["0"] * 8, got


# -- zones over two workers -----------------------------------------------

def worker_pids(server):
    """The workers that proxied a session so far, from their log lines."""
    return set(re.findall(rb"\] (\d+)#\d+: \*\d+ client [^ ]+ connected",
                          server.log_text()))


def spread(server, port, n=40, rounds=10):
    """Sessions in batches until both workers proxied some (bounded)."""
    got = []
    for _ in range(rounds):
        got += many(port, ["127.0.0.1"] * n)
        if len(worker_pids(server)) >= 2:
            break
    return got


def test_zone_counts_a_failure_once_for_both_workers(server, socats):
    good = socats("0")
    dead = free_port()
    port = start(server, "upstream g { zone gz 64k;\n"
                 f"server 127.0.0.1:{dead} max_fails=1 fail_timeout=60s;\n"
                 f"server {good.addr}; }}\n", workers=2)
    # one at a time first: the refused server is tried, and counted
    # failed before the session goes on to the good one
    got = [who(port) for _ in range(2)]
    server.wait_log(b"connect() failed")
    got += spread(server, port)
    assert set(got) == {"0"}
    # one refused connect put the server out for every worker
    assert server.log_text().count(b"connect() failed") == 1


def test_zone_shares_the_connection_counts(server, socats):
    ps = [socats(str(i)) for i in range(2)]
    port = start(server, "upstream g { zone gz 64k; least_conn;\n"
                 f"server {ps[0].addr} max_conns=1;\n"
                 f"server {ps[1].addr}; }}\n", workers=2)
    held, name = None, None
    for _ in range(4):
        held, name = open_session(port)
        if name == "0":
            break
        held.close()
    assert name == "0"
    # server 0 is full for whichever worker takes the next sessions
    got = spread(server, port, n=16, rounds=5)
    held.close()
    assert set(got) == {"1"}, got


def test_zone_directive_messages(prefix):
    for text, message in [
        ("zone gz 4k;", 'zone "gz" is too small'),
        ("zone gz 1q;", 'invalid zone size "1q"'),
        ('zone "";', 'invalid zone name ""'),
        ("zone a; zone b;", '"zone" directive is duplicate'),
        ("server a.test:1 resolve;",
         'resolving names at run time requires upstream "g"'),
        ("zone gz; server a.test:1 resolve;",
         'no resolver defined to resolve names at run time in upstream "g"'),
    ]:
        extra = "" if "resolve;" in text else "server 127.0.0.1:1;"
        rc, err = conf_test(prefix, f"upstream g {{ {text} {extra} }}")
        assert rc != 0 and message in err, (text, err)


# -- resolve ----------------------------------------------------------------

def try_name(port):
    """The upstream's name, or None when the session closed without one
    (no server to go to)."""
    try:
        s, name = open_session(port)
    except AssertionError:
        return None
    s.close()
    return name


def rehost(d, pairs):
    d.hosts.write_text("".join(f"{a} {n}\n" for a, n in pairs))
    os.kill(d.proc.pid, signal.SIGHUP)


@pytest.fixture
def dns(tmp_path):
    made = []

    def make(**kw):
        made.append(Dnsmasq(tmp_path, **kw))
        return made[-1]
    yield make
    for d in made:
        d.stop()


@pytest.mark.parametrize("level", ["stream", "upstream"])
def test_resolved_servers_follow_the_answers(server, socats, dns, level):
    bport = free_port()
    socats("a", bport, host="127.0.0.2")
    socats("b", bport, host="127.0.0.3")
    d = dns(hosts=[("127.0.0.2", "app.test")])
    resolver = f"resolver 127.0.0.1:{d.port} valid=1s;\n"
    port = start(server,
                 "upstream g { zone gz 64k; least_conn;\n"
                 + (resolver if level == "upstream" else "")
                 + f"server app.test:{bport} resolve; }}\n",
                 workers=2,
                 extra=(resolver if level == "stream" else ""))

    def seen(n=12):
        return set(many(port, ["127.0.0.1"] * n))

    wait_for(lambda: seen(4) == {"a"}, what="the first answer")

    rehost(d, [("127.0.0.2", "app.test"), ("127.0.0.3", "app.test")])
    wait_for(lambda: seen() == {"a", "b"}, what="the added address")

    rehost(d, [("127.0.0.3", "app.test")])
    wait_for(lambda: seen() == {"b"}, what="the removed address")

    # the name gone: its peers go with it, sessions find no server
    rehost(d, [])
    wait_for(lambda: {try_name(port) for _ in range(4)} == {None},
             what="the peers to go")
    server.wait_log(b"app.test could not be resolved (3: Host not found)")
    server.wait_log(b"no live upstreams")


def test_a_reload_carries_the_resolved_servers_over(server, socats, dns):
    bport = free_port()
    socats("a", bport, host="127.0.0.2")
    d = dns(hosts=[("127.0.0.2", "app.test")])
    port = start(server, "upstream g { zone gz 64k;\n"
                 f"resolver 127.0.0.1:{d.port} valid=1s;\n"
                 f"server app.test:{bport} resolve max_fails=0; }}\n",
                 workers=2)
    wait_for(lambda: try_name(port) == "a", what="the first answer")
    # no name server for the new workers: what they have is carried over
    d.stop()
    reload(server, server.conf.read_text().replace("64k", "128k"))
    assert set(many(port, ["127.0.0.1"] * 12)) == {"a"}


def conf_test(prefix, text):
    (prefix / "conf" / "velno.conf").write_text(
        "events { }\nstream { " + text + " }\n")
    r = run_velno("-t", "-p", str(prefix))
    return r.returncode, r.stderr.decode()


@pytest.mark.parametrize("text,rc,message", [
    ("upstream g { hash $remote_addr; server 127.0.0.1:1 backup; }", 1,
     'balancing method does not support parameter "backup"'),
    ("upstream g { random two; server 127.0.0.1:1 backup; }", 1,
     'balancing method does not support parameter "backup"'),
    ("upstream g { random; least_time first_byte; server 127.0.0.1:1;"
     " server 127.0.0.1:2 backup; }", 0, "load balancing method redefined"),
    ("upstream g { least_time connect inflight; hash $remote_port;"
     " server 127.0.0.1:1; }", 0, "load balancing method redefined"),
    ("upstream g { least_time header; server 127.0.0.1:1; }", 1,
     'invalid value "header"'),
    ("upstream g { hash $nosuch; server 127.0.0.1:1; }", 1,
     'unknown "nosuch" variable'),
])
def test_configuration_messages(prefix, text, rc, message):
    got, err = conf_test(prefix, text)
    assert (got != 0) == bool(rc), err
    assert message in err, err
