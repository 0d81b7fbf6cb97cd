#!/usr/bin/python3
"""One worker's fair share: four curl clients download a 200 MB file at
once (and, for velno, a gunzip of a 1 GiB bomb beside them) while probes
ask for a small page on new connections; velno beside lighttpd (Debian),
each with one worker on one CPU, curl on CPUs of its own.  "velno-0" is
velno with sendfile_max_chunk 0, which lifts the limit of one pass: what
it did before it had one.

The table shows, per server and case, when each download ended (seconds
from the start: one after another, or together) and the probes' median
and worst wait.  No threshold: the numbers are for reading."""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accept_bench import BIN, build, free_port, wait_until  # noqa: E402
from static_bench import Running, lighttpd_cmd  # noqa: E402

BIG = 200 * 1000 * 1000


def make_docroot(d):
    root = os.path.join(d, "html")
    os.makedirs(root)
    with open(os.path.join(root, "index.html"), "wb") as f:
        f.write(b"<p>probe</p>\n")
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(os.urandom(1 << 20) * (BIG >> 20))
    one = zlib.compressobj(9, zlib.DEFLATED, 31)
    member = one.compress(bytes(16 << 20)) + one.flush()
    with open(os.path.join(root, "bomb.txt.gz"), "wb") as f:
        f.write(member * 64)
    for p in (d, root):
        os.chmod(p, 0o755)
    return root


def velno_cmd(d, root, port, workers, extra=""):
    p = f"{d}/v{port}"
    for sub in ("conf", "logs", "temp"):
        os.makedirs(f"{p}/{sub}", exist_ok=True)
    with open(f"{p}/conf/velno.conf", "w") as f:
        f.write(f"error_log logs/error.log warn;\n"
                f"worker_processes {workers};\ndaemon off;\n"
                f"events {{ use poll; worker_connections 1000; }}\n"
                f"http {{ {extra}\n"
                f"  server {{ listen 127.0.0.1:{port}; root {root};\n"
                f"    location = /bomb.txt {{ gzip_static always;"
                f" gunzip on; }} }}\n"
                f"}}\n")
    return [BIN, "-p", p + "/"]


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"GET /index.html HTTP/1.0\r\n\r\n")
            return s.recv(16).startswith(b"HTTP/1.")
    except OSError:
        return False


def probe(port):
    t = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(b"GET /index.html HTTP/1.0\r\n\r\n")
        while s.recv(65536):
            pass
    return time.monotonic() - t


def timed_case(port, paths, cpus):
    """Each download's end, seen by polling, and the probes' waits."""
    start = time.monotonic()
    curls = [subprocess.Popen(["taskset", "-c", cpus, "curl", "-s", "-o",
                               "/dev/null", f"http://127.0.0.1:{port}{p}"])
             for p in paths]
    ends = [None] * len(curls)
    waits = []
    while None in ends:
        w = probe(port)
        waits.append(w)
        now = time.monotonic() - start
        for i, c in enumerate(curls):
            if ends[i] is None and c.poll() is not None:
                ends[i] = now
        if now > 120:
            break
    return waits, ends


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()
    if not args.no_build:
        build()

    d = tempfile.mkdtemp(prefix="velno-bench-fair-")
    rows = []
    try:
        root = make_docroot(d)
        cases = [("4 downloads", ["/big.bin"] * 4, True),
                 ("4 + gunzip", ["/big.bin"] * 4 + ["/bomb.txt"], False)]
        servers = [("velno", velno_cmd, ""),
                   # what it did before a pass had a limit
                   ("velno-0", velno_cmd, "sendfile_max_chunk 0;"),
                   ("lighttpd", lighttpd_cmd, "")]
        for name, cmd, extra in servers:
            port = free_port()
            srv = Running(cmd(d, root, port, 1, extra) if extra
                          else cmd(d, root, port, 1), "0")
            try:
                if not wait_until(lambda: answers(port), 10):
                    raise SystemExit(f"{name} did not start")
                for case, paths, everyone in cases:
                    if not everyone and not name.startswith("velno"):
                        continue
                    waits, ends = timed_case(port, paths, "2-5")
                    rows.append((name, case, ends, waits))
            finally:
                srv.stop()
    finally:
        shutil.rmtree(d, ignore_errors=True)

    print(f"{'server':9} {'case':12} {'downloads ended at (s)':34} "
          f"{'probes':>6} {'median ms':>10} {'max ms':>8}")
    for name, case, ends, waits in rows:
        shown = " ".join(f"{e:.2f}" if e is not None else "-" for e in ends)
        print(f"{name:9} {case:12} {shown:34} {len(waits):6} "
              f"{statistics.median(waits) * 1000:10.1f} "
              f"{max(waits) * 1000:8.1f}")


if __name__ == "__main__":
    main()
