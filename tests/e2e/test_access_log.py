"""The access log of a running server: lines in the combined format with
header bytes that try to forge a line, buffers written by their timer, at
reopen, quit, stop and reload, gzip members from two workers read back one
by one, a full disk, a log removed under the server, variable paths with
open_log_file_cache, and lines sent to a syslog receiver."""
import gzip
import os
import re
import socket
import time
import zlib

import pytest

from conftest import run_velno
from server import Server, free_port, wait_for
from test_syslog import Receiver

COMBINED = re.compile(
    rb'^127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\]'
    rb' "([^"]*)" (\d{3}) (\d+) "([^"]*)" "([^"]*)"$')


@pytest.fixture
def server(prefix):
    s = Server(prefix)
    yield s
    s.kill()


def conf(port, body, extra="", workers=1, main=""):
    return (f"error_log logs/error.log info;\nworker_processes {workers};\n"
            f"{main}\nevents {{ }}\nhttp {{\n{extra}\n"
            f"server {{\nlisten 127.0.0.1:{port};\n{body}\n}}\n}}\n")


def get(port, path="/", headers=b"", timeout=10.0):
    """One request on its own connection; the status line."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.settimeout(timeout)
        s.sendall(b"GET " + path.encode() + b" HTTP/1.0\r\nHost: x\r\n"
                  + headers + b"\r\n")
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    return out.split(b"\r\n", 1)[0]


def start(server, port, body, extra="", workers=1, main=""):
    kids = workers if workers > 1 else None
    server.start(conf(port, body, extra, workers, main),
                 expect_children=kids)
    wait_for(lambda: answers(port), what="a first answer")
    return server


def answers(port):
    try:
        return get(port, "/ready", timeout=2.0).startswith(b"HTTP/1.1")
    except OSError:
        return False


def lines(path):
    try:
        data = path.read_bytes()
    except OSError:
        return []
    assert data == b"" or data.endswith(b"\n"), data[-200:]
    return data.split(b"\n")[:-1]


def logged(path, needle, count=1):
    """Waits for count lines of path holding needle; all the lines."""
    return wait_for(lambda: (lambda ls: ls if sum(needle in x for x in ls)
                             >= count else None)(lines(path)),
                    what=f"{count} lines with {needle!r} in {path.name}")


def test_combined_lines_escape_what_would_forge_a_line(server, prefix):
    port = free_port()
    start(server, port, "location / { test_content 200 612 1; }")

    forged = (b'x" 200 1 "-" "evil\\',            # quote and backslash
              b"caf\xc3\xa9 \x01\x1f\x7f\xff",     # UTF-8, controls, DEL
              b"tab\there")
    for ua in forged:
        assert get(port, "/p", b"User-Agent: " + ua + b"\r\n"
                   b"Referer: r\"ef\r\n") == b"HTTP/1.1 200 OK"

    ls = logged(prefix / "logs" / "access.log", b"GET /p ", len(forged))
    ls = [x for x in ls if b"GET /p " in x]
    assert len(ls) == len(forged)
    for x in ls:
        m = COMBINED.match(x)
        assert m, x
        assert m.group(1) == b"GET /p HTTP/1.0"
        assert m.group(2, 3) == (b"200", b"612")
        assert m.group(4) == b"r\\x22ef"
        assert not re.search(rb"[\x00-\x1f\x7f-\xff]", x), x

    assert COMBINED.match(ls[0]).group(5) == \
        b'x\\x22 200 1 \\x22-\\x22 \\x22evil\\x5C'
    assert COMBINED.match(ls[1]).group(5) == \
        b"caf\\xC3\\xA9 \\x01\\x1F\\x7F\\xFF"
    assert COMBINED.match(ls[2]).group(5) == b"tab\\x09here"


def test_formats_escapings_and_if(server, prefix):
    port = free_port()
    start(server, port,
          "location / { test_content 204 0 1;\n"
          "  access_log logs/j.log j if=$arg_log;\n"
          "  access_log logs/n.log n; }",
          extra="log_format j escape=json '{\"ua\":\"$http_user_agent\","
                "\"s\":$status,\"no\":\"$http_none\"}';\n"
                "log_format n escape=none '$request_method $http_none.';")

    get(port, "/?log=0", b'User-Agent: a"b\\c\r\n')
    get(port, "/?log=1", b'User-Agent: a"b\\c\r\n')
    logged(prefix / "logs" / "n.log", b"GET .", 3)

    assert lines(prefix / "logs" / "j.log") == \
        [b'{"ua":"a\\"b\\\\c","s":204,"no":""}']


def test_buffer_waits_for_reopen(server, prefix):
    port = free_port()
    start(server, port, "location / { test_content 200 3 1;\n"
          "access_log logs/b.log combined buffer=64k; }")
    log = prefix / "logs" / "b.log"

    for i in range(20):
        assert get(port, f"/q{i}") == b"HTTP/1.1 200 OK"

    # no timer and room to spare: nothing reaches the file by itself
    assert log.read_bytes() == b""

    assert server.signal("reopen").returncode == 0
    ls = logged(log, b"GET /q", 20)
    assert [x.split(b'"')[1] for x in ls if b"GET /q" in x] == \
        [b"GET /q%d HTTP/1.0" % i for i in range(20)]


def test_flush_timer_writes_the_buffer(server, prefix):
    port = free_port()
    start(server, port, "location / { test_content 200 3 1;\n"
          "access_log logs/b.log combined buffer=64k flush=1s; }")

    get(port, "/timed")
    logged(prefix / "logs" / "b.log", b"GET /timed ")


@pytest.mark.parametrize("how", ["quit", "stop"])
def test_exit_writes_the_buffer(server, prefix, how):
    port = free_port()
    start(server, port, "location / { test_content 200 3 1;\n"
          "access_log logs/b.log combined buffer=64k; }")

    for i in range(5):
        get(port, f"/{how}{i}")
    assert server.signal(how).returncode == 0
    assert server.wait_exit() == 0

    ls = lines(prefix / "logs" / "b.log")
    assert sum(b"GET /%s" % how.encode() in x for x in ls) == 5


def test_reload_old_workers_write_their_buffers(server, prefix):
    port = free_port()
    start(server, port, "location / { test_content 200 3 1;\n"
          "access_log logs/b.log combined buffer=64k; }", workers=2)
    old = server.workers()

    for i in range(10):
        get(port, f"/old{i}")

    assert server.signal("reload").returncode == 0
    for w in old:
        server.wait_log(b"worker process %d exited with code 0" % w)

    ls = lines(prefix / "logs" / "b.log")
    assert sum(b"GET /old" in x for x in ls) == 10


def members(data):
    """The gzip members of data, each inflated on its own."""
    out = []
    while data:
        d = zlib.decompressobj(16 + zlib.MAX_WBITS)
        out.append(d.decompress(data) + d.flush())
        assert d.eof, "a member is cut"
        data = d.unused_data
    return out


def test_gzip_members_from_two_workers(server, prefix):
    port = free_port()
    start(server, port, "location / { test_content 200 3 1;\n"
          "access_log logs/g.gz combined gzip=1 buffer=1k; }", workers=2)

    for i in range(60):
        get(port, f"/g{i:03d}")
    assert server.signal("quit").returncode == 0
    assert server.wait_exit() == 0

    data = (prefix / "logs" / "g.gz").read_bytes()
    parts = members(data)
    # 1k holds a few lines: many flushes, each one whole member of lines
    assert len(parts) > 2
    for p in parts:
        assert p.endswith(b"\n") and p.count(b"\n") >= 1, p

    ls = gzip.decompress(data).split(b"\n")[:-1]
    got = sorted(x.split(b'"')[1] for x in ls if b"GET /g" in x)
    assert got == [b"GET /g%03d HTTP/1.0" % i for i in range(60)]
    for x in ls:
        assert COMBINED.match(x), x


def test_full_disk_alerts_once_and_answers(server, prefix):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    port = free_port()
    start(server, port, "location / { test_content 200 3 1;\n"
          "access_log /dev/full; }")

    for i in range(6):
        assert get(port, f"/f{i}") == b"HTTP/1.1 200 OK"
        time.sleep(0.2)
    get(port, "/last")
    server.wait_log(b'WriteFile() to "/dev/full" failed (112: ')
    time.sleep(0.5)
    assert server.log_text().count(b'WriteFile() to "/dev/full"') == 1
    assert b"[alert]" in [x for x in server.log_text().split(b"\n")
                          if b"/dev/full" in x][0]


@pytest.mark.each_method
def test_removed_log_comes_back_at_reopen(server, prefix):
    port = free_port()
    start(server, port, "location / { test_content 200 3 1; }")
    log = prefix / "logs" / "access.log"

    get(port, "/before")
    logged(log, b"GET /before ")
    log.unlink()

    get(port, "/removed")
    time.sleep(0.3)
    assert not log.exists()

    assert server.signal("reopen").returncode == 0
    # The master makes the new file; a worker's event thread reopens at
    # its next look at the order, between two passes of its loop, and a
    # request served within one pass (under the completion port: accept,
    # read and answer) can still go to the removed file until then.
    wait_for(log.exists, what="a new access.log")

    def after():
        get(port, "/after")
        return any(b"GET /after " in x for x in lines(log))
    wait_for(after, what="a line in the new access.log")
    ls = lines(log)
    assert not any(b"/removed" in x or b"/before" in x for x in ls)


def test_variable_paths_with_a_cache(server, prefix):
    (prefix / "html").mkdir()
    port = free_port()
    start(server, port, "location / { test_content 200 3 1;\n"
          "access_log logs/v_$arg_f.log; }",
          extra="open_log_file_cache max=10 valid=1s;")
    a = prefix / "logs" / "v_a.log"

    get(port, "/one?f=a")
    logged(a, b"/one?f=a")

    # a rotation removes the file: once the entry is to be revalidated
    # (valid=1s, counted in whole seconds), the next line makes the file
    # again rather than being lost with the lookup
    a.unlink()
    time.sleep(2.2)
    get(port, "/two?f=a")
    assert any(b"/two?f=a" in x for x in logged(a, b"/two?f=a"))
    assert b"[crit]" not in server.log_text()

    get(port, "/up?f=/../../../up")
    server.wait_log(b"unsafe log file name")
    assert not (prefix.parent / "up.log").exists()
    assert not (prefix / "up.log").exists()


def test_variable_paths_need_their_root(server, prefix):
    port = free_port()
    start(server, port, "location / { test_content 200 3 1;\n"
          "access_log logs/v_$arg_f.log; }")

    assert get(port, "/?f=b") == b"HTTP/1.1 200 OK"
    server.wait_log(b'testing "%s/html" existence failed'
                    % str(prefix).encode())
    assert not (prefix / "logs" / "v_b.log").exists()


def test_syslog_lines(server, prefix):
    rx = Receiver()
    try:
        port = free_port()
        start(server, port, "location / { test_content 200 3 1;\n"
              f"access_log syslog:server={rx.target},tag=web,"
              f"facility=local1,severity=notice; }}")

        get(port, "/s1")
        d = rx.wait(b"GET /s1 ")
        host = socket.gethostname().lower().encode()
        head = re.compile(rb"<141>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d "
                          + re.escape(host) + rb" web: (.*)$", re.S)
        m = head.match(d)
        assert m, d
        assert COMBINED.match(m.group(1)), d

        # a line longer than a datagram may carry is cut at the limit
        get(port, "/s2", b"User-Agent: " + b"u" * 3000 + b"\r\n")
        d = rx.wait(b"GET /s2 ")
        assert len(d) == 2359 and d.endswith(b"uuuu")

        # the receiver goes away and comes back on its port
        where = rx.port
        rx.close()
        for i in range(3):
            assert get(port, f"/gone{i}") == b"HTTP/1.1 200 OK"
        rx = Receiver(port=where)

        def arrived():
            get(port, "/s3")
            try:
                return rx.wait(b"GET /s3 ", timeout=0.5)
            except AssertionError:
                return None
        wait_for(arrived, what="lines after the receiver came back")
        server.wait_log(b"send() to syslog failed")
    finally:
        rx.close()


def test_syslog_host_not_found(prefix):
    (prefix / "conf" / "velno.conf").write_text(conf(
        free_port(), "access_log syslog:server=no-such-host.invalid;"))
    r = run_velno("-p", str(prefix), "-t")
    assert r.returncode == 1
    assert b'host not found in syslog server "no-such-host.invalid"' \
        in r.stderr
