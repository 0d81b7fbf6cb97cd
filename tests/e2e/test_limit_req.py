"""limit_req end to end over four workers: burst, delay and nodelay, the
status variable, dry run, two limits, empty keys, log levels, reloads,
wrk against the rate, and the configuration's refusals."""
import re
import subprocess

from access_util import start, get, status, body, exchange, reloaded
from server import wait_for

ZONES = r"""
    limit_req_zone $binary_remote_addr zone=slow:1m rate=1r/m;
    limit_req_zone $arg_k zone=key:1m rate=30r/m;
    limit_req_zone $arg_u zone=user:1m rate=1r/m;
"""


def statuses(port, path, n, source="127.0.0.1"):
    return [status(get(port, path, source=source)) for _ in range(n)]


def test_burst_nodelay_and_status(server):
    port = start(server, r"""
        location /n { limit_req zone=slow burst=2 nodelay;
                      test_value "$limit_req_status"; }
        location /s { limit_req zone=slow; limit_req_status 429;
                      test_value s; }
        location /e { limit_req zone=key; test_value "[$limit_req_status]"; }
    """, http=ZONES)
    # 1 r/m: 0, 1 and 2 requests of excess pass, the next is refused
    assert statuses(port, "/n", 4, "127.0.0.2") == [200, 200, 200, 503]
    log = server.log_text()
    m = re.search(rb'\[error\] .*limiting requests, excess: (\d+)\.(\d{3}) '
                  rb'by zone "slow"', log)
    assert m, log
    assert 2 <= int(m.group(1)) <= 3
    assert body(get(port, "/n", source="127.0.0.3")) == b"PASSED"
    assert status(get(port, "/s", source="127.0.0.2")) == 429
    # an empty key takes no part: the status is not found
    assert body(get(port, "/e")) == b"[]"


def test_delay_and_dry_run(server):
    port = start(server, r"""
        location /d { limit_req zone=half burst=3 delay=1;
                      test_value "$limit_req_status"; }
        location /dry { limit_req zone=user burst=1; limit_req_dry_run on;
                        test_value "$limit_req_status"; }
    """, http=ZONES + "limit_req_log_level warn;\n"
       "limit_req_zone $binary_remote_addr zone=half:1m rate=2r/s;")
    got = [body(get(port, "/d", source="127.0.0.4")) for _ in range(3)]
    # 0 and 1 pass at once, 2 is held until its excess above 1 drains
    assert got[:2] == [b"PASSED", b"PASSED"], got
    assert got[2] == b"DELAYED", got
    server.wait_log(b'delaying request, excess: ')
    assert re.search(rb'\[notice\] .*delaying request, excess: \d+\.\d{3}, '
                     rb'by zone "half"', server.log_text())
    got = [body(get(port, "/dry?u=a")) for _ in range(4)]
    assert got[0] == b"PASSED"
    assert b"REJECTED_DRY_RUN" in got, got
    assert re.search(rb'\[warn\] .*limiting requests, dry run, excess',
                     server.log_text())


def test_two_limits_release_the_first(server):
    port = start(server, r"""
        location /two { limit_req zone=user burst=5 nodelay;
                        limit_req zone=key;
                        test_value "$limit_req_status"; }
        location /one { limit_req zone=user; test_value one; }
    """, http=ZONES)
    assert status(get(port, "/two?k=a&u=x")) == 200
    # refused by key: the hold on user=y is released without a charge
    assert status(get(port, "/two?k=a&u=y")) == 503
    assert status(get(port, "/one?u=y")) == 200
    # a location whose keys are all empty passes, not found
    assert body(get(port, "/two")) == b""


def test_long_keys(server):
    port = start(server, r"""
        location /k { limit_req zone=key; test_value ok; }
    """, http=ZONES)
    k = "a" * 7000
    assert statuses(port, "/k?k=" + k, 2) == [200, 503]


def test_a_key_no_zone_can_hold(server):
    port = start(server, r"""
        large_client_header_buffers 4 64k;
        location /t { limit_req zone=tiny; test_value "$limit_req_status"; }
    """, http="limit_req_zone $http_x_k zone=tiny:32k rate=1r/s;")
    resp = get(port, "/t", b"X-K: " + b"k" * 40000 + b"\r\n")
    assert status(resp) == 503
    server.wait_log(b'could not allocate node in limit_req zone "tiny"')
    assert b"[alert]" in server.log_text()
    assert b"limiting requests" not in server.log_text()
    # keys that fit are still counted
    assert status(get(port, "/t", b"X-K: a\r\n")) == 200


