"""Request bodies end to end: kept in memory or in temporary files (with
their modes and lifetimes), "100 Continue", chunked bodies and their
limits, premature closes and time-outs, pipelining after a body, and
bodies that are discarded while the connection is kept alive."""
import os
import socket
import stat
import time

import pytest

from httpsite import (answers, exchange, read_to_close, start_site,
                      status_and_body)
from server import Server, free_port, wait_for

SHOW = '"[$request_body][$request_body_file][$content_length]"'


@pytest.fixture
def server(prefix):
    s = Server(prefix)
    yield s
    s.kill()


def start(server, prefix, port, body, http=""):
    return start_site(server, port, body,
                      f"client_body_temp_path {prefix}/body 1 2;\n{http}")


def read_response(s, want):
    """Reads until the bytes so far hold `want` responses of a known
    length (Content-Length in each header)."""
    data = b""
    for _ in range(200):
        if complete(data) >= want:
            return data
        chunk = s.recv(65536)
        assert chunk, data
        data += chunk
    raise AssertionError(data)


def complete(data):
    n, at = 0, 0
    while True:
        head_end = data.find(b"\r\n\r\n", at)
        if head_end < 0:
            return n
        head = data[at:head_end].lower()
        length = 0
        for line in head.split(b"\r\n"):
            if line.startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        if len(data) < head_end + 4 + length:
            return n
        at = head_end + 4 + length
        n += 1


def post(path, body, extra=b"", version=b"1.0"):
    return (b"POST " + path + b" HTTP/" + version + b"\r\nHost: x\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n" + extra
            + b"\r\n" + body)


def chunked(path, coded, extra=b""):
    return (b"POST " + path + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            b"Transfer-Encoding: chunked\r\n" + extra + b"\r\n" + coded)


def after_continue(port, path, payload, extra=b""):
    """Posts payload only once the server has asked for it, so that none
    of it comes with the header."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.settimeout(5)
        s.sendall(b"POST " + path + b" HTTP/1.1\r\nHost: x\r\n"
                  b"Connection: close\r\nExpect: 100-continue\r\n"
                  b"Content-Length: %d\r\n" % len(payload) + extra
                  + b"\r\n")
        interim = b""
        while len(interim) < 25:
            chunk = s.recv(25 - len(interim))
            assert chunk, interim
            interim += chunk
        assert interim == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(payload)
        return read_to_close(s)


body_of = status_and_body


@pytest.mark.parametrize("size, in_file", [
    (0, False), (10, False),
    # within 1.25 buffer sizes a body has a buffer of its own
    (19, False), (20, True), (100, True),
])
def test_memory_or_file_by_size(server, prefix, size, in_file):
    port = free_port()
    start(server, prefix, port, "location /b { client_body_buffer_size 16;\n"
                                f"test_body {SHOW}; }}")
    payload = bytes(ord("a") + i % 26 for i in range(size))
    if size:
        line, body = body_of(after_continue(port, b"/b", payload))
    else:
        line, body = body_of(exchange(port, post(b"/b", payload)))
    assert line == b"HTTP/1.1 200 OK"
    if in_file:
        # the file is gone from the directory the moment it is made
        name = prefix / "body" / "1" / "00" / "0000000001"
        assert body == b"[][" + str(name).encode() + b"][%d]" % size
        assert not name.exists()
        server.wait_log(b"[warn]")
        assert (b"a client request body is buffered to a temporary file "
                + str(name).encode()) in server.log_text()
    else:
        assert body == b"[" + payload + b"][][%d]" % size
        assert b"buffered to a temporary file" not in server.log_text()


def worker_fds_under(server, directory):
    """(fd path, mode) of the workers' open files under directory."""
    found = []
    for pid in server.workers():
        fd_dir = f"/proc/{pid}/fd"
        try:
            names = os.listdir(fd_dir)
        except OSError:
            continue
        for n in names:
            try:
                target = os.readlink(f"{fd_dir}/{n}")
            except OSError:
                continue
            if target.startswith(str(directory)):
                found.append((target, os.stat(f"{fd_dir}/{n}").st_mode))
    return found


