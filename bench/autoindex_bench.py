#!/usr/bin/python3
"""Directory listings: a 10,000-entry directory listed by velno
(autoindex in HTML and JSON), lighttpd (mod_dirlisting) and h2o
(file.dirlisting), one worker each, wrk with keep-alive.

Each case runs --repeat times; the table shows medians and the ratios
velno/lighttpd and velno/h2o; a server whose runs had errors or
non-2xx answers shows 0.  The goal for velno is 1.2 x the better
peer; no threshold is enforced: the numbers are for reading."""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accept_bench import BIN, build, free_port, wait_until  # noqa: E402
from static_bench import Running, wrk  # noqa: E402

ENTRIES = 10000


def make_tree(d):
    root = os.path.join(d, "html")
    big = os.path.join(root, "big")
    os.makedirs(big)
    for i in range(ENTRIES):
        with open(os.path.join(big, f"file-{i:05d}.txt"), "wb") as f:
            f.write(b"x" * (i % 5000))
    for p in (d, root, big):
        os.chmod(p, 0o755)
    return root


def velno_cmd(d, root, port, fmt):
    p = f"{d}/v{port}"
    for sub in ("conf", "logs", "temp"):
        os.makedirs(f"{p}/{sub}", exist_ok=True)
    with open(f"{p}/conf/velno.conf", "w") as f:
        f.write(f"error_log logs/error.log warn;\nworker_processes 1;\n"
                f"daemon off;\nevents {{ use poll; }}\n"
                f"http {{ access_log off; keepalive_requests 100000000;\n"
                f"  server {{ listen 127.0.0.1:{port}; root {root};\n"
                f"    location /big/ {{ autoindex on; "
                f"autoindex_format {fmt}; }} }} }}\n")
    return [BIN, "-p", p + "/"]


def lighttpd_cmd(d, root, port, fmt):
    conf = f"{d}/lighttpd{port}.conf"
    with open(conf, "w") as f:
        f.write(f'server.modules += ("mod_dirlisting")\n'
                f'server.document-root = "{root}"\n'
                f'server.port = {port}\nserver.bind = "127.0.0.1"\n'
                f'server.max-keep-alive-requests = 100000000\n'
                f'dir-listing.activate = "enable"\n'
                f'server.errorlog = "{d}/lighttpd{port}.err"\n')
    return ["lighttpd", "-D", "-f", conf]


def h2o_cmd(d, root, port, fmt):
    conf = f"{d}/h2o{port}.conf"
    with open(conf, "w") as f:
        f.write(f"num-threads: 1\nlisten:\n  port: {port}\n"
                f"  host: 127.0.0.1\nhosts:\n  default:\n    paths:\n"
                f"      /:\n        file.dir: {root}\n"
                f"        file.dirlisting: ON\n")
    return ["h2o", "-c", conf]


def answers(port):
    import socket
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"GET /big/ HTTP/1.0\r\n\r\n")
            return s.recv(16).startswith(b"HTTP/1.")
    except OSError:
        return False


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--connections", type=int, default=2)
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()

    if not args.no_build:
        build()

    n = os.cpu_count() or 8
    client_cpus = f"{min(8, n - 2)}-{n - 1}"
    d = tempfile.mkdtemp(prefix="velno-autoindex-bench-")
    os.chmod(d, 0o755)
    root = make_tree(d)
    cases = [("html", [("velno", velno_cmd, BIN),
                       ("lighttpd", lighttpd_cmd, "lighttpd"),
                       ("h2o", h2o_cmd, "h2o")]),
             ("json", [("velno", velno_cmd, BIN)])]
    rows = []
    try:
        for fmt, servers in cases:
            cell = {}
            for name, cmd_of, prog in servers:
                if shutil.which(prog) is None and not os.path.exists(prog):
                    continue
                port = free_port()
                srv = Running(cmd_of(d, root, port, fmt), "0")
                try:
                    if not wait_until(lambda: answers(port), 20):
                        continue
                    runs = [wrk(port, "/big/", False, 2, args.connections,
                                args.seconds, client_cpus)
                            for _ in range(args.repeat)]
                finally:
                    srv.stop()
                # a run with failed or non-2xx answers has no rate
                cell[name] = statistics.median(
                    r[0] if r[1] == 0 else 0.0 for r in runs)
            rows.append((fmt, cell))
    finally:
        shutil.rmtree(d, ignore_errors=True)

    print(f"{'format':8} {'velno/s':>10} {'lighttpd/s':>11} {'h2o/s':>10} "
          f"{'v/l':>6} {'v/h':>6}")
    for fmt, cell in rows:
        v = cell.get("velno")
        li = cell.get("lighttpd")
        h = cell.get("h2o")
        print(f"{fmt:8} {v or 0:10.0f} {li or 0:11.0f} {h or 0:10.0f} "
              f"{(v / li) if v and li else 0:6.2f} "
              f"{(v / h) if v and h else 0:6.2f}")


if __name__ == "__main__":
    main()
