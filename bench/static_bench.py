#!/usr/bin/python3
"""Static files: velno beside lighttpd and h2o (Debian) on one docroot
(612 B and 1 MiB), all in one run: small keepalive requests, small ones
with "Connection: close", the 1 MiB file (velno with the default output
buffers and with 2 × 256k), each at 1 and 4 workers, and the memory an
idle keepalive connection holds.

The servers run on the first CPUs (one per worker), wrk on CPUs of its
own (taskset).  Each case runs --repeat times; the table shows medians,
the ratios velno/lighttpd and velno/h2o, wrk's errors and the CPU seconds
wrk itself used.  No threshold: the numbers are for reading."""
import argparse
import os
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accept_bench import BIN, build, free_port, wait_until  # noqa: E402
import peers  # noqa: E402

SMALL = 612
LARGE = 1 << 20


def make_docroot(d):
    root = os.path.join(d, "html")
    os.makedirs(root)
    with open(os.path.join(root, "index.html"), "wb") as f:
        f.write((b"<p>velno bench</p>\n" * 40)[:SMALL])
    with open(os.path.join(root, "large.bin"), "wb") as f:
        f.write(os.urandom(LARGE))
    # h2o started as root serves as nobody
    for p in (d, root):
        os.chmod(p, 0o755)
    for name in os.listdir(root):
        os.chmod(os.path.join(root, name), 0o644)
    return root


