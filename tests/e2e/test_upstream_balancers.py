"""The balancers end to end through test_upstream: hash keys and ip_hash
clients land where the test's own model of the hash says, random keeps
its proportions, least_conn and least_time steer around a peer that is
held or slow.  The peers name themselves in their answers."""
import socket
import threading
import time
import zlib

import pytest

from rewrite_util import exchange, status, body
from server import free_port, wait_for
from test_upstream import peers, start, _ready  # noqa: F401 (fixture)
from upstream_peers import reply


def named(peers, n, delay=0.0):
    """n peers answering their own index; delay holds each answer."""
    out = []
    for i in range(n):
        def handler(c, line, req_body, name=str(i).encode()):
            if delay:
                time.sleep(delay)
            reply(200, name)(c, line, req_body)
        out.append(peers(handler))
    return out


def who(port, path="/x", source=None):
    req = f"GET {path} HTTP/1.0\r\nHost: h\r\n\r\n".encode()
    with socket.create_connection(("127.0.0.1", port), timeout=10,
                                  source_address=source) as s:
        s.sendall(req)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    assert status(out) == 200, out
    return int(body(out))


def group(ps, method="", params=None):
    params = params or [""] * len(ps)
    lines = "".join(f"server {p.addr} {extra};\n"
                    for p, extra in zip(ps, params))
    return f"upstream g {{ {method}\n{lines} }}"


def model_hash(key, weights):
    total, h = sum(weights), 0
    text = key.encode()
    h = (h + ((zlib.crc32(text) >> 16) & 0x7fff)) & 0xffffffff
    w = h % total
    for i, x in enumerate(weights):
        if w < x:
            return i
        w -= x
    return len(weights) - 1


def model_ring(servers):
    points = []
    for i, (server, weight) in enumerate(servers):
        host, _, port = server.rpartition(":")
        base = host.encode() + b"\0" + port.encode()
        prev = 0
        for _ in range(weight * 160):
            prev = zlib.crc32(base + prev.to_bytes(4, "little"))
            points.append((prev, i))
    points.sort(key=lambda p: p[0])
    out = []
    for p in points:
        if not out or out[-1][0] != p[0]:
            out.append(p)
    return out


def ring_pick(ring, key):
    h = zlib.crc32(key.encode())
    for point, i in ring:
        if point >= h:
            return i
    return ring[0][1]


def test_hash_keys_land_where_the_model_says(server, peers):
    ps = named(peers, 3)
    port = start(server, "location / { test_upstream g; }\n"
                 "location /c/ { test_upstream c; }",
                 http=group(ps, "hash $arg_k;", ["", "weight=2", ""])
                 + "\n" + group(ps, "hash $arg_k consistent;")
                 .replace("upstream g", "upstream c"))
    ring = model_ring([(p.addr, 1) for p in ps])
    for k in ["alpha", "beta", "gamma", "user:1", "user:2", "x" * 300]:
        assert who(port, f"/x?k={k}") == model_hash(k, [1, 2, 1]), k
        assert who(port, f"/c/?k={k}") == ring_pick(ring, k), k
    # an empty key goes round robin over all three
    assert sorted(who(port, "/c/") for _ in range(3)) == [0, 1, 2]


def test_ip_hash_keeps_a_slash_24_on_one_server(server, peers):
    ps = named(peers, 3)
    port = start(server, "location / { test_upstream g; }",
                 http=group(ps, "ip_hash;"))

    def model(a, b, c):
        h = 89
        for x in (127, a, b):
            h = (h * 113 + x) % 6271
        return h % 3

    seen = set()
    for a, b in [(0, 5), (1, 9), (2, 200), (7, 7), (30, 1), (99, 3)]:
        first = who(port, source=(f"127.{a}.{b}.1", 0))
        assert first == model(a, b, 1), (a, b)
        assert who(port, source=(f"127.{a}.{b}.77", 0)) == first
        seen.add(first)
    assert len(seen) > 1


