"""The connection cache of upstream groups end to end through
test_upstream: reuse by location and by group, `keepalive` 0 and its
limits, the eviction of the oldest connection, idle connections the
server closes or writes to, one more try after an error on a cached
connection (without counting it against the server), responses that
leave a connection unusable, and TLS connections kept apart by their
checks."""
import socket
import threading

import pytest

from rewrite_util import status, header, body
from server import wait_for
from test_upstream import start, get


class KeepPeer:
    """A loopback server of the test_upstream protocol that keeps its
    connections: each request line (and body) gets answer(conn, n, line),
    n counting the requests of that connection from 0; the answer is
    bytes to send, a tuple of bytes to send before closing, or None to
    close without one.  conns lists the
    accepted connections; closed[i] is set when connection i saw its end
    from the proxy."""

    def __init__(self, answer=None, tls=None):
        self.answer = answer or (lambda conn, n, line: ok(line))
        self.tls = tls
        self.conns = []
        self.closed = []
        self.lines = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.addr = "127.0.0.1:%d" % self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            i = len(self.conns)
            self.conns.append(c)
            self.closed.append(False)
            threading.Thread(target=self._serve, args=(c, i),
                             daemon=True).start()

    def _serve(self, c, i):
        c.settimeout(20)
        data = b""
        n = 0
        try:
            if self.tls:
                c = self.tls.wrap_socket(c, server_side=True)
            while True:
                while b"\n" not in data:
                    chunk = c.recv(65536)
                    if not chunk:
                        self.closed[i] = True
                        return
                    data += chunk
                line, _, data = data.partition(b"\n")
                length = int(line.split()[-1])
                while len(data) < max(length, 0):
                    chunk = c.recv(65536)
                    if not chunk:
                        self.closed[i] = True
                        return
                    data += chunk
                data = data[max(length, 0):]
                self.lines.append((i, line.decode()))
                out = self.answer(i, n, line.decode())
                n += 1
                if out is None:
                    return
                if isinstance(out, tuple):
                    c.sendall(out[0])
                    return
                c.sendall(out)
        except OSError:
            self.closed[i] = True
        finally:
            c.close()

    def close(self):
        self.sock.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass


def ok(line, extra=b""):
    text = line.encode()
    return (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n" % len(text)
            + extra + b"\r\n" + text)


@pytest.fixture
def keep_peers():
    made = []

    def make(*a, **kw):
        p = KeepPeer(*a, **kw)
        made.append(p)
        return p
    yield make
    for p in made:
        p.close()


def answers(port, paths, method="GET"):
    out = []
    for path in paths:
        r = get(port, path, method=method)
        assert status(r) == 200, (path, r[:300])
        out.append(body(r).decode())
    return out


@pytest.mark.each_method
@pytest.mark.parametrize("keepalive, conns", [
    # (the group's line, connections for /a /a /a /b /b)
    ("", 2),                  # 32 local: a location keeps its own
    ("keepalive 16;", 1),     # any location of the group reuses
    ("keepalive 0;", 5),      # off
    ("keepalive_requests 2;", 3),  # /a /a, then /a; /b /b
])
def test_reuse_by_location_and_group(server, keep_peers, keepalive, conns):
    p = keep_peers()
    port = start(server, "location /a { test_upstream u; }\n"
                         "location /b { test_upstream u; }",
                 http=f"upstream u {{ server {p.addr}; {keepalive} }}")
    answers(port, ["/a", "/a", "/a", "/b", "/b"])
    assert len(p.conns) == conns, p.lines
    assert [line for _, line in p.lines] == \
        ["GET /a -1"] * 3 + ["GET /b -1"] * 2


def test_a_literal_target_keeps_nothing(server, keep_peers):
    p = keep_peers()
    port = start(server, f"location / {{ test_upstream {p.addr}; }}")
    answers(port, ["/1", "/2"])
    assert len(p.conns) == 2


def test_the_oldest_connection_makes_room(server, keep_peers):
    p = keep_peers()
    port = start(server, "location /a { test_upstream u; }\n"
                         "location /b { test_upstream u; }",
                 http=f"upstream u {{ server {p.addr}; keepalive 1 local; }}")
    answers(port, ["/a", "/b"])
    # the connection of /a made room for the one of /b
    wait_for(lambda: p.closed[0], what="the first connection closed")
    assert not p.closed[1]
    answers(port, ["/b", "/a"])
    assert [i for i, _ in p.lines] == [0, 1, 1, 2]


def test_an_idle_connection_the_server_writes_to_or_closes_goes(
        server, keep_peers):
    events = {}

    def answer(conn, n, line):
        if conn == 0:
            # talk out of turn once the answer has gone: the idle
            # connection must be closed by the proxy
            events[conn] = threading.Timer(0.3, lambda: p.conns[0].sendall(
                b"HTTP/1.1 200 OK\r\n"))
            events[conn].start()
        return ok(line)

    p = keep_peers(answer)
    port = start(server, "location / { test_upstream u; }",
                 http=f"upstream u {{ server {p.addr}; "
                      "keepalive_timeout 1s; }")
    answers(port, ["/1"])
    wait_for(lambda: p.closed[0], what="the connection written to closed")
    answers(port, ["/2"])
    assert len(p.conns) == 2
    # the idle timeout closes the second one
    wait_for(lambda: p.closed[1], timeout=10, what="the idle timeout")
    answers(port, ["/3"])
    assert len(p.conns) == 3
    assert b"upstream prematurely closed" not in server.log_text()


