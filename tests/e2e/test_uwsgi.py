"""uwsgi_pass and scgi_pass against a real uwsgi (python3 plugin: a
uwsgi socket, a TLS one and an SCGI one), a small Python SCGI server,
and Python peers that answer what an application server should not."""
import hashlib
import json
import os

import pytest

from app_peers import (Raw, uwsgi, send, scgi_read, uwsgi_read, uwsgi_vars,
                       scgi_env, scgi_app)
from rewrite_util import exchange, status, header, body
from tls_pki import make_ca, make_leaf
from test_upstream import start

UWSGI_PARAMS = ("uwsgi_param REQUEST_METHOD $request_method;"
                " uwsgi_param PATH_INFO $uri;"
                " uwsgi_param QUERY_STRING $args;"
                " uwsgi_param CONTENT_LENGTH $content_length;"
                " uwsgi_param SERVER_NAME test; uwsgi_param SERVER_PORT 80;"
                " uwsgi_param SERVER_PROTOCOL $server_protocol;")

SCGI_PARAMS = UWSGI_PARAMS.replace("uwsgi_param", "scgi_param").replace(
    " scgi_param CONTENT_LENGTH $content_length;", "")


@pytest.fixture
def peers():
    made = []

    def make(p):
        made.append(p)
        return p
    yield make
    for p in made:
        p.close()


def req(port, path, method="GET", data=None, extra=b""):
    head = f"{method} {path} HTTP/1.0\r\nHost: h\r\n".encode() + extra
    if data is not None:
        head += f"Content-Length: {len(data)}\r\n".encode()
    return exchange(port, head + b"\r\n" + (data or b""))


def dechunk(data):
    out = b""
    while True:
        size, _, data = data.partition(b"\r\n")
        n = int(size, 16)
        if n == 0:
            return out
        out += data[:n]
        data = data[n + 2:]


def chunked(port, path, data):
    """The body of the answer to a chunked POST of data."""
    out = b""
    for i in range(0, len(data), 7000):
        part = data[i:i + 7000]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return exchange(port, f"POST {path} HTTP/1.1\r\nHost: h\r\n"
                    "Connection: close\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n".encode()
                    + out + b"0\r\n\r\n")


def chunked_body(r):
    if header(r, "Transfer-Encoding") == b"chunked":
        return dechunk(body(r))
    return body(r)


def test_uwsgi_environment_and_body(server, peers, tmp_path):
    u = peers(uwsgi(str(tmp_path)))
    port = start(server, f"location / {{ {UWSGI_PARAMS}"
                 " uwsgi_param EMPTY $arg_none if_not_empty;"
                 f" uwsgi_pass uwsgi://{u.addr}; }}")

    r = req(port, "/env/x?a=1",
            extra=b"Cookie: a=1\r\nCookie: b=2\r\nX-Long-Name: v\r\n")
    assert status(r) == 200, r
    assert header(r, "X-App") == b"env"
    env = json.loads(body(r))
    assert env["PATH_INFO"] == "/env/x" and env["QUERY_STRING"] == "a=1"
    assert env["HTTP_COOKIE"] == "a=1; b=2"
    assert env["HTTP_X_LONG_NAME"] == "v"
    assert env["HTTP_HOST"] == "h"
    assert "EMPTY" not in env

    data = os.urandom(70000)
    r = req(port, "/echo", "POST", data)
    assert status(r) == 200 and body(r) == data

    r = req(port, "/status/404")
    assert status(r) == 404 and body(r) == b"status body"
    assert r.startswith(b"HTTP/1.1 404 Set\r\n"), r

    r = req(port, "/big/300000")
    assert status(r) == 200 and body(r) == b"b" * 300000


