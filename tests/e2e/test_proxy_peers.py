"""proxy_pass against real servers: lighttpd as a keep-alive upstream
(a 1 MiB file byte for byte, buffered, unbuffered and through a
temporary file; HEAD; python3's http.server for a body up to the close),
and hypercorn over TLS with certificates of tls_pki.py (verification by
name, SNI, a wrong name refused)."""
import hashlib
import os
import stat
import subprocess
import sys
import time

import pytest

from rewrite_util import exchange, status, header, body
from server import free_port, wait_for
import tls_pki
from proxy_peers import start

LIGHTTPD = "/usr/sbin/lighttpd"
HYPERCORN = "/usr/bin/hypercorn"


def listening(port):
    import socket
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


@pytest.fixture
def lighttpd(tmp_path):
    www = tmp_path / "www"
    www.mkdir()
    data = os.urandom(1 << 20)
    (www / "big.bin").write_bytes(data)
    (www / "small.txt").write_bytes(b"small\n")
    port = free_port()
    conf = tmp_path / "lighttpd.conf"
    conf.write_text(f"""
server.document-root = "{www}"
server.bind = "127.0.0.1"
server.port = {port}
server.errorlog = "{tmp_path}/lighttpd.err"
server.max-keep-alive-requests = 100
mimetype.assign = ( ".txt" => "text/plain" )
""")
    proc = subprocess.Popen([LIGHTTPD, "-D", "-f", str(conf)],
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: listening(port), what="lighttpd")
        yield port, data
    finally:
        proc.kill()
        proc.wait()


def curl(*args):
    return subprocess.run(["curl", "-s", "--max-time", "20", *args],
                          stdout=subprocess.PIPE, check=False).stdout


def temp_files(server):
    d = server.prefix / "temp" / "proxy_temp"
    out = []
    for root, _, files in os.walk(d):
        out += [os.path.join(root, f) for f in files]
    return out


def open_temp_files(server):
    out = []
    for pid in server.workers():
        d = f"/proc/{pid}/fd"
        try:
            for fd in os.listdir(d):
                try:
                    if "proxy_temp" in os.readlink(f"{d}/{fd}"):
                        out.append(f"{d}/{fd}")
                except OSError:
                    pass
        except OSError:
            pass
    return out


def test_lighttpd_serves_a_big_file_through_every_relay(server, lighttpd):
    lport, data = lighttpd
    port = start(server, f"""
        location /b/ {{ proxy_pass http://127.0.0.1:{lport}/; }}
        location /u/ {{ proxy_pass http://127.0.0.1:{lport}/;
            proxy_buffering off; }}
        location /f/ {{ proxy_pass http://127.0.0.1:{lport}/;
            proxy_buffers 2 4k; proxy_busy_buffers_size 4k; }}""")
    want = hashlib.sha256(data).hexdigest()
    for where in ("/b/", "/u/", "/f/"):
        got = curl(f"http://127.0.0.1:{port}{where}big.bin")
        assert hashlib.sha256(got).hexdigest() == want, where
    r = exchange(port, b"HEAD /b/big.bin HTTP/1.0\r\n\r\n")
    assert status(r) == 200 and body(r) == b""
    assert header(r, "Content-Length") == str(len(data)).encode()
    # the temporary files of the slow path are gone after the response
    assert temp_files(server) == []


def test_a_slow_client_spills_to_a_private_temporary_file(server, lighttpd):
    import socket
    lport, data = lighttpd
    port = start(server, f"""location / {{
        proxy_pass http://127.0.0.1:{lport};
        proxy_buffers 2 4k; proxy_busy_buffers_size 4k; }}""",
                 listen="sndbuf=4k")
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
    server.wait_log(b"an upstream response is buffered to a temporary file")
    # the file is open in the worker (named or deleted): private to it
    fds = wait_for(lambda: open_temp_files(server), what="the open file")
    assert all(stat.S_IMODE(os.stat(fd).st_mode) == 0o600 for fd in fds)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    got = b""
    while True:
        d = s.recv(65536)
        if not d:
            break
        got += d
    s.close()
    assert hashlib.sha256(body(got)).digest() == \
        hashlib.sha256(data).digest()
    wait_for(lambda: temp_files(server) == [] and not open_temp_files(server),
             what="the file removed")
    # a client that goes away mid-body leaves no file either
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
    wait_for(lambda: open_temp_files(server), what="the open file")
    s.close()
    wait_for(lambda: temp_files(server) == [] and not open_temp_files(server),
             what="the file removed after the abort")


def test_a_stalled_client_never_grows_the_file_past_its_limit(server,
                                                             lighttpd):
    import socket
    lport, data = lighttpd
    port = start(server, f"""location / {{
        proxy_pass http://127.0.0.1:{lport};
        proxy_buffers 2 4k; proxy_busy_buffers_size 4k;
        proxy_max_temp_file_size 16k; proxy_temp_file_write_size 8k; }}""",
                 listen="sndbuf=4k")
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
    fds = wait_for(lambda: open_temp_files(server), what="the open file")
    time.sleep(0.5)   # the upstream could run on; the file must not
    sizes = [os.stat(fd).st_size for fd in open_temp_files(server)]
    assert sizes and max(sizes) <= 16 * 1024, sizes
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    got = b""
    while True:
        d = s.recv(65536)
        if not d:
            break
        got += d
    s.close()
    assert body(got) == data
    assert fds


