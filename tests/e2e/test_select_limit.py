"""select() waits on 1024 sockets at most: idle clients beyond that make
room for new ones instead of locking them out, and -t says when
worker_connections exceeds what the method can wait on.  (The refusal's
message once a second: tests/unit/event_methods_test.cpp.)"""
import re
import socket

import pytest

from conftest import run_velno
from server import free_port, wait_for
from httpsite import start_site

OVER = 1100
SELECT_FULL = b"maximum number of descriptors supported by select() is 1024"


def conf_text(port, method, connections):
    return (f"error_log logs/error.log info;\n"
            f"worker_rlimit_nofile 8192;\n"
            f"events {{ use {method}; worker_connections {connections}; }}\n"
            f"http {{ server {{ listen 127.0.0.1:{port};\n"
            f"location = /up {{ test_content 200 2 1; }} }} }}\n")


def start(server, port):
    server.start(conf_text(port, "select", 4096))
    wait_for(lambda: answered(port), what="a first answer")


def ask(s):
    """One keep-alive request on s; whether its answer came."""
    s.sendall(b"GET /up HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    try:
        while not data.endswith(b"\r\n\r\nxx"):
            chunk = s.recv(4096)
            if not chunk:
                return False
            data += chunk
    except OSError:
        return False
    return data.startswith(b"HTTP/1.1 200")


def client(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.settimeout(10)
    return s


def answered(port):
    try:
        with client(port) as s:
            return ask(s)
    except OSError:
        return False


def test_idle_clients_make_room_for_new_ones(server):
    port = free_port()
    start(server, port)
    idle = []
    try:
        for i in range(OVER):
            s = client(port)
            idle.append(s)
            # past the 1024th each new client is answered too: the
            # longest idle ones are closed for it
            assert ask(s), i
        assert answered(port)
    finally:
        for s in idle:
            s.close()

    log = server.log_text()
    assert b"select() waits on 1024 sockets at most, reusing connections" \
        in log
    assert SELECT_FULL not in log


@pytest.mark.parametrize("method,connections,warned", [
    ("select", 4096, True),
    ("select", 1024, False),
    ("poll", 4096, False),
])
def test_t_warns_when_select_cannot_wait_on_every_connection(prefix, method,
                                                             connections,
                                                             warned):
    conf = prefix / "conf" / "velno.conf"
    conf.write_text(conf_text(free_port(), method, connections))
    r = run_velno("-p", str(prefix), "-t")
    assert r.returncode == 0, r.stderr
    said = r.stderr + (prefix / "logs" / "error.log").read_bytes()
    warning = re.search(rb"\[warn\] .*%d worker_connections are more than "
                        rb"the 1024 sockets select\(\) can wait on"
                        % connections, said)
    assert bool(warning) == warned, said