def test_an_error_on_a_cached_connection_is_tried_again(server, keep_peers):
    # a drops its cached connection at the second request on it
    a = keep_peers(lambda conn, n, line: None if n == 1 else ok(line))
    b = keep_peers()
    port = start(server, """
        location / { test_upstream u; add_header X-U $upstream_addr; }
    """, http=f"""
        upstream u {{ server {a.addr} max_fails=1 fail_timeout=60s;
                     server {b.addr} max_fails=1 fail_timeout=60s; }}
    """)
    answers(port, ["/1", "/2"])           # one connection to each
    r = get(port, "/3")                   # a's cached one is dropped
    assert status(r) == 200, r
    assert header(r, "X-U") == f"{a.addr}, {b.addr}".encode()
    # a was not marked failed: it still takes its share
    seen = set()
    for path in ["/4", "/5"]:
        r = get(port, path)
        assert status(r) == 200, r
        seen.add(header(r, "X-U"))
    assert a.addr.encode() in seen, seen
    assert b"temporarily disabled" not in server.log_text()


def test_a_post_is_tried_again_only_when_allowed(server, keep_peers):
    p = keep_peers(lambda conn, n, line: None if n == 1 else ok(line))
    port = start(server, """
        location / { test_upstream u; }
        location /idem { test_upstream u;
                         test_upstream_next_upstream error non_idempotent; }
    """, http=f"upstream u {{ server {p.addr}; keepalive 16; }}")
    # a GET gets its one more try, even in a group of one server
    assert answers(port, ["/1", "/2"]) == ["GET /1 -1", "GET /2 -1"]
    assert status(get(port, "/3", method="POST", data=b"x")) == 502
    server.wait_log(b"upstream prematurely closed connection")
    assert answers(port, ["/4"]) == ["GET /4 -1"]
    r = get(port, "/idem", method="POST", data=b"x")
    assert status(r) == 200 and body(r) == b"POST /idem 1", r


@pytest.mark.parametrize("name, answer", [
    ("close", lambda line: ok(line, b"Connection: close\r\n")),
    ("past the length", lambda line: ok(line) + b"extra"),
    ("to the close",
     lambda line: (b"HTTP/1.1 200 OK\r\n\r\n" + line.encode(),)),
])
def test_responses_that_leave_the_connection_unusable(
        server, keep_peers, name, answer):
    p = keep_peers(lambda conn, n, line: answer(line))
    port = start(server, "location / { test_upstream u; }\n"
                         "location /u/ { test_upstream u; "
                         "test_upstream_buffering off; }",
                 http=f"upstream u {{ server {p.addr}; }}")
    for path in ["/1", "/2", "/u/1", "/u/2"]:
        r = get(port, path)
        assert status(r) == 200 and body(r).startswith(b"GET " + path.encode())
    assert len(p.conns) == 4, name


def test_a_bodyless_response_and_a_head_keep_the_connection(
        server, keep_peers):
    def answer(conn, n, line):
        if line.startswith("HEAD"):
            return b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"
        return b"HTTP/1.1 204 No Content\r\n\r\n"

    p = keep_peers(answer)
    port = start(server, "location / { test_upstream u; }",
                 http=f"upstream u {{ server {p.addr}; }}")
    assert status(get(port, "/1")) == 204
    assert status(get(port, "/2", method="HEAD")) == 200
    assert status(get(port, "/3")) == 204
    assert len(p.conns) == 1


@pytest.fixture
def pki(tmp_path):
    from tls_pki import make_pki
    (tmp_path / "pki").mkdir()
    return make_pki(tmp_path / "pki")


def test_tls_connections_go_only_to_requests_with_the_same_checks(
        server, keep_peers, pki):
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(f"{pki}/a.crt", f"{pki}/a.key")
    p = keep_peers(tls=ctx)
    trust = (f"test_upstream_ssl_verify on; "
             f"test_upstream_ssl_trusted_certificate {pki}/ca.crt;")
    port = start(server, f"""
        location /plain {{ test_upstream u ssl; }}
        location /checked {{ test_upstream u ssl; {trust}
                            test_upstream_ssl_name a.test; }}
        location /named {{ test_upstream u ssl; test_upstream_ssl_name $arg_n;
                          test_upstream_ssl_server_name on; }}
    """, http=f"upstream u {{ server {p.addr}; keepalive 16; }}")
    # an unchecked connection never serves a location that checks
    answers(port, ["/plain", "/checked", "/checked", "/plain"])
    assert [i for i, _ in p.lines] == [0, 1, 1, 0]
    # nor one made for another name
    answers(port, ["/named?n=a.test", "/named?n=b.test", "/named?n=a.test"])
    assert [i for i, _ in p.lines][4:] == [2, 3, 2]


def test_a_graceful_exit_closes_idle_connections_at_once(server, keep_peers):
    p = keep_peers()
    port = start(server, "location / { test_upstream u; }",
                 http=f"upstream u {{ server {p.addr}; "
                      "keepalive_timeout 60s; }")
    answers(port, ["/1"])
    assert not p.closed[0]
    server.signal("quit")
    # the worker does not wait for the idle timeout to leave
    server.wait_exit(timeout=15)
    wait_for(lambda: p.closed[0], what="the idle connection closed")
