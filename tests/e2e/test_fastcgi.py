"""FastCGI end to end: php-fpm, php-cgi under spawn-fcgi and fcgiwrap
behind fastcgi_pass, and a table of hostile peers for the faults real
application servers do not make."""
import hashlib
import os
import socket
import time

import pytest

from fcgi_peers import (END, Hostile, fcgiwrap, php_cgi, php_fpm, record,
                        stderr, stdout)
from rewrite_util import body, exchange, header, status
from server import free_port, wait_for

PARAMS = """
    fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
    fastcgi_param SCRIPT_NAME $fastcgi_script_name;
    fastcgi_param PATH_INFO $fastcgi_path_info;
    fastcgi_param REQUEST_METHOD $request_method;
    fastcgi_param CONTENT_LENGTH $content_length;
    fastcgi_param CONTENT_TYPE $content_type;
    fastcgi_param QUERY_STRING $query_string;
    fastcgi_param REQUEST_URI $request_uri;
    fastcgi_param SERVER_PROTOCOL $server_protocol;
    fastcgi_param GATEWAY_INTERFACE CGI/1.1;
    fastcgi_param REDIRECT_STATUS 200;
"""

SCRIPTS = {
    "info.php": r"""<?php
header("X-Script: info");
foreach (["REQUEST_METHOD", "SCRIPT_NAME", "PATH_INFO", "HTTP_HOST",
          "HTTP_COOKIE", "HTTP_X_MULTI", "QUERY_STRING"] as $k) {
    echo $k, "=", $_SERVER[$k] ?? "-", "\n";
}
""",
    "post.php": r"""<?php
$in = file_get_contents("php://input");
echo strlen($in), " ", md5($in), "\n";
""",
    "status.php": r"""<?php
if (isset($_GET["s"])) { header("Status: " . $_GET["s"]); }
if (isset($_GET["to"])) { header("Location: " . $_GET["to"]); }
echo "status page\n";
""",
    "err.php": r"""<?php
error_log("from the script: " . ($_GET["m"] ?? "none"));
echo "after the error\n";
""",
    "count.php": r"""<?php
$f = __DIR__ . "/count.txt";
$n = (int) @file_get_contents($f) + 1;
file_put_contents($f, (string) $n);
header("Cache-Control: max-age=60");
if (isset($_GET["noise"])) { error_log(str_repeat("n", 6000)); }
echo "count $n\n";
""",
    "big.php": r"""<?php
echo str_repeat("0123456789abcdef", 65536);
""",
}


def start(server, locations, http=""):
    port = free_port()
    root = os.path.join(server.prefix, "www")
    os.makedirs(root, exist_ok=True)
    for name, text in SCRIPTS.items():
        with open(os.path.join(root, name), "w") as f:
            f.write(text)
    server.start("error_log logs/error.log info;\nevents { }\n"
                 f"http {{\n{http}\n"
                 f"server {{\nlisten 127.0.0.1:{port};\nroot {root};\n"
                 "location = /__ready { return 200 ready; }\n"
                 f"{locations}\n}}\n}}\n")
    wait_for(lambda: _ready(port), what="a first answer")
    return port


def _ready(port):
    try:
        return exchange(port, b"GET /__ready HTTP/1.0\r\n\r\n").endswith(
            b"ready")
    except OSError:
        return False


def get(port, path, method="GET", data=b"", extra=b""):
    req = f"{method} {path} HTTP/1.0\r\nHost: site.test\r\n".encode() + extra
    if data:
        req += f"Content-Length: {len(data)}\r\n".encode()
    return exchange(port, req + b"\r\n" + data)


def logged(server, text):
    server.wait_log(text.encode() if isinstance(text, str) else text)


def fields(resp):
    return dict(line.split("=", 1)
                for line in body(resp).decode().splitlines() if "=" in line)


@pytest.fixture
def fpm(tmp_path):
    p = php_fpm(str(tmp_path))
    yield p
    p.close()


def php_locations(addr, extra=""):
    """The three relays: buffered, unbuffered, and a body streamed while
    it is read."""
    out = ""
    for prefix, more in (("/b/", ""),
                         ("/u/", "fastcgi_buffering off;"),
                         ("/s/", "fastcgi_request_buffering off;"
                                 " fastcgi_buffering off;")):
        out += (f"location ~ ^{prefix}(.+\\.php)(/.*)?$ {{\n"
                f"  fastcgi_pass {addr};\n{PARAMS}\n"
                f"  fastcgi_split_path_info ^{prefix}(.+\\.php)(/.*)?$;\n"
                f"  fastcgi_param SCRIPT_FILENAME $document_root/$fastcgi_script_name;\n"
                f"  {more} {extra}\n}}\n")
    return out