def velno_has(directive):
    """Whether this build knows a directive (access_log comes with the
    access log module)."""
    d = tempfile.mkdtemp(prefix="velno-bench-t-")
    try:
        os.makedirs(f"{d}/conf")
        os.makedirs(f"{d}/logs")
        with open(f"{d}/conf/velno.conf", "w") as f:
            f.write(f"events {{ }} http {{ {directive} }}\n")
        return subprocess.run([BIN, "-t", "-p", d + "/"],
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0
    finally:
        shutil.rmtree(d, ignore_errors=True)


def velno_cmd(d, root, port, workers, extra=""):
    p = f"{d}/v{port}"
    os.makedirs(f"{p}/conf", exist_ok=True)
    os.makedirs(f"{p}/logs", exist_ok=True)
    os.makedirs(f"{p}/temp", exist_ok=True)
    alog = "access_log off;" if velno_has("access_log off;") else ""
    with open(f"{p}/conf/velno.conf", "w") as f:
        f.write(f"error_log logs/error.log warn;\n"
                f"worker_processes {workers};\ndaemon off;\n"
                f"events {{ use poll; worker_connections 20000; }}\n"
                f"http {{ {alog}\n"
                f"  keepalive_requests 100000000; keepalive_timeout 300s;\n"
                f"  open_file_cache max=1000;\n"
                f"  {extra}\n"
                f"  server {{ listen 127.0.0.1:{port}; root {root}; }}\n"
                f"}}\n")
    return [BIN, "-p", p + "/"]


def h2o_cmd(d, root, port, workers, extra=""):
    return peers.h2o_cmd(d, port, root, threads=workers,
                         extra="max-connections: 20000\n"
                               "http1-request-timeout: 300\n")


def lighttpd_cmd(d, root, port, workers, extra=""):
    return peers.lighttpd_cmd(d, port, root, workers=workers,
                              extra="server.max-fds = 40000\n"
                                    "server.max-connections = 20000\n"
                                    "server.max-keep-alive-requests = "
                                    "100000000\n"
                                    "server.max-keep-alive-idle = 300\n")


SERVERS = [("velno", velno_cmd, BIN), ("lighttpd", lighttpd_cmd, "lighttpd"),
           ("h2o", h2o_cmd, "h2o")]


def answers(port):
    return peers.http_answers(port, "/index.html")


def wrk(port, path, close, threads, conns, seconds, cpus):
    """Requests per second, errors and the CPU seconds wrk used."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    cmd = ["taskset", "-c", cpus, "wrk", f"-t{threads}", f"-c{conns}",
           f"-d{seconds}s", f"http://127.0.0.1:{port}{path}"]
    if close:
        cmd[5:5] = ["-H", "Connection: close"]
    out = subprocess.run(cmd, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT,
                         timeout=seconds + 60).stdout.decode("latin-1")
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = ((after.ru_utime - before.ru_utime)
           + (after.ru_stime - before.ru_stime))
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    rate = float(m.group(1)) if m else 0.0
    errors = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), "
                  r"timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    return rate, errors, cpu


def idle_rss(port, server, n):
    """KiB of server RSS per idle keepalive connection after one GET."""
    socks = []
    time.sleep(0.5)
    before = server.rss_kib()
    try:
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(b"GET /index.html HTTP/1.1\r\nHost: b\r\n\r\n")
            socks.append(s)
        for s in socks:
            got = b""
            while b"\r\n\r\n" not in got or len(got) < SMALL:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        time.sleep(0.5)
        after = server.rss_kib()
    finally:
        for s in socks:
            s.close()
    return (after - before) / n


CASES = [
    # name, path, close, workers, velno extra
    ("small keepalive", "/index.html", False, 1, ""),
    ("small keepalive", "/index.html", False, 4, ""),
    ("small close", "/index.html", True, 1, ""),
    ("small close", "/index.html", True, 4, ""),
    ("1 MiB", "/large.bin", False, 1, ""),
    ("1 MiB", "/large.bin", False, 4, ""),
    ("1 MiB, 2x256k", "/large.bin", False, 1, "output_buffers 2 256k;"),
    ("1 MiB, 2x256k", "/large.bin", False, 4, "output_buffers 2 256k;"),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--idle", type=int, default=2000,
                    help="connections for the idle-memory row")
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()

    if not args.no_build:
        build()

    n = os.cpu_count() or 8
    client_cpus = f"{min(8, n - 2)}-{n - 1}"
    threads = 4
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    d = tempfile.mkdtemp(prefix="velno-static-bench-")
    os.chmod(d, 0o755)
    root = make_docroot(d)
    rows = []
    plain = {}
    try:
        for case, path, close, workers, extra in CASES:
            cpus = "0" if workers == 1 else f"0-{workers - 1}"
            cell = {}
            for name, cmd_of, prog in SERVERS:
                if not peers.have(prog):
                    continue
                if extra and name != "velno":
                    # the peers have no such setting: their default row
                    if (path, close, workers) in plain:
                        cell[name] = plain[(path, close, workers)][name]
                    continue
                port = free_port()
                srv = peers.Server(cmd_of(d, root, port, workers, extra), cpus)
                try:
                    if not wait_until(lambda: answers(port), 20):
                        continue
                    runs = [wrk(port, path, close, threads, args.connections,
                                args.seconds, client_cpus)
                            for _ in range(args.repeat)]
                finally:
                    srv.stop()
                cell[name] = (statistics.median(r[0] for r in runs),
                              sum(r[1] for r in runs),
                              statistics.median(r[2] for r in runs))
            if not extra:
                plain[(path, close, workers)] = cell
            rows.append((case, workers, cell))

        idle = {}
        for name, cmd_of, prog in SERVERS:
            if not peers.have(prog):
                continue
            port = free_port()
            srv = peers.Server(cmd_of(d, root, port, 1), "0")
            try:
                if wait_until(lambda: answers(port), 20):
                    idle[name] = idle_rss(port, srv, args.idle)
            finally:
                srv.stop()
    finally:
        shutil.rmtree(d, ignore_errors=True)

    print(f"{'case':16} {'w':>2} {'velno/s':>10} {'lighttpd/s':>11} "
          f"{'h2o/s':>10} {'v/l':>6} {'v/h':>6} {'errors v/l/h':>14} "
          f"{'wrk cpu s v/l/h':>18}")
    for case, workers, cell in rows:
        def rate(k):
            return cell[k][0] if k in cell else None

        def fmt(v, w=10):
            return f"{v:{w}.0f}" if v is not None else f"{'-':>{w}}"

        def ratio(a, b):
            return f"{a / b:6.2f}" if a and b else f"{'-':>6}"
        v, li, h = rate("velno"), rate("lighttpd"), rate("h2o")
        errs = "/".join(str(cell[k][1]) if k in cell else "-"
                        for k in ("velno", "lighttpd", "h2o"))
        cpu = "/".join(f"{cell[k][2]:.1f}" if k in cell else "-"
                       for k in ("velno", "lighttpd", "h2o"))
        print(f"{case:16} {workers:>2} {fmt(v)} {fmt(li, 11)} {fmt(h)} "
              f"{ratio(v, li)} {ratio(v, h)} {errs:>14} {cpu:>18}")
    print(f"idle keepalive connection, KiB each ({args.idle} connections): "
          + ", ".join(f"{k} {v:.2f}" for k, v in idle.items()))


if __name__ == "__main__":
    main()
