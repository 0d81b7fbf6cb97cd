#!/usr/bin/python3
"""HTTP/1.1 keepalive requests per second through the poll and the
completion-port methods, with 1 and 4 workers, beside lighttpd from
Debian; the same with many idle keepalive connections held open; and the
memory one idle keepalive connection costs a worker.

The answer is the test build's `test_content 200 612 1` (612 bytes, the
size of a small static page) until the server serves files; lighttpd
serves a 612-byte file.  The load is wrk (-t4 -c64).  Builds the
optimised server into build-bench/ as accept_bench.py does.  Loopback
only; every run is bounded in time."""
import argparse
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from accept_bench import BIN, build, free_port  # noqa: E402
import peers  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
from procfs import children  # noqa: E402

REQUEST = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def serves(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.")
    except OSError:
        return False


def wait_serving(port, srv):
    if not srv.wait(lambda: serves(port), 10):
        srv.stop()
        raise SystemExit("server does not answer")
    return srv


def start_velno(d, method, workers, port, connections):
    os.makedirs(os.path.join(d, "logs"), exist_ok=True)
    os.makedirs(os.path.join(d, "conf"), exist_ok=True)
    os.makedirs(os.path.join(d, "temp"), exist_ok=True)
    with open(os.path.join(d, "conf", "velno.conf"), "w") as f:
        f.write(f"error_log logs/error.log warn;\n"
                f"worker_processes {workers};\n"
                f"events {{ use {method}; worker_connections {connections}; }}\n"
                f"http {{ access_log off; keepalive_requests 100000;\n"
                f"  keepalive_timeout 300s;\n"
                f"  server {{ listen 127.0.0.1:{port} backlog=4096;\n"
                f"    location / {{ test_content 200 612 1; }} }} }}\n")
    return wait_serving(port, peers.Server([BIN, "-p", d + "/"],
                                           preexec_fn=raise_nofile))


def start_lighttpd(d, port):
    cmd = peers.lighttpd_cmd(d, port, peers.docroot(d, name="html"),
                             extra="server.max-keep-alive-requests = 100000\n"
                                   "server.max-keep-alive-idle = 300\n"
                                   "server.max-fds = 20000\n"
                                   "server.max-connections = 12000\n")
    return wait_serving(port, peers.Server(cmd, preexec_fn=raise_nofile))


def wrk(port, seconds):
    out = subprocess.run(["wrk", "-t4", "-c64", f"-d{seconds}s",
                          f"http://127.0.0.1:{port}/"],
                         capture_output=True, text=True, timeout=seconds + 60)
    m = re.search(r"Requests/sec:\s+([\d.]+)", out.stdout)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out.stdout)
    socket_errors = re.search(r"Socket errors: (.*)", out.stdout)
    bad = int(errors.group(1)) if errors else 0
    return (float(m.group(1)) if m else 0.0, bad,
            socket_errors.group(1) if socket_errors else "")


def hold_idle(port, n):
    """n keepalive connections, each after one answered request."""
    conns = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(REQUEST)
        conns.append(s)
    for s in conns:
        data = b""
        while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < 612:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return conns


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def one_case(kind, method, workers, seconds, idle):
    d = tempfile.mkdtemp(prefix="velno-http-bench-")
    port = free_port()
    try:
        if kind == "velno":
            proc = start_velno(d, method, workers, port, 12000)
        else:
            proc = start_lighttpd(d, port)
        conns = hold_idle(port, idle) if idle else []
        try:
            return wrk(port, seconds)
        finally:
            for s in conns:
                s.close()
            proc.stop()
    finally:
        shutil.rmtree(d, ignore_errors=True)


def rss_case(method, n):
    """RSS growth of the one worker per idle keepalive connection, in
    bytes."""
    d = tempfile.mkdtemp(prefix="velno-http-bench-")
    port = free_port()
    try:
        proc = start_velno(d, method, 1, port, 12000)
        worker = children(proc.proc.pid)[0]
        warm = hold_idle(port, 200)
        for s in warm:
            s.close()
        time.sleep(0.5)
        before = rss_kb(worker)
        conns = hold_idle(port, n)
        time.sleep(0.5)
        after = rss_kb(worker)
        for s in conns:
            s.close()
        proc.stop()
        return (after - before) * 1024 / n
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--idle", type=int, default=10000)
    ap.add_argument("--rss-conns", type=int, default=5000)
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()
    raise_nofile()
    if not args.no_build:
        build()
    print(f"{'server':10} {'workers':>7} {'idle':>6} {'req/s':>10} "
          f"{'non-2xx':>8}  socket errors")
    rows = {}
    for idle in (0, args.idle):
        for workers in (1, 4):
            for method in ("poll", "iocp"):
                rate, bad, errs = one_case("velno", method, workers,
                                           args.seconds, idle)
                rows[(method, workers, idle)] = rate
                print(f"{method:10} {workers:7} {idle:6} {rate:10.0f} "
                      f"{bad:8}  {errs}", flush=True)
            if workers == 1:
                try:
                    rate, bad, errs = one_case("lighttpd", None, 1,
                                               args.seconds, idle)
                    print(f"{'lighttpd':10} {1:7} {idle:6} {rate:10.0f} "
                          f"{bad:8}  {errs}", flush=True)
                except (OSError, SystemExit) as e:
                    print(f"{'lighttpd':10} {1:7} {idle:6} {'n/a':>10}  {e}",
                          flush=True)
            ratio = (rows[("iocp", workers, idle)]
                     / max(rows[("poll", workers, idle)], 1.0))
            print(f"{'iocp/poll':10} {workers:7} {idle:6} {ratio:10.2f}",
                  flush=True)
    for method in ("poll", "iocp"):
        per = rss_case(method, args.rss_conns)
        print(f"RSS per idle keepalive connection, {method}: {per:.0f} B "
              f"({args.rss_conns} connections)", flush=True)


if __name__ == "__main__":
    main()