@pytest.mark.parametrize("relay", ["/b/", "/u/", "/s/"])
def test_php_fpm_get_post_headers_and_path_info(server, fpm, relay):
    port = start(server, php_locations(fpm.addr))

    r = get(port, relay + "info.php/extra/path?q=1",
            extra=b"Cookie: a=1\r\nX-Multi: one\r\nCookie: b=2\r\n"
                  b"X-Multi: two\r\n")
    assert status(r) == 200, r
    assert header(r, "X-Script") == b"info"
    f = fields(r)
    assert f["REQUEST_METHOD"] == "GET"
    assert f["SCRIPT_NAME"] == "info.php"
    assert f["PATH_INFO"] == "/extra/path"
    assert f["HTTP_HOST"] == "site.test"
    assert f["HTTP_COOKIE"] == "a=1; b=2"
    assert f["HTTP_X_MULTI"] == "one, two"
    assert f["QUERY_STRING"] == "q=1"

    for size in (0, 1, 70000, 300001):
        data = bytes((i * 31) & 0xff for i in range(size))
        r = get(port, relay + "post.php", method="POST", data=data)
        assert status(r) == 200, r[:300]
        assert body(r).decode().split() == [
            str(size), hashlib.md5(data).hexdigest()]

    r = get(port, relay + "big.php")
    assert status(r) == 200
    assert body(r) == b"0123456789abcdef" * 65536


def test_php_fpm_status_redirects_and_stderr(server, fpm):
    port = start(server, php_locations(fpm.addr))
    cases = [
        ("status.php?s=404", 404, None),
        ("status.php?s=404%20Gone%20Away", 404, b"HTTP/1.1 404 Gone Away"),
        ("status.php?s=201", 201, None),
        ("status.php?to=/else", 302, None),
        ("status.php?s=301&to=/else", 301, None),
        ("status.php", 200, b"HTTP/1.1 200 OK"),
    ]
    for path, want, line in cases:
        r = exchange(port, f"GET /b/{path} HTTP/1.1\r\nHost: h\r\n"
                           "Connection: close\r\n\r\n".encode())
        assert status(r) == want, (path, r[:200])
        assert header(r, "Status") is None
        if line:
            assert r.split(b"\r\n")[0] == line, r[:100]
        if "to=" in path:
            assert header(r, "Location").endswith(b"/else")

    r = get(port, "/b/err.php?m=first")
    assert status(r) == 200 and body(r) == b"after the error\n"
    logged(server, 'FastCGI sent in stderr: "PHP message: from the script:'
                    ' first"')


def test_catch_stderr_makes_the_response_invalid(server, fpm):
    port = start(server, php_locations(
        fpm.addr, 'fastcgi_catch_stderr "broken";'))
    assert status(get(port, "/b/err.php?m=fine")) == 200
    r = get(port, "/b/err.php?m=broken")
    assert status(r) == 502


def test_keep_conn_asks_the_application_and_answers_in_turn(server, fpm):
    port = start(server, php_locations(fpm.addr, "fastcgi_keep_conn on;"))
    for i in range(6):
        relay = ("/b/", "/u/", "/s/")[i % 3]
        r = get(port, relay + f"info.php?q={i}")
        assert status(r) == 200 and fields(r)["QUERY_STRING"] == f"q={i}"


def test_php_cgi_under_spawn_fcgi(server):
    p = php_cgi()
    try:
        port = start(server, php_locations(p.addr))
        r = get(port, "/b/info.php/p?x=y")
        assert status(r) == 200, r
        f = fields(r)
        assert f["PATH_INFO"] == "/p" and f["QUERY_STRING"] == "x=y"
        data = os.urandom(70000)
        r = get(port, "/b/post.php", method="POST", data=data)
        assert body(r).split() == [b"70000",
                                   hashlib.md5(data).hexdigest().encode()]
    finally:
        p.close()