def test_random_keeps_its_weights_over_4000_requests(server, peers):
    ps = named(peers, 2)
    port = start(server, "location / { test_upstream g; }",
                 http=group(ps, "random;", ["weight=3", ""]))
    counts = [0, 0]
    lock = threading.Lock()

    def run(n):
        for _ in range(n):
            i = who(port)
            with lock:
                counts[i] += 1
    threads = [threading.Thread(target=run, args=(1000,)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert abs(counts[0] / 4000 - 0.75) < 0.03, counts


def test_least_conn_sends_around_a_held_request(server, peers):
    release = threading.Event()

    def slow(c, line, req_body):
        if "/hold" in line:
            release.wait(10)
        reply(200, b"0")(c, line, req_body)
    ps = [peers(slow), peers(reply(200, b"1"))]
    port = start(server, "location / { test_upstream g; }",
                 http=group(ps, "least_conn;"))
    held = []
    # equal counts: the smooth round robin starts with the first peer
    t = threading.Thread(target=lambda: held.append(who(port, "/hold")))
    t.start()
    deadline = time.time() + 10
    while not ps[0].lines and time.time() < deadline:
        time.sleep(0.02)
    assert [who(port) for _ in range(5)] == [1] * 5
    release.set()
    t.join()
    assert held == [0]


def test_least_time_prefers_the_faster_peer(server, peers):
    fast = named(peers, 1)[0]

    def slow(c, line, req_body):
        time.sleep(0.3)
        reply(200, b"1")(c, line, req_body)
    ps = [fast, peers(slow)]
    port = start(server, "location / { test_upstream g; }",
                 http=group(ps, "least_time header;"))
    # both get a first request while their averages are empty
    first = sorted(who(port) for _ in range(2))
    assert first == [0, 1]
    assert [who(port) for _ in range(6)] == [0] * 6


# -- groups in a shared zone, four workers -------------------------------

def start_zone(server, ups, loc="location / { test_upstream g; }",
               workers=4):
    port = free_port()
    server.start(f"worker_processes {workers};\n"
                 "error_log logs/error.log info;\nevents { }\n"
                 f"http {{\n{ups}\nserver {{\nlisten 127.0.0.1:{port};\n"
                 "location = /__ready { return 200 ready; }\n"
                 f"{loc}\n}}\n}}\n", expect_children=workers)
    wait_for(lambda: _ready(port), what="a first answer")
    return port


def zone_group(ps, params, method="", zone="zone gz 64k;", name="g"):
    lines = "".join(f"server {p.addr} {extra};\n"
                    for p, extra in zip(ps, params))
    return f"upstream {name} {{ {zone} {method}\n{lines} }}"


def test_zone_shares_the_smooth_order_across_workers(server, peers):
    ps = named(peers, 3)
    port = start_zone(server, zone_group(ps, ["weight=5", "", ""]))
    seq = [who(port) for _ in range(14)]
    assert seq == [0, 0, 1, 0, 2, 0, 0] * 2


def test_zone_counts_max_conns_and_failures_across_workers(server, peers):
    release = threading.Event()

    def hold(c, line, req_body):
        if "/hold" in line:
            release.wait(10)
        reply(200, b"0")(c, line, req_body)

    def reset(c, line, req_body):
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                     b"\x01\x00\x00\x00\x00\x00\x00\x00")
    ps = [peers(hold), peers(reply(200, b"1")), peers(reset)]
    port = start_zone(server, zone_group(
        ps, ["max_conns=1", "", "max_fails=1 fail_timeout=60s"]))
    held = []
    t = threading.Thread(target=lambda: held.append(who(port, "/hold")))
    t.start()
    wait_for(lambda: ps[0].lines, what="the held request")
    # peer 0 is full for every worker; peer 2 fails once and then waits
    # out its fail_timeout in every worker
    got = [who(port) for _ in range(16)]
    release.set()
    t.join()
    assert held == [0]
    assert got == [1] * 16
    assert len(ps[2].lines) == 1


def test_zone_balancers_hash_and_least_conn_across_workers(server, peers):
    ps = named(peers, 3)
    ring = model_ring([(p.addr, 1) for p in ps])
    port = start_zone(
        server,
        zone_group(ps, ["", "", ""], "hash $arg_k consistent;")
        + zone_group(ps, ["weight=3", "", ""], "random two;",
                     zone="zone gz;", name="r"),
        loc="location / { test_upstream g; }\n"
            "location /r { test_upstream r; }")
    for k in ["a", "b", "c", "dd", "eee"]:
        assert who(port, f"/x?k={k}") == ring_pick(ring, k), k
    assert {who(port, "/r") for _ in range(30)} == {0, 1, 2}


def test_a_reload_maps_a_fresh_zone_for_the_new_lists(server, peers):
    ps = named(peers, 3)
    port = start_zone(server, zone_group(ps, ["weight=5", "", ""]), workers=2)
    assert [who(port) for _ in range(3)] == [0, 0, 1]
    # another size and other weights: the new workers start from the
    # new lists, the old ones go
    text = server.conf.read_text().replace("weight=5", "weight=1").replace(
        "64k", "128k")
    old = set(server.workers())
    server.write_conf(text)
    assert server.signal("reload").returncode == 0
    wait_for(lambda: len(set(server.workers()) - old) == 2
             and not (set(server.workers()) & old),
             what="the new workers alone")
    assert sorted(who(port) for _ in range(3)) == [0, 1, 2]
    assert b"cannot" not in server.log_text()


# -- sticky sessions -------------------------------------------------------

def exchange_full(port, path="/x", headers=""):
    out = exchange(port, f"GET {path} HTTP/1.0\r\nHost: h\r\n{headers}"
                         "\r\n".encode())
    assert status(out) == 200, out
    head = out.split(b"\r\n\r\n", 1)[0].decode()
    cookies = [line.split(":", 1)[1].strip() for line in head.split("\r\n")
               if line.lower().startswith("set-cookie:")]
    return int(body(out)), cookies


def md5_sid(addr):
    import hashlib
    return hashlib.md5(addr.encode()).hexdigest()


def test_sticky_cookie_binds_a_client_to_its_server(server, peers):
    ps = named(peers, 3)
    port = start_zone(server, zone_group(
        ps, ["route=alpha", "", "drain"],
        "sticky cookie srv path=/ expires=max httponly samesite=Lax"
        " domain=$http_x_domain;"))
    first, cookies = exchange_full(port, headers="X-Domain: .example.org\r\n")
    sids = ["alpha", md5_sid(ps[1].addr), md5_sid(ps[2].addr)]
    assert first in (0, 1)
    assert cookies == [
        f"srv={sids[first]}; expires=Thu, 31-Dec-37 23:55:55 GMT;"
        " max-age=315360000; domain=.example.org; httponly; samesite=Lax;"
        " path=/"]
    for i in range(3):
        # a draining server still serves the sessions bound to it
        got = {exchange_full(port, headers=f"Cookie: srv={sids[i]}\r\n")[0]
               for _ in range(8)}
        assert got == {i}, i
    # garbage and over-long ids are ignored: the balancer chooses
    for sid in ["nosuch", "x" * 300]:
        n, c = exchange_full(port, headers=f"Cookie: srv={sid}\r\n")
        assert n in (0, 1) and c[0].startswith(f"srv={sids[n]};")
    # a domain that would add attributes is left out
    _, c = exchange_full(port, headers="X-Domain: a.org; secure\r\n")
    assert "domain" not in c[0] and "secure" not in c[0], c
    # the server of the cookie down: another one, and the cookie follows
    server.write_conf(server.conf.read_text().replace("route=alpha",
                                                      "route=alpha down"))
    old = set(server.workers())
    assert server.signal("reload").returncode == 0
    wait_for(lambda: not (set(server.workers()) & old)
             and len(server.workers()) == 4, what="the new workers")
    n, c = exchange_full(port, headers="Cookie: srv=alpha\r\n")
    assert n == 1 and c[0].startswith(f"srv={sids[1]};")


def test_sticky_route_takes_the_id_from_variables(server, peers):
    ps = named(peers, 3)
    port = start_zone(server, zone_group(
        ps, ["route=a", "route=b", "route=c"],
        "sticky route $arg_r $http_x_route;"))
    for r, want in [("a", 0), ("c", 2), ("b", 1)]:
        assert {who(port, f"/x?r={r}") for _ in range(5)} == {want}
    n, cookies = exchange_full(port, headers="X-Route: c\r\n")
    assert n == 2 and cookies == []


def test_sticky_learn_follows_the_session_the_server_made(server, peers):
    made = []

    def maker(name):
        def handler(c, line, req_body):
            made.append(name)
            reply(200, name.encode(),
                  headers=[f"Set-Cookie: sess={name}-{len(made)}; path=/"])(
                c, line, req_body)
        return handler
    ps = [peers(maker("0")), peers(maker("1"))]
    learn = ("sticky learn create=$upstream_cookie_sess lookup=$cookie_sess"
             " zone=sessions:1m;")
    port = start_zone(server, zone_group(ps, ["", ""], learn))
    sessions = {}
    for _ in range(4):
        n, cookies = exchange_full(port)
        assert cookies and cookies[0].startswith(f"sess={n}-")
        sessions[cookies[0].split(";")[0].split("=", 1)[1]] = n
    assert set(sessions.values()) == {0, 1}
    for key, n in sessions.items():
        for _ in range(4):
            assert exchange_full(port, headers=f"Cookie: sess={key}\r\n")[0] \
                == n, key
    # the sessions stay across a reload
    old = set(server.workers())
    server.write_conf(server.conf.read_text().replace("1m;", "1m; "))
    assert server.signal("reload").returncode == 0
    wait_for(lambda: not (set(server.workers()) & old)
             and len(server.workers()) == 4, what="the new workers")
    for key, n in sessions.items():
        assert exchange_full(port, headers=f"Cookie: sess={key}\r\n")[0] \
            == n, key


def test_zone_backup_down_and_drain_across_workers(server, peers):
    ps = named(peers, 4)
    port = start_zone(server, zone_group(
        ps, ["max_fails=1 fail_timeout=60s", "down", "drain", "backup"],
        "least_conn;"))
    # down and draining servers get no new sessions
    assert {who(port) for _ in range(8)} == {0}
    # the only primary gone: the backup serves, in every worker
    ps[0].close()
    assert {who(port) for _ in range(8)} == {3}


# -- through proxy_pass to lighttpd ------------------------------------------

@pytest.fixture
def lighttpds(tmp_path):
    """Three lighttpd servers whose index.html names them."""
    import subprocess
    procs, ports = [], []
    for i in range(3):
        www = tmp_path / f"www{i}"
        www.mkdir()
        (www / "index.html").write_text(str(i))
        port = free_port()
        conf = tmp_path / f"lighttpd{i}.conf"
        conf.write_text(f'server.document-root = "{www}"\n'
                        'server.bind = "127.0.0.1"\n'
                        f"server.port = {port}\n"
                        f'server.errorlog = "{tmp_path}/lighttpd{i}.err"\n'
                        'index-file.names = ( "index.html" )\n')
        procs.append(subprocess.Popen(["/usr/sbin/lighttpd", "-D", "-f",
                                       str(conf)],
                                      stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        ports.append(port)
    try:
        for port in ports:
            wait_for(lambda port=port: _listening(port), what="lighttpd")
        yield ports
    finally:
        for p in procs:
            p.kill()
            p.wait()


def _listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def test_proxy_pass_to_lighttpd_by_hash_and_sticky_cookie(server,
                                                          lighttpds):
    addrs = [f"127.0.0.1:{p}" for p in lighttpds]
    servers = "".join(f"server {a};" for a in addrs)
    port = start_zone(
        server,
        f"upstream g {{ zone gz 64k; hash $arg_k consistent; {servers} }}\n"
        f"upstream s {{ zone sz 64k; {servers} sticky cookie srv; }}",
        loc="location / { proxy_pass http://g; }\n"
            "location /s/ { proxy_pass http://s/; }")
    ring = model_ring([(a, 1) for a in addrs])
    for k in ["a", "bb", "ccc", "user-9"]:
        assert who(port, f"/?k={k}") == ring_pick(ring, k), k
    n, cookies = exchange_full(port, "/s/")
    assert cookies == [f"srv={md5_sid(addrs[n])}"]
    for _ in range(6):
        assert exchange_full(port, "/s/",
                             f"Cookie: srv={md5_sid(addrs[n])}\r\n")[0] == n
