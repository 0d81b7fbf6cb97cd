"""The proxy's directives under -t: what they refuse (with the exact
message and place), the warning of proxy_send_lowat, the cache
directives' own refusals, the interim refusals of what is not built yet,
and an "if" level proxying as its parent."""
import re

import pytest

from conftest import run_velno
from proxy_peers import RawPeer, ok
from rewrite_util import exchange, status, body
from server import free_port, wait_for

LOG_LINE = re.compile(
    rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[([a-z]+)\] \d+#\d+: ", re.M)


def check(prefix, text):
    (prefix / "conf" / "velno.conf").write_text(
        "events {}\nhttp {\n" + text + "\n}\n")
    p = run_velno("-t", "-p", str(prefix), cwd=prefix)
    return p.returncode, LOG_LINE.sub(rb"velno: [\1] ", p.stderr).decode()


LOC = "server { listen 127.0.0.1:1; location /a/ { %s } }"


@pytest.mark.parametrize("text,message", [
    (LOC % "proxy_pass ftp://x;", '[emerg] invalid URL prefix in {conf}:3'),
    (LOC % "proxy_pass http://127.0.0.1:9; proxy_pass http://127.0.0.1:8;",
     '[emerg] "proxy_pass" directive is duplicate in {conf}:3'),
    ("server { listen 127.0.0.1:1; location ~ ^/r { proxy_pass http://127.0.0.1:9/u; }"
     " }",
     '[emerg] "proxy_pass" cannot have URI part in location given by '
     'regular expression, or inside named location, or inside "if" '
     'statement, or inside "limit_except" block in {conf}:3'),
    (LOC % "proxy_pass http://127.0.0.1:9; proxy_buffers 1 4k;",
     '[emerg] there must be at least 2 "proxy_buffers" in {conf}:4'),
    (LOC % "proxy_pass http://127.0.0.1:9; proxy_buffers 4 4k; "
     "proxy_busy_buffers_size 16k;",
     '[emerg] "proxy_busy_buffers_size" must be less than the size of all '
     '"proxy_buffers" minus one buffer in {conf}:4'),
    (LOC % "proxy_pass https://127.0.0.1:9; proxy_ssl_verify on;",
     "[emerg] no proxy_ssl_trusted_certificate for proxy_ssl_verify"),
    (LOC % "proxy_pass http://127.0.0.1:9; proxy_store on; proxy_cache one;",
     '[emerg] "proxy_cache" directive is incompatible with "proxy_store" '
     'in {conf}:3'),
    ("proxy_cache_path /tmp/c levels=3 keys_zone=one:1m;",
     '[emerg] invalid "levels" "levels=3" in {conf}:3'),
    (LOC % "proxy_cache_valid 99 1m;",
     '[emerg] invalid status "99" in {conf}:3'),
    (LOC % "proxy_redirect default;",
     '[emerg] "proxy_redirect default" should be placed after the '
     '"proxy_pass" directive in {conf}:3'),
])
def test_refused_settings(prefix, text, message):
    conf = str(prefix / "conf" / "velno.conf")
    rc, err = check(prefix, text)
    assert rc == 1
    assert err.splitlines()[0] == "velno: " + message.replace("{conf}", conf), err


def test_send_lowat_is_only_a_warning(prefix):
    conf = str(prefix / "conf" / "velno.conf")
    rc, err = check(prefix, LOC % "proxy_pass http://127.0.0.1:9; proxy_send_lowat 1k;")
    assert rc == 0, err
    assert err.splitlines()[0] == ('velno: [warn] "proxy_send_lowat" is not '
                                   f'supported, ignored in {conf}:3')


def test_if_and_limit_except_levels_proxy_as_their_parent(server):
    p = RawPeer(ok(b"up"))
    try:
        port = free_port()
        server.start("error_log logs/error.log info;\nevents { }\nhttp {\n"
                     f"server {{ listen 127.0.0.1:{port};\n"
                     f"location /a/ {{ proxy_pass http://{p.addr}/z/;\n"
                     "  if ($arg_x) { add_header X-If 1; }\n"
                     "  limit_except GET { deny all; } }\n"
                     "location = /__ready { return 200 ready; } } }\n")
        wait_for(lambda: exchange(port, b"GET /__ready HTTP/1.0\r\n\r\n")
                 .endswith(b"ready"), what="a first answer")
        r = exchange(port, b"GET /a/q?x=1 HTTP/1.0\r\n\r\n")
        assert status(r) == 200 and body(r) == b"up", r
        assert p.requests[-1].line == b"GET /z/q?x=1 HTTP/1.1"
        r = exchange(port, b"DELETE /a/q HTTP/1.0\r\n\r\n")
        assert status(r) == 403, r
    finally:
        p.close()
