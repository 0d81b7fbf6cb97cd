"""The real client address end to end: X-Real-IP, X-Forwarded-For with
and without recursion, another header, the PROXY protocol, haproxy in
front, and what rules and variables then see."""
import subprocess

import pytest

from access_util import start, get, status, body, exchange
from server import free_port, wait_for

SHOW = "test_value \"$remote_addr:$remote_port $realip_remote_addr\";"


def addr(resp):
    return body(resp).decode()


def test_headers_and_recursion(server):
    port = start(server, f"""
        set_real_ip_from 127.0.0.1;
        set_real_ip_from 10.0.0.0/8;
        location /xri {{ {SHOW} }}
        location /xff {{ real_ip_header X-Forwarded-For; {SHOW} }}
        location /rec {{ real_ip_header X-Forwarded-For;
                         real_ip_recursive on; {SHOW} }}
        location /own {{ real_ip_header My-Client; {SHOW} }}
        location /low {{ real_ip_header x-real-ip; {SHOW} }}
        location /rule {{ real_ip_header X-Forwarded-For;
                          allow 1.2.3.4; deny all; {SHOW} }}
    """)
    xff = b"X-Forwarded-For: 1.2.3.4, 10.0.0.7\r\n"
    assert addr(get(port, "/xri", b"X-Real-IP: 10.9.8.7\r\n")).startswith(
        "10.9.8.7:")
    # the rightmost entry wins; with recursion the rightmost untrusted one
    assert addr(get(port, "/xff", xff)).startswith("10.0.0.7:")
    assert addr(get(port, "/rec", xff)).startswith("1.2.3.4:")
    assert addr(get(port, "/rec", xff)).endswith(" 127.0.0.1")
    # two header lines: the last line is the nearest proxy's
    two = b"X-Forwarded-For: 1.2.3.4\r\nX-Forwarded-For: 10.1.1.1\r\n"
    assert addr(get(port, "/rec", two)).startswith("1.2.3.4:")
    # a custom name is matched whatever its case; "x-real-ip" in lower
    # case is such a custom name
    assert addr(get(port, "/own", b"my-client: 10.2.2.2\r\n")).startswith(
        "10.2.2.2:")
    assert addr(get(port, "/low", b"X-REAL-IP: 10.3.3.3\r\n")).startswith(
        "10.3.3.3:")
    # the rules see the new address
    assert status(get(port, "/rule", b"X-Forwarded-For: 1.2.3.4\r\n")) == 200
    assert status(get(port, "/rule", b"X-Forwarded-For: 1.2.3.5\r\n")) == 403
    # garbage, zone ids and long lists change nothing harmful
    bad = [b"junk", b"fe80::1%eth0", b"1.2.3.4:99999", b""]
    for value in bad:
        resp = get(port, "/xff", b"X-Forwarded-For: " + value + b"\r\n")
        assert status(resp) == 200, value
        assert addr(resp).startswith("127.0.0.1:"), value
    many = ", ".join(f"10.0.{i // 250}.{i % 250 + 1}" for i in range(300))
    resp = get(port, "/rec", f"X-Forwarded-For: 9.9.9.9, {many}\r\n")
    assert addr(resp).startswith("9.9.9.9:")


def test_access_log_sees_the_new_address(server, prefix):
    port = start(server, f"""
        set_real_ip_from 127.0.0.1;
        access_log logs/access.log;
        location / {{ {SHOW} }}
    """)
    get(port, "/", b"X-Real-IP: 10.5.5.5\r\n")
    log = prefix / "logs" / "access.log"
    wait_for(lambda: log.exists() and b"10.5.5.5" in log.read_bytes(),
             what="the access log line")
    assert b"10.5.5.5 - - [" in log.read_bytes()


def test_untrusted_peer_changes_nothing(server):
    port = start(server, f"""
        set_real_ip_from 127.0.0.2;
        real_ip_header X-Forwarded-For;
        location / {{ {SHOW} }}
    """)
    h = b"X-Forwarded-For: 10.0.0.1\r\n"
    assert addr(get(port, "/", h, source="127.0.0.3")).startswith(
        "127.0.0.3:")
    assert addr(get(port, "/", h, source="127.0.0.2")).startswith(
        "10.0.0.1:")


