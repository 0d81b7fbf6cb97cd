"""proxy_http_version 2: the HTTP proxy speaking HTTP/2 to hypercorn,
over TLS (ALPN "h2" on the context HTTP/1.1 locations share) and in
cleartext with prior knowledge: buffered through a temporary file and
unbuffered, HEAD, 204 and 304, request bodies, the hop's fields that
HTTP/2 has no place for, and redirects and cookies rewritten."""
import hashlib
import socket
import subprocess

import pytest

from rewrite_util import exchange, status, header, body
from server import free_port, wait_for
import tls_pki

HYPERCORN = "/usr/bin/hypercorn"

APP = '''
import hashlib

BIG = bytes(range(256)) * 1200
COUNT = [0]


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    path = scope["path"]
    got = b""
    while True:
        m = await receive()
        got += m.get("body", b"")
        if not m.get("more_body"):
            break
    names = b",".join(sorted(k for k, _ in scope["headers"]))
    hdrs = [(b"x-version", scope["http_version"].encode()),
            (b"x-names", names),
            (b"x-got", hashlib.sha256(got).hexdigest().encode())]
    if path == "/big":
        text = BIG
    elif path == "/count":
        COUNT[0] += 1
        text = b"n%d" % COUNT[0]
        hdrs.append((b"cache-control", b"max-age=60"))
    elif path == "/redir":
        here = "http://127.0.0.1:%d" % scope["server"][1]
        await send({"type": "http.response.start", "status": 302,
                    "headers": hdrs + [
                        (b"location", (here + "/x/y?q=1").encode()),
                        (b"refresh", ("3; url=" + here + "/x/r").encode()),
                        (b"set-cookie", b"s=1; Domain=up.test; Path=/x/"),
                        (b"set-cookie", b"o=2; Path=/elsewhere"),
                        (b"content-length", b"0")]})
        await send({"type": "http.response.body", "body": b""})
        return
    elif path == "/none":
        await send({"type": "http.response.start", "status": 204,
                    "headers": hdrs})
        await send({"type": "http.response.body", "body": b""})
        return
    elif path == "/same":
        await send({"type": "http.response.start", "status": 304,
                    "headers": hdrs + [(b"etag", b'"e1"')]})
        await send({"type": "http.response.body", "body": b""})
        return
    else:
        text = ("%s %s %s" % (scope["method"], path,
                              scope.get("query_string", b"").decode())
                ).encode()
    await send({"type": "http.response.start", "status": 200,
                "headers": hdrs + [(b"content-length",
                                    str(len(text)).encode())]})
    await send({"type": "http.response.body", "body": text})
'''

BIG = bytes(range(256)) * 1200


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


@pytest.fixture
def hypercorn(tmp_path):
    """hypercorn on two ports: TLS and cleartext."""
    pki = tls_pki.make_pki(tmp_path)
    (tmp_path / "app.py").write_text(APP)
    tls, plain = free_port(), free_port()
    procs = [subprocess.Popen([HYPERCORN, "--certfile", f"{pki}/a.crt",
                               "--keyfile", f"{pki}/a.key", "--bind",
                               f"127.0.0.1:{tls}", "app:app"],
                              cwd=tmp_path, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL),
             subprocess.Popen([HYPERCORN, "--bind", f"127.0.0.1:{plain}",
                               "app:app"],
                              cwd=tmp_path, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)]
    try:
        wait_for(lambda: listening(tls) and listening(plain),
                 what="hypercorn")
        yield tls, plain, pki
    finally:
        for p in procs:
            p.kill()
            p.wait()


def start(server, locations):
    port = free_port()
    server.start("error_log logs/error.log info;\nevents { }\n"
                 "http {\n"
                 f"server {{\nlisten 127.0.0.1:{port};\n"
                 "location = /__ready { return 200 ready; }\n"
                 f"{locations}\n}}\n}}\n")
    wait_for(lambda: exchange(port, b"GET /__ready HTTP/1.0\r\n\r\n")
             .endswith(b"ready"), what="a first answer")
    return port