def test_fcgiwrap_cgi_with_a_megabyte_of_stderr_first(server):
    p = fcgiwrap()
    try:
        port = start(server, "location /cgi/ {\n"
                     f"  fastcgi_pass {p.addr};\n"
                     "  fastcgi_param SCRIPT_FILENAME $document_root$uri;\n"
                     "  fastcgi_param REQUEST_METHOD $request_method;\n"
                     "  fastcgi_param QUERY_STRING $query_string;\n}\n")
        cgi = os.path.join(server.prefix, "www", "cgi")
        os.makedirs(cgi)
        script = os.path.join(cgi, "noisy.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n"
                    "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
                    "printf 'Status: 203 Noted\\r\\nContent-Type: text/plain"
                    "\\r\\n\\r\\n'\n"
                    "echo \"shell says $QUERY_STRING\"\n")
        os.chmod(script, 0o755)
        r = get(port, "/cgi/noisy.sh?hi")
        assert status(r) == 203, r[:300]
        assert body(r) == b"shell says hi\n"
        assert b'FastCGI sent in stderr: "eeee' in server.log_text()
    finally:
        p.close()


HEAD_OK = stdout(b"Content-Type: text/plain\r\n\r\n")

HOSTILE = [
    # (name, answer, status, body or None, message)
    ("version 2", record(6, b"x", version=2), 502, None,
     "upstream sent unsupported FastCGI protocol version: 2"),
    ("type 4", record(4, b"x"), 502, None,
     "upstream sent invalid FastCGI record type: 4"),
    ("request id 2", record(6, b"x", request_id=2), 502, None,
     "upstream sent unexpected FastCGI request id low byte: 2"),
    ("end before the header", END, 502, None,
     "upstream sent unexpected FastCGI record: 3"),
    ("empty STDOUT before the header", record(6, b""), 502, None,
     "upstream prematurely closed FastCGI stdout"),
    ("a header line in 1-byte records",
     b"".join(record(6, bytes([c]), padding=3)
              for c in b"Status: 207 Split\r\nX-Cut: yes\r\n\r\n")
     + stdout(b"joined") + END, 207, b"joined", None),
    ("a header over the buffer", stdout(b"X-Big: " + b"a" * 9000 + b"\r\n"),
     502, None, "upstream sent too big header"),
    ("an invalid header line", stdout(b"Bad\x01Name: v\r\n\r\n"), 502, None,
     "upstream sent invalid header"),
    ("a status of two digits", stdout(b"Status: 20\r\n\r\n"), 502, None,
     'upstream sent invalid status "20"'),
    ("an interim status", stdout(b"Status: 100\r\n\r\nforged") + END, 502,
     None, 'upstream sent invalid status "100"'),
    ("stderr between header records",
     [stdout(b"X-A: 1\r\n"), stderr(b"noise\n"), stdout(b"\r\nbody") + END],
     200, b"body", 'FastCGI sent in stderr: "noise"'),
    ("more than Content-Length",
     stdout(b"Content-Length: 4\r\n\r\n0123456789") + END, 200, b"0123",
     "upstream sent more data than specified"),
    ("silence", b"", 504, None, "upstream timed out"),
    ("an endless STDOUT after Content-Length",
     [stdout(b"Content-Length: 3\r\n\r\n")] + [stdout(b"z" * 4000)] * 50,
     200, b"zzz", "upstream sent more data than specified"),
]


@pytest.mark.parametrize("buffering", ["on", "off"])
def test_hostile_peers(server, buffering):
    peers = [Hostile(answer, hold=3 if name == "silence" else 0)
             for name, answer, _, _, _ in HOSTILE]
    try:
        locs = "".join(
            f"location = /{i} {{ fastcgi_pass {p.addr};"
            f" fastcgi_buffering {buffering};"
            " fastcgi_buffer_size 4k; fastcgi_read_timeout 1s; }\n"
            for i, p in enumerate(peers))
        port = start(server, locs)
        for i, (name, _, want, text, message) in enumerate(HOSTILE):
            r = get(port, f"/{i}")
            assert status(r) == want, (name, r[:200])
            if text is not None:
                assert body(r) == text, (name, r[:300])
            if name.startswith("a header line in 1-byte"):
                assert header(r, "X-Cut") == b"yes"
            if message:
                logged(server, message)
        # the request the peers read: the flag is off without keep_conn
        flags, params, _ = peers[0].requests[0]
        assert flags == 0 and params["HTTP_HOST"] == b"site.test"
    finally:
        for p in peers:
            p.close()


