#!/usr/bin/python3
"""Keep-alive requests per second with the access log off, to a plain
file, buffered (buffer=64k), buffered as gzip members (gzip=1
buffer=64k) and to a syslog UDP sink, on one velno worker pinned to CPU
0, beside lighttpd (Debian, mod_accesslog to a file) in the same run.

wrk drives the load from the other CPUs.  velno answers 612 bytes from
the test build's `test_content 200 612 1` (the static file module is not
in the build yet); lighttpd serves a 612-byte file.  Prints req/s, the
ratio to velno with the log off, and velno / lighttpd for the rows that
both have.  Loopback only; every run ends by itself."""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accept_bench import BIN, build, free_port, wait_until  # noqa: E402
import peers  # noqa: E402

ROWS = [("off", "access_log off;"),
        ("plain file", "access_log logs/a.log;"),
        ("buffer=64k", "access_log logs/b.log combined buffer=64k;"),
        ("gzip=1 buffer=64k",
         "access_log logs/g.log.gz combined gzip=1 buffer=64k;"),
        ("syslog", "access_log syslog:server=127.0.0.1:{sink};")]


def cpus():
    n = os.cpu_count() or 2
    return "0", f"1-{min(n - 1, 4)}" if n > 2 else "1"


class Sink:
    """A UDP receiver that reads and forgets, so the socket never fills."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.count = 0
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            try:
                self.sock.recv(65536)
                self.count += 1
            except socket.timeout:
                pass

    def close(self):
        self.stop = True
        self.thread.join(2)
        self.sock.close()


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.")
    except OSError:
        return False


def wrk(port, seconds, threads, conns, client_cpus):
    out = subprocess.run(["taskset", "-c", client_cpus, "wrk", "-t",
                          str(threads), "-c", str(conns), "-d",
                          f"{seconds}s", f"http://127.0.0.1:{port}/"],
                         capture_output=True, text=True,
                         timeout=seconds + 30).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    return float(m.group(1)) if m else 0.0


def run_velno(d, log, seconds, args, server_cpu, client_cpus):
    sink = Sink()
    prefix = tempfile.mkdtemp(dir=d)
    for sub in ("conf", "logs", "temp"):
        os.makedirs(f"{prefix}/{sub}")
    port = free_port()
    with open(f"{prefix}/conf/velno.conf", "w") as f:
        f.write("error_log logs/error.log warn;\nworker_processes 1;\n"
                "events { worker_connections 1024; }\nhttp {\n"
                f"server {{ listen 127.0.0.1:{port};\n"
                f"{log.format(sink=sink.port)}\n"
                "location / { test_content 200 612 1; } }\n}\n")
    p = subprocess.Popen(["taskset", "-c", server_cpu, BIN, "-p",
                          prefix + "/"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: answers(port), 10)
        return wrk(port, seconds, args.threads, args.connections,
                   client_cpus)
    finally:
        subprocess.run([BIN, "-p", prefix + "/", "-s", "quit"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            p.wait(20)
        except subprocess.TimeoutExpired:
            p.kill()
        sink.close()


def run_lighttpd(d, with_log, seconds, args, server_cpu, client_cpus):
    if not peers.have("lighttpd"):
        return None
    port = free_port()
    extra = ""
    if with_log:
        extra = ('server.modules += ("mod_accesslog")\n'
                 f'accesslog.filename = "{d}/lighttpd-access.log"\n')
    with peers.Server(peers.lighttpd_cmd(d, port, peers.docroot(d), extra),
                      server_cpu) as srv:
        srv.wait(lambda: answers(port), 10)
        return wrk(port, seconds, args.threads, args.connections,
                   client_cpus)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()

    if not shutil.which("wrk"):
        sys.exit("wrk is needed (Debian package wrk)")
    if not args.no_build:
        build()

    server_cpu, client_cpus = cpus()
    d = tempfile.mkdtemp(prefix="vln-alog-bench-")
    try:
        rows = []
        for name, log in ROWS:
            rows.append((name, run_velno(d, log, args.seconds, args,
                                         server_cpu, client_cpus)))
        peer = {"off": run_lighttpd(d, False, args.seconds, args,
                                    server_cpu, client_cpus),
                "plain file": run_lighttpd(d, True, args.seconds, args,
                                           server_cpu, client_cpus)}
    finally:
        shutil.rmtree(d, ignore_errors=True)

    off = rows[0][1] or 1.0
    print(f"{'access log':<20} {'velno req/s':>12} {'log/off':>8} "
          f"{'lighttpd req/s':>15} {'velno/lighttpd':>15}")
    for name, rate in rows:
        lt = peer.get(name)
        lt_text = f"{lt:15.0f}" if lt else f"{'-':>15}"
        ratio = f"{rate / lt:15.2f}" if lt else f"{'-':>15}"
        print(f"{name:<20} {rate:12.0f} {rate / off:8.2f} {lt_text} "
              f"{ratio}")


if __name__ == "__main__":
    main()
