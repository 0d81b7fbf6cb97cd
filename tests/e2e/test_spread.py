"""Several workers share a listening socket: a burst of keep-alive
connections is served by all of them, not by the one woken first."""
import socket

import pytest

from server import free_port, wait_for

pytestmark = pytest.mark.each_method

WORKERS = 4
CONNECTIONS = 64
ROUNDS = 5


def pids_of_burst(port, log):
    """Opens CONNECTIONS at once, one request on each, and gives the pid
    of the worker that answered each, from the access log."""
    before = len(log.read_bytes().splitlines()) if log.exists() else 0
    conns = [socket.create_connection(("127.0.0.1", port), timeout=10)
             for _ in range(CONNECTIONS)]
    try:
        for c in conns:
            c.sendall(b"GET /f.html HTTP/1.1\r\nHost: x\r\n\r\n")
        for c in conns:
            got = b""
            while not got.endswith(b"spread\n"):
                chunk = c.recv(4096)
                assert chunk, got
                got += chunk
    finally:
        for c in conns:
            c.close()
    lines = wait_for(lambda: (lambda l: l if len(l) >= before + CONNECTIONS
                              else None)(log.read_bytes().splitlines()),
                     what="an access log line per connection")
    return [int(l.split()[0]) for l in lines[before:before + CONNECTIONS]]


# multi_accept: a worker that takes every queued connection at a wake
# still leaves the part over its share to the others
@pytest.mark.parametrize("multi_accept", ["off", "on"])
def test_a_burst_is_served_by_every_worker(server, prefix, multi_accept):
    (prefix / "html").mkdir()
    (prefix / "html" / "f.html").write_bytes(b"spread\n")
    port = free_port()
    server.start(f"worker_processes {WORKERS};\n"
                 "error_log logs/error.log notice;\n"
                 "events { worker_connections 512; "
                 f"multi_accept {multi_accept}; }}\n"
                 "http { log_format p '$pid $connection';\n"
                 "access_log logs/access.log p;\n"
                 f"server {{ listen 127.0.0.1:{port}; root html; }} }}\n",
                 expect_children=WORKERS)
    workers = set(server.workers())
    log = prefix / "logs" / "access.log"

    # every worker holds a part of one burst; a worker still starting up
    # when the first burst comes may miss it, so a few are allowed
    seen = set()
    for _ in range(ROUNDS):
        pids = pids_of_burst(port, log)
        assert set(pids) <= workers
        seen |= set(pids)
        if len(set(pids)) == WORKERS:
            break
    assert len(set(pids)) == WORKERS, (sorted(pids.count(p) for p in seen))
    # nobody took twice its share: a worker stops taking connections at a
    # quarter over its share (and two more), so only those it took while
    # the others' counts were moving put it above
    assert max(pids.count(p) for p in workers) <= CONNECTIONS // 2, \
        sorted(pids.count(p) for p in workers)
