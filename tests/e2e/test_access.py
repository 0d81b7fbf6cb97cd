"""allow and deny end to end: first match, levels that inherit nothing,
satisfy any, mapped IPv6 clients and the log lines."""
import socket

import pytest

from access_util import start, get, status, body


def test_first_match_and_levels(server):
    port = start(server, r"""
        allow 127.0.0.2;
        allow 127.0.0.4/31;
        deny all;
        location / { test_value "in"; }
        location /own { allow 127.0.0.9; deny 127.0.0.0/8; test_value own; }
        location /open { allow 10.0.0.1; test_value open; }
        location /any { satisfy any; deny all; test_value any; }
    """)
    cases = [("/", "127.0.0.2", 200), ("/", "127.0.0.3", 403),
             ("/", "127.0.0.4", 200), ("/", "127.0.0.5", 200),
             ("/", "127.0.0.6", 403),
             # a level with its own rules inherits none of the server's
             ("/own", "127.0.0.9", 200), ("/own", "127.0.0.2", 403),
             ("/open", "127.0.0.3", 200)]
    for path, source, want in cases:
        assert status(get(port, path, source=source)) == want, (path, source)
    log = server.log_text()
    # one line per refusal in satisfy all: /, /, /own
    assert log.count(b"access forbidden by rule") == 3
    # satisfy any: the refusal is logged once, by the post-access step
    assert status(get(port, "/any", source="127.0.0.7")) == 403
    server.wait_log(b"access forbidden by rule", count=4)
    assert server.log_text().count(b"access forbidden by rule") == 4


def test_ipv6_and_mapped_clients(server):
    if not socket.has_ipv6:
        pytest.skip("no IPv6")
    port = start(server, r"""
        location /v4 { deny 127.0.0.1; allow all; test_value v4; }
        location /v6 { allow ::1; deny all; test_value v6; }
        location /only6 { deny ::ffff:127.0.0.1; allow ::/0; test_value o6; }
    """, listen=["127.0.0.1:{port}", "[::1]:{port}"])
    # ::1 passes allow ::1; 127.0.0.1 meets the "all" rule of the v4 list
    assert status(get(port, "/v6", host="::1")) == 200
    assert status(get(port, "/v6")) == 403
    assert status(get(port, "/v4", host="::1")) == 200
    assert status(get(port, "/v4")) == 403


def test_mapped_client_meets_ipv4_rules(server):
    if not socket.has_ipv6:
        pytest.skip("no IPv6")
    port = start(server, r"""
        location /v4 { deny 127.0.0.0/8; allow all; test_value v4; }
        location /only6 { deny ::ffff:127.0.0.1; allow ::/0; test_value o6; }
        location /addr { test_value $remote_addr; }
    """, listen=["[::]:{port} ipv6only=off"])
    assert body(get(port, "/addr")) == b"::ffff:127.0.0.1"
    # a client of 127.0.0.1 arrives as ::ffff:127.0.0.1
    assert status(get(port, "/v4")) == 403
    # with IPv6 rules only, the mapped address is compared with those
    assert status(get(port, "/only6")) == 403
    assert status(get(port, "/only6", host="::1")) == 200


def check(velno, prefix, text):
    (prefix / "conf" / "velno.conf").write_text(
        "error_log logs/error.log notice;\nevents { }\nhttp {\nserver {\n"
        "listen 127.0.0.1:1;\n" + text + "\n}\n}\n")
    return velno("-p", str(prefix), "-t")


def test_rule_syntax(velno, prefix):
    for arg in ["unix:", "10.0.0.256", "10.0.0.0/33", "all6", "::1/129"]:
        p = check(velno, prefix, f"location / {{ allow {arg}; }}")
        assert p.returncode != 0, arg
        assert f'invalid parameter "{arg}"'.encode() in p.stderr, p.stderr
    p = check(velno, prefix, "location / { deny 192.168.1.1/24; }")
    assert p.returncode == 0, p.stderr
    assert b"low address bits of 192.168.1.1/24 are meaningless" in p.stderr