def test_http_server_body_up_to_the_close(server, tmp_path):
    (tmp_path / "f.txt").write_bytes(b"x" * 70000)
    port0 = free_port()
    proc = subprocess.Popen([sys.executable, "-m", "http.server",
                             "--bind", "127.0.0.1", "--protocol",
                             "HTTP/1.0", str(port0)], cwd=tmp_path,
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: listening(port0), what="http.server")
        port = start(server, f"location / {{ proxy_pass "
                     f"http://127.0.0.1:{port0}; }}")
        r = exchange(port, b"GET /f.txt HTTP/1.0\r\n\r\n")
        assert status(r) == 200 and body(r) == b"x" * 70000
    finally:
        proc.kill()
        proc.wait()


APP = '''
async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    ext = scope.get("extensions", {}).get("tls", {})
    text = ("%s %s %s" % (scope["method"], scope["path"],
                          scope.get("scheme"))).encode()
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-length", str(len(text)).encode())]})
    await send({"type": "http.response.body", "body": text})
'''


@pytest.fixture
def hypercorn(tmp_path):
    pki = tls_pki.make_pki(tmp_path)
    (tmp_path / "app.py").write_text(APP)
    port = free_port()
    proc = subprocess.Popen([HYPERCORN, "--certfile", f"{pki}/a.crt",
                             "--keyfile", f"{pki}/a.key", "--bind",
                             f"127.0.0.1:{port}", "app:app"], cwd=tmp_path,
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: listening(port), what="hypercorn")
        yield port, pki
    finally:
        proc.kill()
        proc.wait()


def test_hypercorn_over_tls_checks_the_name(server, hypercorn):
    hport, pki = hypercorn
    up = f"https://127.0.0.1:{hport}"
    port = start(server, f"""
        location /plain/ {{ proxy_pass {up}/; }}
        location /ok/ {{ proxy_pass {up}/;
            proxy_ssl_verify on; proxy_ssl_trusted_certificate {pki}/ca.crt;
            proxy_ssl_name a.test; proxy_ssl_server_name on; }}
        location /wrong/ {{ proxy_pass {up}/;
            proxy_ssl_verify on; proxy_ssl_trusted_certificate {pki}/ca.crt;
            proxy_ssl_name b.test; }}
        location /stranger/ {{ proxy_pass {up}/;
            proxy_ssl_verify on;
            proxy_ssl_trusted_certificate {pki}/other.crt;
            proxy_ssl_name a.test; }}
        location /var/ {{ proxy_pass https://127.0.0.1:$arg_p/v; }}""")
    for where in ("plain", "ok"):
        r = exchange(port, f"GET /{where}/x HTTP/1.0\r\n\r\n".encode())
        assert status(r) == 200 and body(r) == b"GET /x https", r
    for where in ("wrong", "stranger"):
        r = exchange(port, f"GET /{where}/x HTTP/1.0\r\n\r\n".encode())
        assert status(r) == 502, r
    server.wait_log(b'upstream SSL certificate does not match "b.test"')
    r = exchange(port, f"GET /var/?p={hport} HTTP/1.0\r\n\r\n".encode())
    assert status(r) == 200 and body(r) == b"GET /v https", r


def test_sni_and_session_reuse_against_openssl_s_server(server, tmp_path):
    pki = tls_pki.make_pki(tmp_path)
    sport = free_port()
    # b.test's certificate only for a client that names b.test
    proc = subprocess.Popen(["openssl", "s_server", "-accept",
                             f"127.0.0.1:{sport}", "-cert", f"{pki}/a.crt",
                             "-key", f"{pki}/a.key", "-servername", "b.test",
                             "-cert2", f"{pki}/b.crt", "-key2",
                             f"{pki}/b.key", "-www", "-quiet"],
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: listening(sport), what="s_server")
        up = f"https://127.0.0.1:{sport}/"
        check = (f"proxy_ssl_verify on; proxy_ssl_name b.test; "
                 f"proxy_ssl_trusted_certificate {pki}/ca.crt;")
        port = start(server, f"""
            location /sni/ {{ proxy_pass {up}; {check}
                proxy_ssl_server_name on; }}
            location /nosni/ {{ proxy_pass {up}; {check} }}
            location /plain/ {{ proxy_pass {up}; }}""")
        r = exchange(port, b"GET /sni/ HTTP/1.0\r\n\r\n")
        assert status(r) == 200 and b"New, TLSv1.3" in r, r
        r = exchange(port, b"GET /nosni/ HTTP/1.0\r\n\r\n")
        assert status(r) == 502, r
        # the second connection resumes the first one's session
        r = exchange(port, b"GET /plain/ HTTP/1.0\r\n\r\n")
        assert status(r) == 200, r
        r = exchange(port, b"GET /plain/ HTTP/1.0\r\n\r\n")
        assert status(r) == 200 and b"Reused, TLSv1.3" in r, r
    finally:
        proc.kill()
        proc.wait()
