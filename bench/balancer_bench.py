#!/usr/bin/python3
"""Keep-alive requests per second through proxy_pass to four lighttpd
backends (612-byte index.html) for every balancer, each with and without
a shared zone: round robin, hash and hash consistent (keyed by the
client port, so the keys spread), ip_hash (wrk has one client address:
every request goes to one backend), least_conn, least_time, random two,
sticky cookie.  4 workers, `use poll`, no access
log, wrk -t4 -c64, one run a row.  haproxy (Debian, 4 threads) before the
same backends with roundrobin, leastconn and hash-type consistent gives
the like methods.  Prints req/s, the ratio to round robin (no zone), the
zone's ratio to its own row without one, and non-2xx (must be 0).  The
optimised build of accept_bench.py; loopback only; every run ends by
itself."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accept_bench import BIN, build, free_port, wait_until  # noqa: E402
from access_log_bench import answers  # noqa: E402
from peers import Server, docroot, lighttpd_cmd  # noqa: E402

METHODS = [
    ("round robin", "", "roundrobin"),
    ("hash", "hash $remote_port;", None),
    ("hash consistent", "hash $remote_port consistent;", "consistent"),
    ("ip_hash", "ip_hash;", None),
    ("least_conn", "least_conn;", "leastconn"),
    ("least_time", "least_time header;", None),
    ("random two", "random two;", None),
    ("sticky cookie", "sticky cookie srv;", None),
]


def conf(port, backends, method, zone):
    servers = "".join(f"server 127.0.0.1:{b};\n" for b in backends)
    return ("error_log logs/error.log error;\nworker_processes 4;\n"
            "events { use poll; worker_connections 1024; }\nhttp {\n"
            "access_log off;\n"
            f"upstream g {{ {'zone g 1m;' if zone else ''} {method}\n"
            f"{servers}}}\n"
            f"server {{ listen 127.0.0.1:{port};\n"
            "location / { proxy_pass http://g; } }\n}\n")


def wrk(port, seconds, threads, conns):
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(conns), "-d",
                          f"{seconds}s", f"http://127.0.0.1:{port}/"],
                         capture_output=True, text=True,
                         timeout=seconds + 30).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return (float(m.group(1)) if m else 0.0), (int(bad.group(1)) if bad
                                                else 0)


def run_velno(d, backends, method, zone, args):
    prefix = tempfile.mkdtemp(dir=d)
    for sub in ("conf", "logs", "temp"):
        os.makedirs(f"{prefix}/{sub}")
    port = free_port()
    with open(f"{prefix}/conf/velno.conf", "w") as f:
        f.write(conf(port, backends, method, zone))
    p = subprocess.Popen([BIN, "-p", prefix + "/"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        if not wait_until(lambda: answers(port), 20):
            return 0.0, -1
        return wrk(port, args.seconds, args.threads, args.connections)
    finally:
        subprocess.run([BIN, "-p", prefix + "/", "-s", "quit"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            p.wait(20)
        except subprocess.TimeoutExpired:
            p.kill()


def run_haproxy(d, backends, balance, args):
    haproxy = shutil.which("haproxy") or "/usr/sbin/haproxy"
    if not os.path.exists(haproxy):
        return None, None
    port = free_port()
    path = f"{d}/haproxy-{port}.cfg"
    with open(path, "w") as f:
        f.write("global\n  nbthread 4\n  maxconn 2000\n"
                "defaults\n  mode http\n  timeout client 10s\n"
                "  timeout connect 5s\n  timeout server 10s\n"
                f"frontend f\n  bind 127.0.0.1:{port}\n"
                "  default_backend b\nbackend b\n")
        if balance == "consistent":
            f.write("  balance source\n  hash-type consistent\n")
        else:
            f.write(f"  balance {balance}\n")
        for i, b in enumerate(backends):
            f.write(f"  server s{i} 127.0.0.1:{b}\n")
    p = subprocess.Popen([haproxy, "-f", path, "-db"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_until(lambda: answers(port), 10):
            return None, None
        return wrk(port, args.seconds, args.threads, args.connections)
    finally:
        p.kill()
        p.wait(10)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()

    for tool in ("wrk", "lighttpd"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed (Debian package {tool})")
    if not args.no_build:
        build()

    d = tempfile.mkdtemp(prefix="vln-balancer-bench-")
    peers = []
    try:
        root = docroot(d)
        backends = [free_port() for _ in range(4)]
        for b in backends:
            peers.append(Server(lighttpd_cmd(d, b, root)))
        for p, b in zip(peers, backends):
            if not p.wait(lambda b=b: answers(b)):
                sys.exit("a lighttpd backend did not start")
        rows = []
        for name, method, hp in METHODS:
            plain = run_velno(d, backends, method, False, args)
            zoned = run_velno(d, backends, method, True, args)
            theirs = run_haproxy(d, backends, hp, args) if hp else (None,
                                                                    None)
            rows.append((name, plain, zoned, theirs))
    finally:
        for p in peers:
            p.stop()
        shutil.rmtree(d, ignore_errors=True)

    base = rows[0][1][0] or float("nan")
    print(f"{'method':<16} {'req/s':>9} {'/rr':>6} {'zone':>9} {'/none':>6}"
          f" {'haproxy':>9} {'/hap':>6} {'non-2xx':>8}")
    for name, plain, zoned, theirs in rows:
        hp = f"{theirs[0]:>9.0f} {plain[0] / theirs[0]:>6.2f}" \
            if theirs[0] else f"{'':>9} {'':>6}"
        zr = zoned[0] / plain[0] if plain[0] else float("nan")
        print(f"{name:<16} {plain[0]:>9.0f} {plain[0] / base:>6.3f}"
              f" {zoned[0]:>9.0f} {zr:>6.3f} {hp}"
              f" {plain[1] + zoned[1]:>8}")


if __name__ == "__main__":
    main()
