"""Connections kept by an upstream block's `keepalive` cache for the
protocols that can reuse them: FastCGI with fastcgi_keep_conn (php-fpm)
and memcached.  Reuse is read from the kernel's table of established
connections towards the peer: one connection, on the same local port,
serves every request in turn."""
import os

import pytest

from pymemcache.client.base import Client

from app_peers import memcached
from fcgi_peers import php_fpm
from rewrite_util import body, exchange, status
from test_fastcgi import PARAMS
from test_upstream import start
from server import wait_for


def established_to(port):
    """Local ports of the established TCP connections whose far end is
    127.0.0.1:port."""
    found = set()
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(name) as f:
            next(f)
            for line in f:
                cols = line.split()
                local, remote, state = cols[1], cols[2], cols[3]
                if state == "01" and int(remote.rsplit(":", 1)[1], 16) == port:
                    found.add(int(local.rsplit(":", 1)[1], 16))
    return found


def get(port, path):
    return exchange(port, f"GET {path} HTTP/1.0\r\nHost: h\r\n\r\n".encode())


def ports_over_requests(port, path, peer_port, want, count=5):
    """Runs count requests one after another; after each, the local
    ports of the connections velno holds open towards the peer."""
    seen = []
    for i in range(count):
        r = get(port, f"{path}?n={i}")
        assert status(r) == 200, r[:300]
        assert want(body(r), i), body(r)[:200]
        seen.append(established_to(peer_port))
    return seen


def fpm_site(server, fpm, keep_conn, through_block):
    root = os.path.join(server.prefix, "www")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "n.php"), "w") as f:
        f.write('<?php echo "n=", $_GET["n"] ?? "-", "\\n";\n')
    target = "fpm" if through_block else fpm.addr
    return start(server,
                 f"root {root};\n"
                 f"location ~ \\.php$ {{ fastcgi_pass {target};\n"
                 f"{PARAMS}\n"
                 f"fastcgi_keep_conn {keep_conn}; }}",
                 http=f"upstream fpm {{ server {fpm.addr}; keepalive 2; }}")


def assert_reused(seen, reused):
    if reused:
        assert len(seen[0]) == 1, seen
        assert all(s == seen[0] for s in seen), seen
    else:
        # a direct address has no cache: nothing is held between requests
        assert not any(seen), seen


@pytest.mark.parametrize("through_block", [True, False])
def test_fastcgi_keep_conn_reuses_one_connection(server, tmp_path,
                                                 through_block):
    fpm = php_fpm(str(tmp_path), children=1)
    try:
        port = fpm_site(server, fpm, "on", through_block)
        seen = ports_over_requests(
            port, "/n.php", fpm.port,
            lambda b, i: b == f"n={i}\n".encode())
        assert_reused(seen, through_block)
    finally:
        fpm.close()


def test_fastcgi_without_keep_conn_is_not_cached(server, tmp_path):
    # the application closes after END_REQUEST: nothing may be kept
    fpm = php_fpm(str(tmp_path), children=1)
    try:
        port = fpm_site(server, fpm, "off", True)
        for i in range(3):
            r = get(port, f"/n.php?n={i}")
            assert status(r) == 200 and body(r) == f"n={i}\n".encode()
        wait_for(lambda: not established_to(fpm.port),
                 what="no connection left open towards php-fpm")
        assert b"[alert]" not in server.log_text()
    finally:
        fpm.close()


@pytest.mark.parametrize("through_block", [True, False])
def test_memcached_reuses_one_connection(server, through_block):
    m = memcached()
    try:
        c = Client(("127.0.0.1", m.port), connect_timeout=5, timeout=5)
        c.set("/m", b"kept value")
        c.close()
        target = "mc" if through_block else m.addr
        port = start(server,
                     f"location = /m {{ set $memcached_key $uri;"
                     f" memcached_pass {target}; }}",
                     http=f"upstream mc {{ server {m.addr}; keepalive 2; }}")
        seen = ports_over_requests(port, "/m", m.port,
                                   lambda b, i: b == b"kept value")
        assert_reused(seen, through_block)
    finally:
        m.close()