def test_uwsgi_over_tls(server, peers, tmp_path):
    d = str(tmp_path)
    make_ca(d, "ca")
    make_leaf(d, "app", "ca", cn="app.test")
    u = peers(uwsgi(d, "ssl-socket",
                    (os.path.join(d, "app.crt"), os.path.join(d, "app.key"))))
    port = start(server,
                 f"location / {{ {UWSGI_PARAMS}"
                 f" uwsgi_pass suwsgi://{u.addr}; }}\n"
                 f"location /v/ {{ {UWSGI_PARAMS} uwsgi_ssl_verify on;"
                 f" uwsgi_ssl_trusted_certificate {d}/ca.crt;"
                 " uwsgi_ssl_name app.test; uwsgi_ssl_server_name on;"
                 f" uwsgi_pass suwsgi://{u.addr}; }}\n"
                 f"location /w/ {{ {UWSGI_PARAMS} uwsgi_ssl_verify on;"
                 f" uwsgi_ssl_trusted_certificate {d}/ca.crt;"
                 " uwsgi_ssl_name other.test;"
                 f" uwsgi_pass suwsgi://{u.addr}; }}\n"
                 f"location /plain/ {{ {UWSGI_PARAMS}"
                 f" uwsgi_pass {u.addr}; }}\n"
                 # the scheme of an evaluated target is taken per request
                 f"location /var/ {{ {UWSGI_PARAMS} set $t {u.addr};"
                 " uwsgi_pass $arg_s$t; }\n"
                 f"location /bad/ {{ {UWSGI_PARAMS}"
                 " uwsgi_pass suwsgi://$arg_t; }")

    data = os.urandom(100000)
    r = req(port, "/echo", "POST", data)
    assert status(r) == 200 and body(r) == data, r[:300]

    r = req(port, "/v/", extra=b"Cookie: c=1\r\n")
    assert status(r) == 200, r
    assert json.loads(body(r))["HTTP_COOKIE"] == "c=1"

    assert status(req(port, "/w/")) == 502
    server.wait_log(b'upstream SSL certificate does not match "other.test"')

    # a plain packet to the TLS socket is no answer
    assert status(req(port, "/plain/")) == 502

    r = req(port, "/var/?s=suwsgi://", extra=b"Cookie: v=1\r\n")
    assert status(r) == 200 and json.loads(body(r))["HTTP_COOKIE"] == "v=1"
    assert status(req(port, "/var/?s=SUWSGI://")) == 200
    assert status(req(port, "/var/?s=uwsgi://")) == 502
    assert status(req(port, "/var/")) == 502

    assert status(req(port, "/bad/?t=127.0.0.1:99999")) == 500
    server.wait_log(b'invalid port in upstream "127.0.0.1:99999"')


def test_uwsgi_packet_modifiers_and_string(server, peers):
    p = peers(Raw(send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
                  uwsgi_read))
    port = start(server, "location / { uwsgi_modifier1 7;"
                 " uwsgi_modifier2 200; uwsgi_string \"RAW TEXT\";"
                 " uwsgi_param " + "N" * 300 + " v;"
                 " uwsgi_param CONTENT_LENGTH $content_length;"
                 f" uwsgi_pass {p.addr}; }}")

    r = req(port, "/", "POST", b"the body")
    assert status(r) == 200 and body(r) == b"ok", r

    packet = p.seen[0]
    size = packet[1] | packet[2] << 8
    assert packet[0] == 7 and packet[3] == 200
    assert packet[4:6] == b"\x2c\x01"
    assert packet[4 + size - 8:4 + size] == b"RAW TEXT"
    assert packet[4 + size:] == b"the body"
    v = uwsgi_vars(packet)
    assert v["N" * 300] == "v" and v["CONTENT_LENGTH"] == "8"


def test_uwsgi_configuration(velno, prefix):
    conf = prefix / "conf" / "t.conf"
    for text, message in [
            ("uwsgi_modifier1 256;", "value must be between 0 and 255"),
            ("uwsgi_modifier2 -1;", "invalid number"),
            ("location / { uwsgi_pass 127.0.0.1:1; uwsgi_cache zone; }",
             '"uwsgi_cache" zone "zone" is unknown'),
            ("uwsgi_next_upstream http_504;", 'invalid value "http_504"'),
            ("scgi_buffers 1 4k;", 'there must be at least 2 "scgi_buffers"'),
            ("location / { uwsgi_pass 127.0.0.1:1; uwsgi_pass 127.0.0.1:2;"
             " }", '"uwsgi_pass" directive is duplicate')]:
        conf.write_text("events { }\nhttp { server { listen 127.0.0.1:1;\n"
                        f"{text} }} }}\n")
        out = velno("-p", str(prefix), "-c", str(conf), "-t")
        assert out.returncode != 0, text
        assert message.encode() in out.stderr, (text, out.stderr)

    conf.write_text("events { }\nhttp { uwsgi_cache off; scgi_cache off;\n"
                    "server { listen 127.0.0.1:1; } }\n")
    out = velno("-p", str(prefix), "-c", str(conf), "-t")
    assert out.returncode == 0, out.stderr


