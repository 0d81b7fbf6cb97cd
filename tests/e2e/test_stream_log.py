"""The stream access log end to end: sessions proxied to socat, answered
by return, refused by deny and by a dead upstream, each logged with its
status and counts (preread bytes included); hostile ClientHello names in
the three escapings and in a log path; buffers flushed by their timer
and at exit, gzip members, if=, syslog datagrams and their size limit,
and the passed session that is not logged; configurations -t refuses."""
import gzip
import json
import re
import socket
import subprocess
import time

import pytest

from conftest import run_velno
from server import free_port, wait_for

BASIC = ("log_format basic '$remote_addr $bytes_sent $bytes_received "
         "$session_time $status \"$upstream_addr\" $server_port';\n")


def stream_conf(streams, http=""):
    return ("error_log logs/error.log info;\nworker_processes 1;\n"
            "events { }\n" + (f"http {{ access_log off; {http} }}\n"
                              if http else "")
            + "stream {\n" + BASIC + streams + "}\n")


def talk(port, send=b"", timeout=10.0):
    """One connection: sends send, reads what comes until the server
    closes or as many bytes as were sent came back, then closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        if send:
            s.sendall(send)
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return data
            if not chunk:
                return data
            data += chunk
            if send and len(data) >= len(send):
                return data


def lines(path, count=1):
    """The lines of path once it has count of them."""
    wait_for(lambda: path.exists()
             and path.read_bytes().count(b"\n") >= count,
             what=f"{count} lines in {path.name}")
    return path.read_bytes().splitlines()


def client_hello(name):
    """A TLS 1.2 ClientHello whose server_name extension holds name as
    it is: no check a real client would make."""
    entry = b"\x00" + len(name).to_bytes(2, "big") + name
    names = len(entry).to_bytes(2, "big") + entry
    ext = b"\x00\x00" + len(names).to_bytes(2, "big") + names
    body = (b"\x03\x03" + bytes(32) + b"\x00" + b"\x00\x02\x00\x2f"
            + b"\x01\x00" + len(ext).to_bytes(2, "big") + ext)
    msg = b"\x01" + len(body).to_bytes(3, "big") + body
    return b"\x16\x03\x01" + len(msg).to_bytes(2, "big") + msg


@pytest.fixture
def echo():
    """socat echoing every connection on a free loopback port."""
    port = free_port()
    p = subprocess.Popen(["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,"
                          "reuseaddr,fork", "PIPE"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def up():
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            return False

    wait_for(up, what="socat")
    yield port
    p.kill()
    p.wait()


LINE = re.compile(rb"^127\.0\.0\.1 (\d+) (\d+) (\d+\.\d{3}) (\d{3}) "
                  rb"\"([^\"]*)\" (\d+)$")


def parse(line):
    m = LINE.match(line)
    assert m, line
    return (int(m[1]), int(m[2]), m[4].decode(), m[5].decode(),
            int(m[6]))


def test_sessions_are_logged_with_status_and_counts(server, prefix, echo):
    proxied, pre, ret, denied, dead = (free_port() for _ in range(5))
    gone = free_port()
    server.start(stream_conf(
        "access_log logs/s.log basic;\n"
        f"server {{ listen 127.0.0.1:{proxied}; "
        f"proxy_pass 127.0.0.1:{echo}; }}\n"
        f"server {{ listen 127.0.0.1:{pre}; ssl_preread on; "
        f"proxy_pass 127.0.0.1:{echo}; }}\n"
        f"server {{ listen 127.0.0.1:{ret}; return \"hello\\n\"; }}\n"
        f"server {{ listen 127.0.0.1:{denied}; deny all; return x; }}\n"
        f"server {{ listen 127.0.0.1:{dead}; "
        f"proxy_pass 127.0.0.1:{gone}; }}\n"))
    log = prefix / "logs" / "s.log"

    data = b"x" * 100000
    assert talk(proxied, data) == data
    got = parse(lines(log, 1)[0])
    assert got == (len(data), len(data), "200", f"127.0.0.1:{echo}",
                   proxied)

    # the ClientHello the preread phase read is part of what the client
    # sent, and reaches the upstream as the rest does
    hello = client_hello(b"a.example")
    sent = hello + b"y" * 5000
    assert talk(pre, sent) == sent
    got = parse(lines(log, 2)[1])
    assert got == (len(sent), len(sent), "200", f"127.0.0.1:{echo}", pre)

    assert talk(ret) == b"hello\n"
    assert talk(denied) == b""
    assert talk(dead) == b""
    rows = [parse(x) for x in lines(log, 5)[2:]]
    assert rows == [(6, 0, "200", "-", ret), (0, 0, "403", "-", denied),
                    (0, 0, "502", f"127.0.0.1:{gone}", dead)]
    assert log.read_bytes().endswith(b"\n")


HOSTILE = b'q"uo\\te\x01\x1f\x7f\xc3\xa9/..'


def test_hostile_server_names_in_the_log_and_in_a_path(server, prefix):
    port, nohello = free_port(), free_port()
    server.start(stream_conf(
        "log_format J escape=json '{\"sni\":\"$ssl_preread_server_name\","
        "\"none\":\"$upstream_addr\"}';\n"
        "log_format d '[$ssl_preread_server_name] [$upstream_addr]';\n"
        "log_format n escape=none '[$ssl_preread_server_name] "
        "[$upstream_addr]';\n"
        "access_log logs/j.log J; access_log logs/d.log d;\n"
        "access_log logs/n.log n;\n"
        "access_log logs/sni_$ssl_preread_server_name.log d;\n"
        f"server {{ listen 127.0.0.1:{port}; ssl_preread on; return ok; }}\n"
        f"server {{ listen 127.0.0.1:{nohello}; return ok; }}\n"))
    logs = prefix / "logs"

    for name in (HOSTILE, b"good.example", b"../../../escaped",
                 b"x/../../up", b"cut\x00"):
        assert talk(port, client_hello(name)) == b"ok"
    assert talk(nohello) == b"ok"

    j = [json.loads(x) for x in lines(logs / "j.log", 6)]
    assert j[0] == {"sni": HOSTILE.decode(), "none": ""}
    assert j[4] == {"sni": "cut\u0000", "none": ""}
    assert j[5] == {"sni": "", "none": ""}

    # default: the bytes that could end a field or a line as \xHH, and
    # "-" for a value not found
    d = lines(logs / "d.log", 6)
    assert d[0] == (b'[q\\x22uo\\x5Cte\\x01\\x1F\\x7F\\xC3\\xA9/..] [-]')
    assert d[4] == b"[cut\\x00] [-]"
    assert d[5] == b"[-] [-]"

    n = (logs / "n.log").read_bytes().split(b"\n")
    assert n[0] == b"[" + HOSTILE + b"] []"

    # a name from the client never walks out of the log directory
    assert lines(logs / "sni_good.example.log", 1) == [b"[good.example] [-]"]
    server.wait_log(b'unsafe log file name "' + bytes(logs)
                    + b'/sni_../../../escaped.log"')
    server.wait_log(b"sni_x/../../up.log")
    # a NUL would have cut ".log" off the name
    server.wait_log(b'unsafe log file name "' + bytes(logs) + b'/sni_cut"')
    assert not (prefix.parent / "escaped.log").exists()
    assert not (prefix / "up.log").exists()
    assert not (logs / "sni_cut").exists()
    assert server.log_text().count(b"unsafe log file name") == 3


def test_buffers_timer_exit_and_gzip(server, prefix):
    port = free_port()
    server.start(stream_conf(
        "access_log logs/held.log basic buffer=64k flush=1h;\n"
        "access_log logs/timed.log basic buffer=64k flush=1s;\n"
        "access_log logs/small.log basic buffer=80;\n"
        "access_log logs/g.log.gz basic gzip=5 flush=1h;\n"
        f"server {{ listen 127.0.0.1:{port}; return ok; }}\n"))
    logs = prefix / "logs"

    for _ in range(3):
        assert talk(port) == b"ok"

    # the timer writes the buffer out; the hour-long one holds it
    assert len(lines(logs / "timed.log", 3)) == 3
    # two lines of about 40 bytes fill 80: the third finds it full
    assert len(lines(logs / "small.log", 2)) == 2
    assert (logs / "held.log").read_bytes() == b""
    assert (logs / "g.log.gz").read_bytes() == b""

    # a worker that quits writes out what its buffers hold
    server.signal("quit")
    server.wait_exit()
    held = (logs / "held.log").read_bytes().splitlines()
    assert [parse(x) for x in held] == [(2, 0, "200", "-", port)] * 3
    assert len((logs / "small.log").read_bytes().splitlines()) == 3
    raw = (logs / "g.log.gz").read_bytes()
    assert raw[:2] == b"\x1f\x8b"
    assert gzip.decompress(raw).splitlines() == held


def test_if_syslog_and_off(server, prefix):
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("127.0.0.1", 0))
    rx.settimeout(10)
    target = f"127.0.0.1:{rx.getsockname()[1]}"
    keep = {"0": free_port(), "": free_port(), "00": free_port(),
            "1": free_port()}
    quiet, long = free_port(), free_port()
    servers = "".join(
        f"server {{ listen 127.0.0.1:{p}; set $keep \"{v}\"; return ok; }}\n"
        for v, p in keep.items())
    server.start(stream_conf(
        "log_format long '$server_port $long';\n"
        "access_log logs/if.log basic if=$keep;\n"
        f"access_log syslog:server={target},tag=strm,severity=info "
        "BASIC;\n"
        + servers
        + f"server {{ listen 127.0.0.1:{quiet}; access_log off; "
        "access_log logs/if.log basic; return ok; }\n"
        f"server {{ listen 127.0.0.1:{long}; set $long {'z' * 3000}; "
        f"access_log syslog:server={target} long; return ok; }}\n"))
    try:
        for v, p in keep.items():
            assert talk(p) == b"ok"
            d = rx.recv(65536)
            # <local7.info>: the peer's own facility and severity
            assert re.match(rb"<190>\w{3} [ \d]\d \d\d:\d\d:\d\d \S+ strm: "
                            rb"127\.0\.0\.1 2 0 ", d), d
            assert d.endswith(f' {p}'.encode()), d

        # "0" and the empty value skip the log, "00" does not
        got = [parse(x)[4] for x in lines(prefix / "logs" / "if.log", 2)]
        assert got == [keep["00"], keep["1"]]

        assert talk(long) == b"ok"
        d = rx.recv(65536)
        assert len(d) == 2359 and d.endswith(b"z"), len(d)

        # "off" beside other logs of its level: nothing at that level
        assert talk(quiet) == b"ok"
        assert talk(keep["1"]) == b"ok"
        assert len(lines(prefix / "logs" / "if.log", 3)) == 3
        assert parse(lines(prefix / "logs" / "if.log", 3)[2])[4] == keep["1"]
    finally:
        rx.close()


def test_a_passed_session_has_no_stream_line(server, prefix):
    http, passed, ret = free_port(), free_port(), free_port()
    server.start(stream_conf(
        "access_log logs/s.log basic;\n"
        f"server {{ listen 127.0.0.1:{passed}; pass 127.0.0.1:{http}; }}\n"
        f"server {{ listen 127.0.0.1:{ret}; return ok; }}\n",
        http=f"server {{ listen 127.0.0.1:{http}; "
             "return 200 \"http side\\n\"; }"))

    got = talk(passed, b"GET / HTTP/1.0\r\nHost: x\r\n\r\n")
    assert got.startswith(b"HTTP/1.1 200") and got.endswith(b"http side\n")
    assert talk(ret) == b"ok"
    # one worker: the passed session was handed on before this line
    assert [parse(x)[4] for x in lines(prefix / "logs" / "s.log", 1)] == \
        [ret]


@pytest.mark.parametrize("conf,message", [
    ("access_log logs/a.log later; log_format later x;",
     'unknown log format "later"'),
    ("access_log logs/a.log;", "log format is not specified"),
    ("log_format a x; log_format a y;", 'duplicate "log_format" name "a"'),
    ("log_format a x; log_format A y;", 'duplicate "log_format" name "A"'),
    ("log_format a escape=xml x;", 'unknown log format escaping "xml"'),
    ("log_format a '$';", "invalid parameter \"$\""),
    ("log_format a '${x';", 'the closing bracket in "x" variable is missing'),
    ("log_format a '$nosuch';", 'unknown "nosuch" variable'),
    ("log_format a x; access_log off a;", 'invalid parameter "a"'),
    ("log_format a x; access_log logs/a.log a buffer=0;",
     'invalid buffer size "0"'),
    ("log_format a x; access_log logs/a.log a flush=x buffer=1k;",
     'invalid flush time "x"'),
    ("log_format a x; access_log logs/a.log a gzip=10;",
     'invalid compression level "10"'),
    ("log_format a x; access_log logs/a.log a flush=1s;",
     'no buffer is defined for access_log "logs/a.log"'),
    ("log_format a x; access_log logs/$pid.log a buffer=1k;",
     "buffered logs cannot have variables in name"),
    ("log_format a x; access_log syslog:server=127.0.0.1 a buffer=1k;",
     "logs to syslog cannot be buffered"),
    ("log_format a x; access_log logs/a.log a buffer=1k;"
     " server { listen 127.0.0.1:9; access_log logs/a.log a buffer=2k; }",
     'access_log "logs/a.log" already defined with conflicting parameters'),
    ("log_format a x; access_log logs/a.log a what;",
     'invalid parameter "what"'),
    ("open_log_file_cache inactive=1s;",
     '"open_log_file_cache" must have "max" parameter'),
    ("open_log_file_cache max=x;",
     'invalid "open_log_file_cache" parameter "max=x"'),
    ("open_log_file_cache off; open_log_file_cache off;",
     '"open_log_file_cache" directive is duplicate'),
])
def test_configuration_errors(prefix, conf, message):
    (prefix / "conf" / "velno.conf").write_text(
        "events { }\nstream { " + conf + " }\n")
    r = run_velno("-t", "-p", str(prefix))
    assert r.returncode != 0
    assert message in r.stderr.decode(), r.stderr.decode()


def test_accepted_configuration(prefix):
    # format names in any case; the same file twice with equal buffers;
    # open_log_file_cache at both levels
    (prefix / "conf" / "velno.conf").write_text(
        "events { }\nstream { log_format Main x;\n"
        "open_log_file_cache max=10 inactive=20s min_uses=2 valid=1m;\n"
        "access_log logs/a.log MAIN buffer=1k gzip;\n"
        "server { listen 127.0.0.1:9; open_log_file_cache off;\n"
        "  access_log logs/a.log main buffer=1k gzip; return x; } }\n")
    r = run_velno("-t", "-p", str(prefix))
    assert r.returncode == 0, r.stderr.decode()
