#!/usr/bin/python3
"""Keep-alive requests per second through limit_conn and limit_req that
never refuse, against the same location without them: 4 workers, `use
poll`, no access log, wrk -t4 -c64 on a 612-byte answer, one run a row.
Rows: no limits; limit_conn on $binary_remote_addr (one key: every
request meets one mutex and one node); limit_req on the same key at a
rate it never reaches; both; both keyed by $remote_port (64 keys).
haproxy (Debian) answering `http-request return` with and without
`track-sc0 src` gives context.  Prints req/s, the ratio to no limits and
the non-2xx count, which must be 0.  Loopback only; every run ends by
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

ZONES = """
limit_conn_zone $binary_remote_addr zone=ca:10m;
limit_conn_zone $remote_port zone=cp:10m;
limit_req_zone $binary_remote_addr zone=ra:10m rate=100000000r/s;
limit_req_zone $remote_port zone=rp:10m rate=100000000r/s;
"""

ROWS = [
    ("no limits", ""),
    ("limit_conn addr", "limit_conn ca 65535;"),
    ("limit_req addr", "limit_req zone=ra burst=100000 nodelay;"),
    ("both addr", "limit_conn ca 65535; "
                  "limit_req zone=ra burst=100000 nodelay;"),
    ("both port", "limit_conn cp 65535; "
                  "limit_req zone=rp burst=100000 nodelay;"),
]


def conf(port, body):
    return ("error_log logs/error.log error;\nworker_processes 4;\n"
            "events { use poll; worker_connections 1024; }\nhttp {\n"
            f"access_log off;\n{ZONES}\nserver {{ listen 127.0.0.1:{port};\n"
            f"location / {{ {body} test_content 200 612 1; }} }}\n}}\n")


def wrk(port, seconds, threads, conns):
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(conns), "-d",
                          f"{seconds}s", f"http://127.0.0.1:{port}/"],
                         capture_output=True, text=True,
                         timeout=seconds + 30).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return (float(m.group(1)) if m else 0.0), (int(bad.group(1)) if bad
                                                else 0)


def run_velno(d, body, args):
    prefix = tempfile.mkdtemp(dir=d)
    for sub in ("conf", "logs", "temp"):
        os.makedirs(f"{prefix}/{sub}")
    port = free_port()
    with open(f"{prefix}/conf/velno.conf", "w") as f:
        f.write(conf(port, body))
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


def run_haproxy(d, track, args):
    haproxy = shutil.which("haproxy") or "/usr/sbin/haproxy"
    if not os.path.exists(haproxy):
        return None, None
    port = free_port()
    path = f"{d}/haproxy-{port}.cfg"
    body = "x" * 612
    with open(path, "w") as f:
        f.write("global\n  nbthread 4\n  maxconn 2000\n"
                "defaults\n  mode http\n  timeout client 10s\n"
                "  timeout connect 5s\n  timeout server 10s\n"
                f"frontend f\n  bind 127.0.0.1:{port}\n")
        if track:
            f.write("  stick-table type ip size 100k expire 30s "
                    "store conn_cur,http_req_rate(10s)\n"
                    "  http-request track-sc0 src\n")
        f.write(f'  http-request return status 200 content-type text/plain '
                f'string "{body}"\n')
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

    if not shutil.which("wrk"):
        sys.exit("wrk is needed (Debian package wrk)")
    if not args.no_build:
        build()

    d = tempfile.mkdtemp(prefix="vln-limits-bench-")
    try:
        rows = [(name, *run_velno(d, body, args)) for name, body in ROWS]
        hp = run_haproxy(d, False, args)
        hpt = run_haproxy(d, True, args)
    finally:
        shutil.rmtree(d, ignore_errors=True)

    plain = rows[0][1] or float("nan")
    print(f"{'case':<22} {'req/s':>10} {'ratio':>7} {'non-2xx':>8}")
    for name, rate, bad in rows:
        print(f"{name:<22} {rate:>10.0f} {rate / plain:>7.3f} {bad:>8}")
    if hp[0]:
        print(f"{'haproxy return':<22} {hp[0]:>10.0f} {'':>7} {hp[1]:>8}")
    if hpt[0]:
        ratio = hpt[0] / hp[0] if hp[0] else float("nan")
        print(f"{'haproxy track-sc0':<22} {hpt[0]:>10.0f} {ratio:>7.3f} "
              f"{hpt[1]:>8}")


if __name__ == "__main__":
    main()