def test_scgi_through_uwsgi(server, peers, tmp_path):
    u = peers(uwsgi(str(tmp_path), "scgi-socket"))
    port = start(server, f"location / {{ {SCGI_PARAMS}"
                 f" scgi_pass {u.addr}; }}\n"
                 f"location /var/ {{ {SCGI_PARAMS}"
                 " scgi_pass 127.0.0.1:$arg_p; }")

    r = req(port, f"/var/?p={u.port}")
    assert status(r) == 200 and json.loads(body(r))["PATH_INFO"] == "/var/"

    r = req(port, "/env", extra=b"Cookie: a=1\r\nCookie: b=2\r\n")
    assert status(r) == 200, r
    env = json.loads(body(r))
    assert env["CONTENT_LENGTH"] == "0" and env["HTTP_COOKIE"] == "a=1; b=2"

    data = os.urandom(70000)
    assert body(req(port, "/echo", "POST", data)) == data
    # a chunked body is read whole first: its length leads the request
    r = chunked(port, "/echo", data)
    assert status(r) == 200 and chunked_body(r) == data, r[:300]


def test_scgi_to_a_python_server(server, peers):
    p = peers(Raw(scgi_app, scgi_read))
    port = start(server, f"location / {{ {SCGI_PARAMS}"
                 " scgi_param HTTP_X_HIDDEN \"\";"
                 f" scgi_pass {p.addr}; }}")

    r = req(port, "/env", extra=b"X-Hidden: 1\r\nX-Shown: 2\r\n")
    assert r.startswith(b"HTTP/1.1 201 Made\r\n"), r
    assert header(r, "Status") is None
    env = json.loads(body(r))
    assert "HTTP_X_HIDDEN" not in env and env["HTTP_X_SHOWN"] == "2"
    assert p.seen[0].split(b":", 1)[1].startswith(b"CONTENT_LENGTH\0000\0")

    data = os.urandom(50000)
    r = chunked(port, "/echo", data)
    assert chunked_body(r) == data
    block, got = scgi_env(p.seen[-1])
    assert block["CONTENT_LENGTH"] == str(len(data)) and got == data


HEAD_HOSTILE = [
    # (answer, status, body or None, log line)
    (b"Content-Type: text/plain\r\n\r\ncgi style", 200, b"cgi style", None),
    (b"Status: 404 Gone Away\r\n\r\nmissing", 404, b"missing", None),
    (b"Status: 403\r\n\r\n", 403, None, None),
    (b"Location: /elsewhere\r\n\r\n", 302, None, None),
    (b"Status: 4\r\n\r\nshort", 502, None,
     'upstream sent invalid status "4"'),
    (b"Status: abc\r\n\r\n", 502, None, 'upstream sent invalid status "abc"'),
    (b"Status: 100\r\n\r\nHTTP/1.1 200 OK\r\n\r\nforged", 502, None,
     'upstream sent invalid status "100"'),
    (b"Status: 101\r\n\r\n", 502, None, 'upstream sent invalid status "101"'),
    (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\nforged", 502, None,
     "upstream sent invalid status"),
    (b"HTTP/1.1 200 OK\r\nBad\x01Name: v\r\n\r\n", 502, None,
     "upstream sent invalid header"),
    (b"Status: 200\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n", 502, None,
     "upstream sent too big header"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx",
     502, None, "upstream sent duplicate header line"),
    (b"", 502, None, "upstream prematurely closed connection"),
]


@pytest.mark.parametrize("proto", ["uwsgi", "scgi"])
def test_hostile_answers(server, peers, proto):
    ready = uwsgi_read if proto == "uwsgi" else scgi_read
    ps = [peers(Raw(send(a), ready)) for a, _, _, _ in HEAD_HOSTILE]
    port = start(server, "\n".join(
        f"location /{i}/ {{ {proto}_pass {p.addr};"
        f" {proto}_read_timeout 3s; }}" for i, p in enumerate(ps)))

    for i, (_, want, got, log) in enumerate(HEAD_HOSTILE):
        r = req(port, f"/{i}/")
        assert status(r) == want, (i, r[:300])
        if got is not None:
            assert body(r) == got, (i, r[:300])
        if log:
            server.wait_log(log.encode())