def test_deleted_file_has_mode_0600_while_open(server, prefix):
    port = free_port()
    start(server, prefix, port, "location /b { client_body_buffer_size 16;\n"
                                f"test_body {SHOW}; }}")
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.settimeout(5)
        s.sendall(b"POST /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  b"Expect: 100-continue\r\nContent-Length: 40\r\n\r\n")
        assert s.recv(25) == b"HTTP/1.1 100 Continue\r\n\r\n"
        # more than the 16-byte buffer holds: the file is made
        s.sendall(b"x" * 20)
        found = wait_for(lambda: worker_fds_under(server, prefix / "body"),
                         what="the open body file")
        (target, mode), = found
        assert target.endswith(" (deleted)")
        assert stat.S_IMODE(mode) == 0o600
        s.sendall(b"y" * 20)
        line, body = body_of(read_to_close(s))
    assert line == b"HTTP/1.1 200 OK"
    assert body.startswith(b"[][")


@pytest.mark.parametrize("mode, kept", [("clean", False), ("on", True)])
def test_in_file_only(server, prefix, mode, kept):
    port = free_port()
    start(server, prefix, port, f"location /b {{ client_body_in_file_only "
                                f"{mode};\ntest_body {SHOW}; }}")
    name = prefix / "body" / "1" / "00" / "0000000001"
    line, body = body_of(after_continue(port, b"/b", b"hello"))
    assert line == b"HTTP/1.1 200 OK"
    # even a small body goes to the file, which has a name on disk
    assert body == b"[][" + str(name).encode() + b"][5]"
    server.wait_log(b"[notice]")
    assert (b"a client request body is buffered to a temporary file "
            + str(name).encode()) in server.log_text()
    if kept:
        assert name.read_bytes() == b"hello"
        assert stat.S_IMODE(name.stat().st_mode) == 0o600
    else:
        wait_for(lambda: not name.exists(), what="the file removed")
    # an empty body makes a file too
    line, body = body_of(exchange(port, post(b"/b", b"")))
    second = prefix / "body" / "2" / "00" / "0000000002"
    assert body == b"[][" + str(second).encode() + b"][0]"
    if kept:
        assert second.read_bytes() == b""


def test_unwritable_temp_path(server, prefix):
    port = free_port()
    server.start(f"error_log logs/error.log info;\nevents {{ }}\n"
                 f"http {{\nclient_body_temp_path {prefix}/flat;\n"
                 f"server {{\nlisten 127.0.0.1:{port};\n"
                 f"location = /up {{ test_content 200 2 1; }}\n"
                 f"location /b {{ client_body_in_file_only on;\n"
                 f"test_body ok; }}\n}}\n}}\n")
    wait_for(lambda: answers(port), what="a first answer")
    (prefix / "flat").rmdir()
    (prefix / "flat").write_bytes(b"")
    line, _ = body_of(exchange(port, post(b"/b", b"hello")))
    assert line == b"HTTP/1.1 500 Internal Server Error"
    server.wait_log(b"[crit]")
    assert (b"CreateFile() \"" + str(prefix / "flat").encode()
            + b"/0000000001\" failed") in server.log_text()


def test_expect_100_continue_once(server, prefix):
    port = free_port()
    start(server, prefix, port, f"location /b {{ test_body {SHOW}; }}")
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.settimeout(5)
        s.sendall(b"POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                  b"Connection: close\r\nExpect: 100-Continue\r\n\r\n")
        interim = b""
        while len(interim) < 25:
            chunk = s.recv(25 - len(interim))
            assert chunk
            interim += chunk
        assert interim == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(b"hello")
        rest = read_to_close(s)
    assert rest.startswith(b"HTTP/1.1 200 OK\r\n")
    assert rest.endswith(b"\r\n\r\n[hello][][5]")


@pytest.mark.parametrize("request_bytes", [
    # HTTP/1.0 gets no interim response
    post(b"/b", b"hello", b"Expect: 100-continue\r\n"),
    # nor a body refused by its length
    post(b"/small", b"x" * 20, b"Expect: 100-continue\r\n", b"1.1"),
])
def test_no_100_continue(server, prefix, request_bytes):
    port = free_port()
    start(server, prefix, port, f"location /b {{ test_body {SHOW}; }}\n"
                                "location /small { client_max_body_size 10;"
                                " test_body x; }")
    data = exchange(port, request_bytes)
    assert b"100 Continue" not in data
    assert data.startswith((b"HTTP/1.1 200 OK\r\n",
                            b"HTTP/1.1 413 Request Entity Too Large\r\n"))


@pytest.mark.parametrize("coded, want", [
    (b"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n",
     b"[hello world][][11]"),
    (b"0\r\n\r\n", b"[][][0]"),
    (b"".join(b"1\r\n%c\r\n" % c for c in b"abcdefghijklmnopqrst")
     + b"0\r\n\r\n", b"[abcdefghijklmnopqrst][][20]"),
])
def test_chunked(server, prefix, coded, want):
    port = free_port()
    start(server, prefix, port, f"location /b {{ test_body {SHOW}; }}")
    line, body = body_of(exchange(port, chunked(b"/b", coded)))
    assert line == b"HTTP/1.1 200 OK"
    assert body == want


def test_chunked_byte_by_byte(server, prefix):
    port = free_port()
    start(server, prefix, port, f"location /b {{ test_body {SHOW}; }}")
    coded = b"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.settimeout(5)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(chunked(b"/b", b""))
        for i in range(len(coded)):
            s.sendall(coded[i:i + 1])
            time.sleep(0.01)
        line, body = body_of(read_to_close(s))
    assert (line, body) == (b"HTTP/1.1 200 OK", b"[abcde][][5]")


@pytest.mark.parametrize("coded, status, message", [
    (b"zz\r\n", 400, b"client sent invalid chunked body"),
    (b"5\nhello\n0\n\n", 400, b"client sent invalid chunked body"),
    (b"ffffffffffffffff\r\n", 400, b"client sent invalid chunked body"),
    (b"8000000000000000\r\n", 400, b"client sent invalid chunked body"),
    (b"7ffffffffffffffa\r\n", 400, b"client sent invalid chunked body"),
    (b"a\r\n0123456789\r\n7ffffffffffffff6\r\nx", 413,
     b"client intended to send too large chunked body: "
     b"10+9223372036854775798 bytes"),
    (b"a\r\n0123456789\r\n1\r\nx\r\n0\r\n\r\n", 413,
     b"client intended to send too large chunked body: 10+1 bytes"),
])
def test_bad_chunked(server, prefix, coded, status, message):
    port = free_port()
    start(server, prefix, port, "location /b { client_max_body_size 10;\n"
                                f"test_body {SHOW}; }}\n"
                                "location /big { test_body x; }")
    path = b"/b" if b"10+1 " in message else b"/big"
    line, _ = body_of(exchange(port, chunked(path, coded)))
    assert line.startswith(b"HTTP/1.1 %d " % status)
    server.wait_log(message)


def test_chunked_at_the_limit(server, prefix):
    port = free_port()
    start(server, prefix, port, "location /b { client_max_body_size 10;\n"
                                f"test_body {SHOW}; }}")
    coded = b"4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n"
    line, body = body_of(exchange(port, chunked(b"/b", coded)))
    assert (line, body) == (b"HTTP/1.1 200 OK", b"[0123456789][][10]")


def test_413_lingers_for_the_rest(server, prefix):
    """A chunked body over the limit is answered 413; what the client
    still sends is read and dropped, so the answer is not lost to a
    reset."""
    port = free_port()
    start(server, prefix, port, "location /b { client_max_body_size 10;\n"
                                "test_body x; }")
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.settimeout(5)
        s.sendall(chunked(b"/b", b"10\r\n" + b"x" * 16 + b"\r\n"))
        first = s.recv(65536)
        assert first.startswith(b"HTTP/1.1 413 ")
        # more of the body: the server keeps reading it until we stop
        for _ in range(20):
            s.sendall(b"y" * 4096)
        s.shutdown(socket.SHUT_WR)
        rest = read_to_close(s)
    assert b"HTTP/1.1" not in rest


def test_premature_close(server, prefix):
    port = free_port()
    start(server, prefix, port, f"location /b {{ test_body {SHOW}; }}")
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.settimeout(5)
        s.sendall(b"POST /b HTTP/1.0\r\nContent-Length: 100\r\n\r\n"
                  + b"x" * 10)
        time.sleep(0.1)
        s.shutdown(socket.SHUT_WR)
        assert read_to_close(s) == b""
    server.wait_log(b"client prematurely closed connection")


def test_body_timeout_sends_nothing(server, prefix):
    port = free_port()
    start(server, prefix, port, "location /b { client_body_timeout 1s;\n"
                                "test_body x; }")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.settimeout(10)
        s.sendall(b"POST /b HTTP/1.0\r\nContent-Length: 100\r\n\r\nxx")
        began = time.monotonic()
        assert read_to_close(s) == b""
        assert time.monotonic() - began < 9


def test_pipelined_after_body(server, prefix):
    port = free_port()
    start(server, prefix, port, f"location /b {{ test_body {SHOW}; }}")
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.settimeout(5)
        s.sendall(post(b"/b", b"hello", version=b"1.1")
                  + chunked(b"/b", b"3\r\nabc\r\n0\r\n\r\n")
                  .replace(b"Connection: close\r\n", b"")
                  + b"GET /up HTTP/1.1\r\nHost: x\r\n\r\n")
        data = read_response(s, 3)
    assert data.count(b"HTTP/1.1 200 OK\r\n") == 3
    assert b"\r\n\r\n[hello][][5]HTTP/1.1" in data
    assert b"\r\n\r\n[abc][][3]HTTP/1.1" in data
    assert data.endswith(b"\r\n\r\nxx")


@pytest.mark.parametrize("path, line", [
    (b"/v", b"HTTP/1.1 200 OK"),
    (b"/missing", b"HTTP/1.1 404 Not Found"),
])
@pytest.mark.parametrize("size", [10, 300000])
def test_discarded_body_keeps_alive(server, prefix, path, line, size):
    port = free_port()
    start(server, prefix, port, "location /v { test_value value; }")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.settimeout(10)
        head = (b"POST " + path + b" HTTP/1.1\r\nHost: x\r\n"
                b"Content-Length: %d\r\n\r\n" % size)
        s.sendall(head + b"z" * min(size, 1000))
        first = read_response(s, 1)
        assert first.startswith(line + b"\r\n")
        # the rest of the body follows the answer, then the next request
        s.sendall(b"z" * (size - min(size, 1000)))
        s.sendall(b"GET /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        rest = read_to_close(s)
    assert rest.startswith(b"HTTP/1.1 200 OK\r\n")
    assert rest.endswith(b"\r\n\r\nxx")


def test_discard_gives_up_at_lingering_time(server, prefix):
    port = free_port()
    start(server, prefix, port, "location /v { lingering_time 1s;\n"
                                "client_max_body_size 0;\n"
                                "lingering_timeout 5s; test_value v; }")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.settimeout(10)
        s.sendall(b"POST /v HTTP/1.1\r\nHost: x\r\n"
                  b"Content-Length: 100000000\r\n\r\n" + b"z" * 100)
        assert read_response(s, 1).startswith(b"HTTP/1.1 200 OK\r\n")
        began = time.monotonic()
        closed = False
        for _ in range(100):
            try:
                s.sendall(b"z" * 1024)
            except OSError:
                closed = True
                break
            time.sleep(0.1)
        assert closed
        assert time.monotonic() - began < 9


def test_content_length_over_limit_is_413_before_reading(server, prefix):
    port = free_port()
    start(server, prefix, port, "location /b { client_max_body_size 10;\n"
                                "test_body x; }")
    line, _ = body_of(exchange(port, post(b"/b", b"x" * 11)))
    assert line == b"HTTP/1.1 413 Request Entity Too Large"
    server.wait_log(b"client intended to send too large body: 11 bytes")


@pytest.mark.parametrize("coded", [
    b"5;" + b"e" * 20000,                      # an endless extension
    b"0\r\n" + b"T: v\r\n" * 2000,             # endless trailers
])
def test_endless_coding_ends_at_the_body_timeout(server, prefix, coded):
    port = free_port()
    start(server, prefix, port, "location /b { client_body_timeout 1s;\n"
                                "test_body x; }")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.settimeout(10)
        s.sendall(chunked(b"/b", coded))
        began = time.monotonic()
        # what comes goes by; once the client stops, the time-out closes
        assert read_to_close(s) == b""
        assert time.monotonic() - began < 9