@pytest.mark.parametrize("buffering", ["on", "off"])
def test_a_body_cut_short_is_not_a_complete_response(server, buffering):
    cases = [
        # a close before END_REQUEST, with and without a length
        HEAD_OK + stdout(b"partial"),
        stdout(b"Content-Length: 100\r\n\r\npartial") + record(6, b"")
        + END,
        stdout(b"Content-Length: 100\r\n\r\npartial") + END,
    ]
    peers = [Hostile(a) for a in cases]
    try:
        locs = "".join(f"location = /{i} {{ fastcgi_pass {p.addr};"
                       f" fastcgi_buffering {buffering}; }}\n"
                       for i, p in enumerate(peers))
        port = start(server, locs)
        for i in range(len(cases)):
            r = exchange(port, f"GET /{i} HTTP/1.1\r\nHost: h\r\n\r\n"
                         .encode())
            assert status(r) == 200
            # chunked, and never ended by the last chunk
            assert not r.endswith(b"0\r\n\r\n"), (i, r)
            assert b"partial" in r
    finally:
        for p in peers:
            p.close()


def test_header_sets_over_the_record_limit_give_500(server):
    p = Hostile(HEAD_OK + END)
    try:
        port = start(server, f"location / {{ fastcgi_pass {p.addr}; }}",
                     http="large_client_header_buffers 8 40k;")
        r = get(port, "/x", extra=b"X-Big: " + b"b" * 33000 + b"\r\n"
                + b"X-Big2: " + b"b" * 33000 + b"\r\n")
        assert status(r) == 500
        logged(server, "fastcgi request record is too big")
        assert p.requests == []
    finally:
        p.close()


def test_targets_by_group_and_by_variables_and_head(server, fpm):
    port = start(server,
                 "location ~ ^/g/(.+\\.php)$ {\n"
                 "  fastcgi_pass php;\n" + PARAMS +
                 "  fastcgi_param SCRIPT_FILENAME $document_root/$1;\n}\n"
                 "location ~ ^/v/(.+\\.php)$ {\n"
                 f"  fastcgi_pass 127.0.0.1:$arg_port;\n" + PARAMS +
                 "  fastcgi_param SCRIPT_FILENAME $document_root/$1;\n}\n",
                 http=f"upstream php {{ server 127.0.0.1:1 max_fails=0;"
                      f" server {fpm.addr} backup; }}")
    r = get(port, "/g/info.php?a=b")
    assert status(r) == 200 and fields(r)["QUERY_STRING"] == "a=b", r[:300]
    r = get(port, f"/v/info.php?port={fpm.port}")
    assert status(r) == 200 and header(r, "X-Script") == b"info"
    # a bad evaluated address is the server's own failure
    assert status(get(port, "/v/info.php?port=x")) == 500
    r = get(port, "/g/big.php", method="HEAD")
    assert status(r) == 200 and body(r) == b""


def test_cache_hits_and_a_cache_without_key(server, fpm):
    # the same php-fpm answers for both locations; each request it sees
    # counts one up
    # caching is on for the whole http block, which has no key itself
    loc = ""
    for prefix, key in (("c", "fastcgi_cache_key $request_uri;"),
                        ("k", "")):
        loc += (f"location ~ ^/{prefix}/(.+\\.php)$ {{\n"
                f"  fastcgi_pass {fpm.addr};\n{PARAMS}\n"
                "  fastcgi_param SCRIPT_FILENAME $document_root/$1;\n"
                "  add_header X-Cache $upstream_cache_status always;\n"
                f"  {key}\n}}\n")
    port = start(server, loc, http="fastcgi_cache_path cache keys_zone=z:1m;"
                                   "\nfastcgi_cache z;\nfastcgi_buffer_size 4k;")
    logged(server, 'no "fastcgi_cache_key" for "fastcgi_cache"')

    first = get(port, "/c/count.php?a")
    assert status(first) == 200 and header(first, "X-Cache") == b"MISS"
    again = get(port, "/c/count.php?a")
    assert header(again, "X-Cache") == b"HIT", again
    assert body(again) == body(first)

    # STDERR larger than the header buffer before the header: the
    # entry is read again from the cache all the same
    noisy = get(port, "/c/count.php?noise")
    assert header(noisy, "X-Cache") == b"MISS"
    hit = get(port, "/c/count.php?noise")
    assert header(hit, "X-Cache") == b"HIT", hit
    assert body(hit) == body(noisy)

    # without a key nothing is cached: every request reaches php-fpm
    one = get(port, "/k/count.php?a")
    two = get(port, "/k/count.php?a")
    assert header(one, "X-Cache") is None and body(one) != body(two)