@pytest.mark.parametrize("proto", ["uwsgi", "scgi"])
def test_a_close_mid_body_cuts_the_response(server, peers, proto):
    ready = uwsgi_read if proto == "uwsgi" else scgi_read
    p = peers(Raw(send(b"Status: 200\r\nContent-Length: 100000\r\n\r\n"
                       + b"x" * 30000), ready))
    port = start(server,
                 f"location /b/ {{ {proto}_pass {p.addr}; }}\n"
                 f"location /u/ {{ {proto}_pass {p.addr};"
                 f" {proto}_buffering off; }}")
    for where in ("/b/", "/u/"):
        r = req(port, where)
        assert status(r) == 200 and header(r, "Content-Length") == b"100000"
        # the client sees a short body and a closed connection, never a
        # response that looks complete
        assert len(body(r)) < 100000, where
    server.wait_log(b"upstream prematurely closed connection", count=2)


def test_a_header_set_too_big_for_uwsgi(server, peers):
    p = peers(Raw(send(b"Status: 200\r\n\r\n"), uwsgi_read))
    port = start(server, f"location / {{ uwsgi_pass {p.addr}; }}",
                 http="large_client_header_buffers 8 64k;")
    big = b"".join(b"X-H%d: %s\r\n" % (i, b"v" * 16000) for i in range(5))
    r = req(port, "/", extra=big)
    assert status(r) == 500, r[:200]
    server.wait_log(b"uwsgi request is too big: ")
    assert p.seen == []


def test_if_and_limit_except_blocks_keep_the_target(server, peers, tmp_path):
    u = peers(uwsgi(str(tmp_path)))
    port = start(server,
                 f"location /if/ {{ {UWSGI_PARAMS} uwsgi_pass {u.addr};"
                 " if ($arg_a) { set $x 1; } }\n"
                 f"location /lim/ {{ {UWSGI_PARAMS} uwsgi_pass {u.addr};"
                 " limit_except GET { deny all; } }")

    for path in ("/if/?a=1", "/if/", "/lim/"):
        r = req(port, path)
        assert status(r) == 200, (path, r[:200])
        assert json.loads(body(r))["PATH_INFO"] == path.split("?")[0]

    r = req(port, "/lim/", "HEAD")
    assert status(r) == 200 and body(r) == b""
    assert status(req(port, "/lim/", "POST", b"x")) == 403


def test_uwsgi_and_scgi_responses_are_cached_by_their_key(server, peers,
                                                         tmp_path):
    u = peers(uwsgi(str(tmp_path)))
    p = peers(Raw(scgi_app, scgi_read))
    port = start(server,
                 f"location /u/ {{ {UWSGI_PARAMS} uwsgi_pass {u.addr};"
                 " uwsgi_cache u; uwsgi_cache_key $uri;"
                 " uwsgi_cache_valid 200 1m;"
                 " add_header X-Cache $upstream_cache_status; }\n"
                 f"location /s/ {{ {SCGI_PARAMS} scgi_pass {p.addr};"
                 " scgi_cache s; scgi_cache_key $uri;"
                 " scgi_cache_valid 201 1m;"
                 " add_header X-Cache $upstream_cache_status; }\n"
                 # without a key nothing is cached: one entry for every URL
                 f"location /n/ {{ {UWSGI_PARAMS} uwsgi_pass {u.addr};"
                 " uwsgi_cache u; uwsgi_cache_valid 200 1m;"
                 " add_header X-Cache $upstream_cache_status; }",
                 http="uwsgi_cache_path temp/u keys_zone=u:1m;\n"
                      "scgi_cache_path temp/s keys_zone=s:1m;")
    server.wait_log(b'no "uwsgi_cache_key" for "uwsgi_cache"')

    first = req(port, "/u/a")
    assert status(first) == 200 and header(first, "X-Cache") == b"MISS"
    again = req(port, "/u/a")
    assert header(again, "X-Cache") == b"HIT", again[:300]
    assert body(again) == body(first)
    assert header(req(port, "/u/b"), "X-Cache") == b"MISS"

    assert header(req(port, "/s/x"), "X-Cache") == b"MISS"
    r = req(port, "/s/x")
    assert status(r) == 201 and header(r, "X-Cache") == b"HIT", r[:300]
    assert len(p.seen) == 1

    for path in ("/n/a", "/n/a", "/n/b"):
        r = req(port, path)
        assert status(r) == 200 and header(r, "X-Cache") is None, r[:300]
        assert json.loads(body(r))["PATH_INFO"] == path