def test_reload_keeps_buckets_and_refuses_a_new_key(server):
    port = start(server, r"""
        location /n { limit_req zone=slow; test_value ok; }
    """, http=ZONES)
    assert statuses(port, "/n", 2, "127.0.0.5") == [200, 503]
    conf = server.conf.read_text()
    new_conf = conf.replace("location /n {", "location /m "
                            "{ test_value m; }\nlocation /n {")
    server.conf.write_text(new_conf)
    server.signal("reload")
    reloaded(port, "/m")
    assert status(get(port, "/n", source="127.0.0.5")) == 503
    server.conf.write_text(new_conf.replace("$arg_k zone=key",
                                            "$arg_j zone=key"))
    server.signal("reload")
    server.wait_log(b'limit_req "key" uses the "$arg_j" key while '
                    b'previously it used the "$arg_k" key')
    # the refused file is put back at once: a worker started later reads
    # the file on disk
    server.conf.write_text(new_conf)
    reloaded(port, "/m")


def test_wrk_passes_about_rate_times_time(server):
    port = start(server, r"""
        location /w { limit_req zone=fast burst=5 nodelay; test_value w; }
    """, http="limit_req_zone all zone=fast:1m rate=20r/s;")
    p = subprocess.run(["wrk", "-t2", "-c8", "-d2s",
                        f"http://127.0.0.1:{port}/w"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=60, check=True)
    out = p.stdout.decode()
    total = int(re.search(r"(\d+) requests in ([\d.]+)s", out).group(1))
    secs = float(re.search(r"requests in ([\d.]+)s", out).group(1))
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    refused = int(m.group(1)) if m else 0
    passed = total - refused
    # about rate x time + burst + 1 over all the workers together; a slow
    # build only lowers the total, never the share of passes per second
    want = 20 * secs + 5 + 1
    assert passed <= want + 20 * 0.5, out
    assert passed >= min(want * 0.5, total), out


def check(velno, prefix, http):
    (prefix / "conf" / "velno.conf").write_text(
        "events { }\nhttp {\n" + http + "\n}\n")
    return velno("-p", str(prefix), "-t")


def test_configuration_errors(velno, prefix):
    z = "limit_req_zone $arg_a zone=z:1m rate=1r/s;\n"
    cases = [
        ("limit_req_zone $arg_a zone=z:1m rate=0r/s;", b'invalid rate "rate=0r/s"'),
        ("limit_req_zone $arg_a zone=z:1m rate=x;", b'invalid rate "rate=x"'),
        ("limit_req_zone $arg_a zone=z:1m rate=9999999999999999r/s;",
         b'invalid rate "rate=9999999999999999r/s"'),
        ("limit_req_zone $arg_a zone=z:1m rate=9223372036855r/s;",
         b'invalid rate'),
        ("limit_req_zone $arg_a zone=z:1m foo=1;", b'invalid parameter "foo=1"'),
        ("limit_req_zone $arg_a rate=1r/s size=1;", b'invalid parameter'),
        ("limit_req_zone $arg_a zone=z:1k rate=1r/s;", b'zone "z:1k" is too small'),
        (z + "limit_req zone=z burst=0;", b'invalid burst value "burst=0"'),
        (z + "limit_req zone=z burst=9223372036855;",
         b'invalid burst value "burst=9223372036855"'),
        (z + "limit_req zone=z delay=-1;", b'invalid delay value "delay=-1"'),
        (z + "limit_req zone=z delay=9223372036855;",
         b'invalid delay value'),
        (z + "limit_req burst=1;", b'"limit_req" must have "zone" parameter'),
        (z + "limit_req zone=z; limit_req zone=z;", b"is duplicate"),
        (z + "limit_req zone=z nodelay x;", b'invalid parameter "x"'),
        (z + "limit_req_status 399;", b"value must be between 400 and 599"),
    ]
    for conf, message in cases:
        p = check(velno, prefix, conf)
        assert p.returncode != 0, conf
        assert message in p.stderr, (conf, p.stderr)
    p = check(velno, prefix, "limit_req_zone $arg_a zone=z:1m rate=9223372036854r/s;"
              "limit_req zone=z burst=9223372036854 delay=9223372036854;")
    assert p.returncode == 0, p.stderr
