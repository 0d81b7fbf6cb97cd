#!/usr/bin/python3
"""memcached hits beside static files: one velno worker on CPU 0 serves
a 612 B value from memcached (memcached_pass, memcached on CPU 1) and the
same 612 B as a static file; wrk keep-alive on CPUs of its own.  Each
case runs --repeat times; the table shows medians and the ratio of the
memcached rate to the static rate.  No upstream connection is kept yet
(no connection cache), so every hit opens a connection to memcached.
No threshold: the numbers are for reading."""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accept_bench import BIN, build, free_port  # noqa: E402
from static_bench import wrk  # noqa: E402
import peers  # noqa: E402

SIZE = 612


def memcached_set(port, key, value):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"set %s 0 0 %d\r\n%s\r\n" % (key, len(value), value))
        assert s.recv(100).startswith(b"STORED")


def velno_cmd(d, port, mport, root):
    p = f"{d}/v"
    for sub in ("conf", "logs", "temp"):
        os.makedirs(f"{p}/{sub}", exist_ok=True)
    with open(f"{p}/conf/velno.conf", "w") as f:
        f.write("error_log logs/error.log warn;\nworker_processes 1;\n"
                "daemon off;\nevents { use poll; worker_connections 4096; }\n"
                "http { access_log off;\n"
                "  keepalive_requests 100000000; keepalive_timeout 300s;\n"
                "  open_file_cache max=100;\n"
                f"  server {{ listen 127.0.0.1:{port}; root {root};\n"
                "    location /m { set $memcached_key /k;"
                f" memcached_pass 127.0.0.1:{mport}; }}\n"
                "  }\n}\n")
    return [BIN, "-p", p + "/"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--connections", type=int, default=50)
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()

    if not args.no_build:
        build()

    d = tempfile.mkdtemp(prefix="velno-bench-mc-")
    servers = []
    try:
        root = os.path.join(d, "html")
        os.makedirs(root)
        value = (b"<p>velno bench</p>\n" * 40)[:SIZE]
        with open(os.path.join(root, "index.html"), "wb") as f:
            f.write(value)
        os.chmod(d, 0o755)

        mport, port = free_port(), free_port()
        mc = peers.Server(["memcached", "-l", "127.0.0.1", "-p", str(mport),
                           "-U", "0", "-u", "root", "-t", "1"], cpus="1")
        servers.append(mc)
        assert mc.wait(lambda: peers.wait_until(
            lambda: _up(mport), 0.1)), "memcached did not start"
        memcached_set(mport, b"/k", value)

        v = peers.Server(velno_cmd(d, port, mport, root), cpus="0")
        servers.append(v)
        assert v.wait(lambda: peers.http_answers(port, "/m")), "velno"

        rows = []
        for name, path in (("memcached 612 B", "/m"),
                           ("static 612 B", "/index.html")):
            runs = [wrk(port, path, False, 2, args.connections,
                        args.seconds, "4-5") for _ in range(args.repeat)]
            rows.append((name, statistics.median(r[0] for r in runs),
                         sum(r[1] for r in runs)))

        print(f"{'case':<18}{'req/s':>12}{'errors':>8}")
        for name, rate, errors in rows:
            print(f"{name:<18}{rate:>12.0f}{errors:>8}")
        if rows[1][1]:
            print(f"memcached / static: {rows[0][1] / rows[1][1]:.2f}")
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(d, ignore_errors=True)


def _up(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


if __name__ == "__main__":
    main()