def test_keepalive_requests_start_afresh(server):
    port = start(server, f"""
        set_real_ip_from 127.0.0.1;
        location / {{ {SHOW} }}
    """)
    req1 = b"GET / HTTP/1.1\r\nHost: h\r\nX-Real-IP: 10.0.0.1\r\n\r\n"
    req2 = b"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
    out = exchange(port, req1 + req2)
    assert out.count(b"\r\n\r\n10.0.0.1:") == 1, out
    assert out.count(b"\r\n\r\n127.0.0.1:") == 1, out


def test_trusted_by_name_and_bad_names(server, velno, prefix):
    port = start(server, f"""
        set_real_ip_from localhost;
        location / {{ {SHOW} }}
    """)
    assert addr(get(port, "/", b"X-Real-IP: 10.0.0.1\r\n")).startswith(
        "10.0.0.1:")
    (prefix / "conf" / "velno.conf").write_text(
        "events { }\nhttp { set_real_ip_from no-such-host.invalid; }\n")
    p = velno("-p", str(prefix), "-t")
    assert p.returncode != 0
    assert b'in set_real_ip_from "no-such-host.invalid"' in p.stderr
    (prefix / "conf" / "velno.conf").write_text(
        "events { }\nhttp { real_ip_header a; real_ip_header b; }\n")
    p = velno("-p", str(prefix), "-t")
    assert b'"real_ip_header" directive is duplicate' in p.stderr


def test_proxy_protocol_address_and_port(server):
    port = start(server, f"""
        set_real_ip_from 127.0.0.1;
        real_ip_header proxy_protocol;
        location / {{ test_value "$remote_addr:$remote_port $realip_remote_addr:$realip_remote_port"; }}
    """)
    # no PROXY header on this listener: nothing changes
    assert addr(get(port, "/")).startswith("127.0.0.1:")


def haproxy(tmp_path, text):
    cfg = tmp_path / "haproxy.cfg"
    cfg.write_text("global\n  maxconn 100\ndefaults\n  mode http\n"
                   "  timeout connect 5s\n  timeout client 10s\n"
                   "  timeout server 10s\n" + text)
    return subprocess.Popen(["haproxy", "-f", str(cfg), "-db"],
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


@pytest.fixture
def peer():
    procs = []
    yield procs
    for p in procs:
        p.kill()
        p.wait(10)


def test_behind_haproxy(server, tmp_path, peer):
    plain = free_port()
    pp = free_port()
    port = start(server, f"""
        set_real_ip_from 127.0.0.1;
        location / {{ real_ip_header X-Forwarded-For; {SHOW} }}
        location /pp {{ real_ip_header proxy_protocol; {SHOW} }}
        location /rule {{ real_ip_header X-Forwarded-For;
                          deny 127.0.0.4; {SHOW} }}
    """, listen=["127.0.0.1:{port}", f"127.0.0.1:{pp} proxy_protocol"])
    front = free_port()
    front_pp = free_port()
    peer.append(haproxy(tmp_path, f"""
frontend xff
  bind 127.0.0.1:{front}
  option forwardfor
  default_backend velno
frontend ppv2
  bind 127.0.0.1:{front_pp}
  default_backend velno_pp
backend velno
  server v 127.0.0.1:{port}
backend velno_pp
  server v 127.0.0.1:{pp} send-proxy-v2
"""))

    def up():
        try:
            return status(get(front, "/")) == 200
        except (OSError, AssertionError):
            return False
    wait_for(up, what="haproxy")
    for source in ["127.0.0.2", "127.0.0.3"]:
        assert addr(get(front, "/", source=source)).startswith(source + ":")
        shown = addr(get(front_pp, "/pp", source=source))
        assert shown.startswith(source + ":")
        # the port is the client's, as the PROXY header gave it
        assert not shown.startswith(source + f":{pp} ")
    assert status(get(front, "/rule", source="127.0.0.4")) == 403
    assert status(get(front, "/rule", source="127.0.0.5")) == 200
    del plain
