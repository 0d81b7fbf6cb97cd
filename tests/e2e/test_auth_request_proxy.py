"""auth_request and mirror against a proxied authentication service (a
Python http.server keeping its connections): challenges relayed in
order, variables from the service's headers in the content and the
access log, a stalled service, statuses that fail, a reset, and the
challenges of an intercepted answer or of one whose own are hidden."""
import http.server
import pathlib
import socket
import struct
import threading
import time

import pytest

from access_util import start, get, status, body, exchange


class Service(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    seen = []

    def log_message(self, *args):
        pass

    def _answer(self, code, headers=(), text=b""):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    def do_GET(self):
        length = int(self.headers.get("Content-Length") or 0)
        got = self.rfile.read(length) if length else b""
        Service.seen.append((self.command, self.path, got))
        p = self.path
        if p.startswith("/auth/ok"):
            self._answer(204, [("X-User", "alice")])
        elif p.startswith("/auth/deny"):
            self._answer(401, [("WWW-Authenticate", 'Basic realm="one"'),
                               ("WWW-Authenticate", 'Bearer realm="two"')],
                         b"no")
        elif p.startswith("/auth/forbid"):
            self._answer(403)
        elif p.startswith("/auth/stall"):
            time.sleep(3)
            self._answer(204)
        elif p.startswith("/auth/reset"):
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
        elif p.startswith("/auth/code/"):
            code = int(p.rsplit("/", 1)[1])
            self._answer(code, [("Location", "/x")] if code == 302 else [])
        else:
            self._answer(200, [], b"mirrored")

    do_POST = do_GET


@pytest.fixture
def service():
    Service.seen = []
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Service)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    yield f"127.0.0.1:{srv.server_address[1]}"
    srv.shutdown()
    srv.server_close()


def begin(server, svc):
    return start(server, BODY, http=f"""
    log_format who '$uri $status [$user]';
    upstream svc {{ server {svc}; }}""")


BODY = """
    location /auth/ { internal; proxy_pass http://svc;
        proxy_pass_request_body off; proxy_set_header Content-Length "";
        proxy_read_timeout 1s; }
    location /icpt/ { internal; proxy_pass http://svc/auth/;
        proxy_intercept_errors on; error_page 401 /denied; }
    location = /denied { internal; return 401 "local page"; }
    location /hidden/ { internal; proxy_pass http://svc/auth/;
        proxy_hide_header WWW-Authenticate; }
    location /ok { auth_request /auth/ok;
        auth_request_set $user $upstream_http_x_user;
        access_log logs/who.log who;
        test_value "user=$user"; }
    location /deny { auth_request /auth/deny; test_value no; }
    location /forbid { auth_request /auth/forbid; test_value no; }
    location /stall { auth_request /auth/stall; test_value no; }
    location /reset { auth_request /auth/reset; test_value no; }
    location /code302 { auth_request /auth/code/302; test_value no; }
    location /code404 { auth_request /auth/code/404; test_value no; }
    location /code500 { auth_request /auth/code/500; test_value no; }
    location /intercepted { auth_request /icpt/deny; test_value no; }
    location /hidden { auth_request /hidden/deny; test_value no; }
    location /mirrored { mirror /mirror; test_value main; }
    location /mirror { internal;
        proxy_pass http://svc/mirror$request_uri; }
"""


def lines(resp, name):
    head = resp.partition(b"\r\n\r\n")[0]
    return [line.partition(b":")[2].strip()
            for line in head.split(b"\r\n")[1:]
            if line.partition(b":")[0].strip().lower() == name.lower()]


@pytest.mark.each_method
def test_granted_denied_and_challenged(server, service):
    port = begin(server, service)
    r = get(port, "/ok")
    assert status(r) == 200 and body(r) == b"user=alice", r
    r = get(port, "/deny")
    assert status(r) == 401, r
    assert lines(r, b"WWW-Authenticate") == [b'Basic realm="one"',
                                              b'Bearer realm="two"']
    assert status(get(port, "/forbid")) == 403
    # the service saw the subrequests, without the client's body
    r = exchange(port, b"POST /ok HTTP/1.0\r\nHost: h\r\n"
                 b"Content-Length: 4\r\n\r\nbody")
    assert status(r) == 200
    assert ("GET", "/auth/ok", b"") in Service.seen, Service.seen
    server.wait_log(b"/ok 200 [alice]",
                    log=pathlib.Path(server.prefix) / "logs" / "who.log")


def test_failing_services_give_500(server, service):
    port = begin(server, service)
    for path, code in [("/code302", 302), ("/code404", 404),
                       ("/code500", 500), ("/stall", 504),
                       ("/reset", 502)]:
        r = get(port, path)
        assert status(r) == 500, (path, r[:200])
        server.wait_log(f"auth request unexpected status: {code}".encode())
    server.wait_log(b"upstream timed out")


def test_challenges_of_an_intercepted_or_hidden_answer(server, service):
    port = begin(server, service)
    # the subrequest's own response has none when they are hidden: the
    # upstream's come instead
    for path in ["/intercepted", "/hidden"]:
        r = get(port, path)
        assert status(r) == 401, (path, r)
        assert lines(r, b"WWW-Authenticate") == [b'Basic realm="one"',
                                                  b'Bearer realm="two"'], path


def test_mirror_sends_a_copy_with_the_body(server, service):
    port = begin(server, service)
    r = exchange(port, b"POST /mirrored?a=1 HTTP/1.0\r\nHost: h\r\n"
                 b"Content-Length: 5\r\n\r\nhello")
    assert status(r) == 200 and body(r) == b"main", r
    deadline = time.time() + 10
    while time.time() < deadline and not any(
            p == "/mirror/mirrored?a=1" for _, p, _ in Service.seen):
        time.sleep(0.05)
    assert ("POST", "/mirror/mirrored?a=1", b"hello") in Service.seen, \
        Service.seen