def locations(tls, plain, pki):
    verify = (f"proxy_ssl_verify on; proxy_ssl_trusted_certificate "
              f"{pki}/ca.crt; proxy_ssl_name a.test;")
    return f"""
        proxy_http_version 2;
        location /tls/ {{ proxy_pass https://127.0.0.1:{tls}/; {verify} }}
        location /h1/ {{ proxy_pass https://127.0.0.1:{tls}/; {verify}
                         proxy_http_version 1.1; }}
        location /h2c/ {{ proxy_pass http://127.0.0.1:{plain}/; }}
        location /unbuf/ {{ proxy_pass http://127.0.0.1:{plain}/;
                            proxy_buffering off; }}
        location /stream/ {{ proxy_pass http://127.0.0.1:{plain}/;
                             proxy_request_buffering off; }}
        location /file/ {{ proxy_pass http://127.0.0.1:{plain}/;
                           proxy_buffers 2 4k; proxy_busy_buffers_size 4k;
                           proxy_max_temp_file_size 1m; }}"""


def test_http2_to_hypercorn(server, hypercorn):
    tls, plain, pki = hypercorn
    port = start(server, locations(tls, plain, pki))

    # the TLS context is the one HTTP/1.1 locations use; ALPN picks h2
    for where, version in (("tls", b"2"), ("h1", b"1.1"), ("h2c", b"2")):
        r = exchange(port, f"GET /{where}/a?b=1 HTTP/1.0\r\n"
                           f"Host: h\r\nX-Client: one\r\n"
                           f"Keep-Alive: 300\r\nUpgrade: x\r\n\r\n".encode())
        assert status(r) == 200, r
        assert header(r, "x-version") == version, r
        assert body(r) == b"GET /a b=1"
        names = header(r, "x-names").split(b",")
        assert b"x-client" in names
        if version == b"2":
            # the hop's fields stay behind (hypercorn shows :authority
            # as a host field)
            assert b"keep-alive" not in names and b"upgrade" not in names

    # buffered and unbuffered
    for where in ("h2c", "unbuf"):
        r = exchange(port, f"GET /{where}/big HTTP/1.0\r\n\r\n".encode())
        assert status(r) == 200
        assert hashlib.sha256(body(r)).digest() == \
            hashlib.sha256(BIG).digest(), where

    # HEAD: no body is expected though the length is given
    r = exchange(port, b"HEAD /h2c/a HTTP/1.0\r\n\r\n")
    assert status(r) == 200 and header(r, "content-length") == b"8"
    assert body(r) == b""

    for path, code in (("/h2c/none", 204), ("/h2c/same", 304)):
        r = exchange(port, f"GET {path} HTTP/1.0\r\n\r\n".encode())
        assert status(r) == code and body(r) == b""


def test_slow_client_spills_to_a_temporary_file(server, hypercorn):
    tls, plain, pki = hypercorn
    port = free_port()
    server.start("error_log logs/error.log info;\nevents { }\nhttp {\n"
                 f"server {{\nlisten 127.0.0.1:{port} sndbuf=4k;\n"
                 "location = /__ready { return 200 ready; }\n"
                 f"{locations(tls, plain, pki)}\n}}\n}}\n")
    wait_for(lambda: exchange(port, b"GET /__ready HTTP/1.0\r\n\r\n")
             .endswith(b"ready"), what="a first answer")
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b"GET /file/big HTTP/1.0\r\n\r\n")
    server.wait_log(b"an upstream response is buffered to a temporary file")
    got = b""
    while True:
        d = s.recv(65536)
        if not d:
            break
        got += d
    s.close()
    assert hashlib.sha256(body(got)).digest() == hashlib.sha256(BIG).digest()


def test_request_bodies_reach_hypercorn(server, hypercorn):
    tls, plain, pki = hypercorn
    port = start(server, locations(tls, plain, pki))
    data = bytes(range(256)) * 1000
    digest = hashlib.sha256(data).hexdigest().encode()

    for where in ("h2c", "tls", "stream"):
        r = exchange(port, f"POST /{where}/p HTTP/1.1\r\nHost: h\r\n"
                           f"Connection: close\r\n"
                           f"Content-Length: {len(data)}\r\n\r\n".encode()
                     + data)
        assert status(r) == 200, (where, r[:200])
        assert header(r, "x-got") == digest, where

    # chunked from the client, passed on as it arrives
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(data[i:i + 5000]),
                                         data[i:i + 5000])
                      for i in range(0, len(data), 5000)) + b"0\r\n\r\n"
    r = exchange(port, b"POST /stream/p HTTP/1.1\r\nHost: h\r\n"
                       b"Connection: close\r\n"
                       b"Transfer-Encoding: chunked\r\n\r\n" + chunks)
    assert status(r) == 200
    assert header(r, "x-got") == digest


