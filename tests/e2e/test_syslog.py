"""The error log sent to a syslog server: the datagrams a UDP receiver on
loopback gets from the master and its workers, the target's parameters
and their errors, and a receiver that goes away and comes back."""
import re
import socket
import time

import pytest

from server import Server, base_conf, free_port, wait_for

LEVELS = {b"emerg": 1, b"alert": 2, b"crit": 3, b"error": 4, b"warn": 5,
          b"notice": 6, b"info": 7, b"debug": 8}

LINE = re.compile(rb"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) \[(\w+)\] "
                  rb"(\d+)#(\d+): (.*)")


@pytest.fixture
def server(prefix):
    s = Server(prefix)
    yield s
    s.kill()


class Receiver:
    """A UDP socket on a loopback port the server sends to."""

    def __init__(self, family=socket.AF_INET, port=0):
        self.host = "127.0.0.1" if family == socket.AF_INET else "::1"
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((self.host, port))
        self.port = self.sock.getsockname()[1]
        self.got = []

    @property
    def target(self):
        host = self.host if ":" not in self.host else f"[{self.host}]"
        return f"{host}:{self.port}"

    def wait(self, text, timeout=20.0):
        """Collects datagrams until one holds text; returns it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for d in self.got:
                if text in d:
                    return d
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                self.got.append(self.sock.recv(65536))
            except socket.timeout:
                break
        raise AssertionError(f"no datagram with {text!r}: {self.got!r}")

    def close(self):
        self.sock.close()


@pytest.fixture
def receiver():
    r = Receiver()
    yield r
    r.close()


def conf_with(port, target, extra=""):
    return base_conf(port, extra=f"error_log syslog:{target} info;\n{extra}")


def test_master_and_worker_lines_arrive(server, receiver):
    port = free_port()
    server.start(conf_with(port, f"server={receiver.target}"),
                 expect_children=1, ready_port=port)
    worker = server.workers()[0]
    receiver.wait(b"start worker process %d" % worker)
    receiver.wait(b" %d#%d: create thread" % (worker, worker))

    host = socket.gethostname().lower().encode()
    head = re.compile(rb"<(\d+)>([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d) "
                      + re.escape(host) + rb" velno: (.*)", re.S)
    file_log = server.log_text()
    for d in receiver.got:
        m = head.fullmatch(d)
        assert m, d
        line = LINE.fullmatch(m.group(3))
        assert line, d
        # local7, and the severity one below the line's level
        assert int(m.group(1)) == 23 * 8 + LEVELS[line.group(2)] - 1, d
        assert b"\r" not in d and b"\n" not in d
        # the same line went to the file log
        assert m.group(3) + b"\n" in file_log, d
        assert int(line.group(3)) in (server.proc.pid, worker)


@pytest.mark.parametrize("family", [socket.AF_INET, socket.AF_INET6])
def test_facility_tag_and_no_host_name(server, family):
    r = Receiver(family)
    try:
        port = free_port()
        server.start(conf_with(port, f"server={r.target},facility=local0,"
                                     "severity=crit,tag=edge_1,nohostname"),
                     expect_children=1, ready_port=port)
        d = r.wait(b"start worker process ")
        # local0 and notice: 16 * 8 + 5; the configured severity is the
        # access logs' alone
        assert re.fullmatch(rb"<133>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d "
                            rb"edge_1: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
                            rb"\[notice\] \d+#\d+: start worker process \d+",
                            d), d
    finally:
        r.close()


@pytest.mark.parametrize("target, message", [
    ("server=nonexistent.invalid",
     'host not found in syslog server "nonexistent.invalid"'),
    ("server=127.0.0.1,tag=" + "a" * 33, "syslog tag length exceeds 32"),
    ("server=127.0.0.1,tag=a-b",
     'syslog "tag" only allows alphanumeric characters and underscore'),
    ("server=127.0.0.1,severity=info,severity=warn",
     'duplicate syslog "severity"'),
    ("server=127.0.0.1,facility=local9",
     'unknown syslog facility "local9"'),
    ("server=127.0.0.1,port=1", 'unknown syslog parameter "port=1"'),
    ("tag=x", "no syslog server specified"),
])
def test_configuration_errors(velno, prefix, target, message):
    conf = prefix / "conf" / "velno.conf"
    conf.write_text(f"events {{ }}\nerror_log syslog:{target};\n")
    r = velno("-p", str(prefix), "-t")
    assert r.returncode == 1, r.stderr
    assert (f"velno: [emerg] {message} in {conf}:2\n".encode()
            in r.stderr), r.stderr


def test_configuration_test_passes(velno, prefix):
    conf = prefix / "conf" / "velno.conf"
    conf.write_text("events { }\n"
                    "error_log syslog:server=127.0.0.1:9,nohostname,tag= "
                    "warn;\n")
    r = velno("-p", str(prefix), "-t")
    assert r.returncode == 0, r.stderr
    assert b"test is successful" in r.stderr


def test_receiver_gone_then_back(server):
    r = Receiver()
    rport = r.port
    r.close()

    port = free_port()
    server.start(conf_with(port, f"server=127.0.0.1:{rport}"),
                 expect_children=1, ready_port=port)

    # lines to nobody: the refusals close the socket, the server goes on
    for _ in range(3):
        assert server.signal("reopen").returncode == 0
        time.sleep(0.2)
    server.wait_log(b"while logging to syslog, server: 127.0.0.1:%d" % rport)
    assert server.proc.poll() is None

    back = Receiver(port=rport)
    try:
        def arrived():
            assert server.signal("reopen").returncode == 0
            try:
                back.wait(b"reopening logs", timeout=0.5)
                return True
            except AssertionError:
                return False
        wait_for(arrived, what="lines after the receiver came back")
        assert server.serves(port)
    finally:
        back.close()


def test_every_http_level_takes_a_syslog_target(velno, prefix):
    conf = prefix / "conf" / "velno.conf"
    port = free_port()
    text = ("events { }\n"
            "http {\n"
            "    error_log syslog:server=127.0.0.1:9,tag=http warn;\n"
            "    server {\n"
            f"        listen 127.0.0.1:{port};\n"
            "        error_log syslog:server=127.0.0.1:9,tag=srv;\n"
            "        location / {\n"
            "            error_log syslog:server=127.0.0.1:9,TAG info;\n"
            "        }\n"
            "    }\n"
            "}\n")
    conf.write_text(text.replace(",TAG", ",nohostname"))
    r = velno("-p", str(prefix), "-t")
    assert r.returncode == 0, r.stderr

    # the same parser at every level: its messages name the line
    conf.write_text(text.replace(",TAG", ",tag=lo-c"))
    r = velno("-p", str(prefix), "-t")
    assert r.returncode == 1
    assert (b'syslog "tag" only allows alphanumeric characters and '
            b'underscore in %s:8\n' % str(conf).encode()) in r.stderr