def test_cached_answer_replays_without_a_connection(server, hypercorn):
    """The stored header is HTTP/2 frames (the upstream's SETTINGS
    included): the replay reads them with no connection to answer."""
    tls, plain, pki = hypercorn
    port = free_port()
    server.start("error_log logs/error.log info;\nevents { }\nhttp {\n"
                 "proxy_cache_path cache levels=1 keys_zone=z:1m;\n"
                 f"server {{\nlisten 127.0.0.1:{port};\n"
                 "location = /__ready { return 200 ready; }\n"
                 "location / { proxy_http_version 2; proxy_cache z;\n"
                 "add_header X-Cache $upstream_cache_status always;\n"
                 f"proxy_pass http://127.0.0.1:{plain}; }}\n}}\n}}\n")
    wait_for(lambda: exchange(port, b"GET /__ready HTTP/1.0\r\n\r\n")
             .endswith(b"ready"), what="a first answer")
    r1 = exchange(port, b"GET /count HTTP/1.0\r\n\r\n")
    assert status(r1) == 200 and header(r1, "X-Cache") == b"MISS", r1

    seen = [body(r1)]

    def hit():
        r = exchange(port, b"GET /count HTTP/1.0\r\n\r\n")
        if header(r, "X-Cache") == b"HIT":
            return r
        seen.append(body(r))
        return None
    r2 = wait_for(hit, what="a cache hit")
    # the stored answer, whole: the header from its frames, the body
    assert status(r2) == 200 and body(r2) in seen, r2
    assert header(r2, "x-version") == b"2"
    r3 = exchange(port, b"GET /count HTTP/1.0\r\n\r\n")
    assert header(r3, "X-Cache") == b"HIT" and body(r3) == body(r2)


def lines(resp, name):
    head = resp.partition(b"\r\n\r\n")[0]
    return [v.strip() for k, _, v in
            (line.partition(b":") for line in head.split(b"\r\n")[1:])
            if k.strip().lower() == name]


def test_redirects_and_cookies_are_rewritten(server, hypercorn):
    tls, plain, pki = hypercorn
    port = start(server, f"""
        proxy_http_version 2;
        location /rw/ {{ proxy_pass http://127.0.0.1:{plain}/;
                         proxy_cookie_domain up.test client.test;
                         proxy_cookie_path /x/ /rw/; }}
        location /mine/ {{ proxy_pass http://127.0.0.1:{plain}/;
                           proxy_redirect http://127.0.0.1:{plain}/x/ /a/;
                           proxy_cookie_flags s secure; }}
        location /keep/ {{ proxy_pass http://127.0.0.1:{plain}/;
                           proxy_redirect off; }}""")

    # the default: the proxied URL back to the location's prefix
    r = exchange(port, b"GET /rw/redir HTTP/1.0\r\n\r\n")
    assert status(r) == 302 and header(r, "x-version") == b"2", r
    assert lines(r, b"location")[0].endswith(b"/rw/x/y?q=1"), r
    assert lines(r, b"refresh")[0].startswith(b"3; url="), r
    assert lines(r, b"refresh")[0].endswith(b"/rw/x/r"), r
    assert lines(r, b"set-cookie") == [
        b"s=1; Domain=client.test; Path=/rw/", b"o=2; Path=/elsewhere"], r

    r = exchange(port, b"GET /mine/redir HTTP/1.0\r\n\r\n")
    assert lines(r, b"location")[0].endswith(b"/a/y?q=1"), r
    assert lines(r, b"set-cookie")[0] == \
        b"s=1; Domain=up.test; Path=/x/; Secure", r

    r = exchange(port, b"GET /keep/redir HTTP/1.0\r\n\r\n")
    assert lines(r, b"location") == [
        f"http://127.0.0.1:{plain}/x/y?q=1".encode()], r
