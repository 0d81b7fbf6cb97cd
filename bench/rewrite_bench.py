#!/usr/bin/python3
"""Keep-alive requests per second through a location with 10 rewrite
rules that do not match and an `if` on a `hostnames` map of 10,000
names, against the same location without them, on one velno worker
pinned to CPU 0, in one run; lighttpd (Debian) with 10 url.rewrite-once
rules that do not match gives context.

The static file module is not in the build yet, so velno answers 612
bytes from the test build's `test_content 200 612 1`; lighttpd serves a
612-byte file.  Prints req/s, the ratio, and the difference per request
in microseconds.  The cost of the map lookup alone is timed by the
server itself: a location that reads the map variable 1000 times per
request (500 `set`s of a volatile copy of the map) is measured too, and
its extra time per request divided by 1000 is the lookup's own cost.  Loopback only; every run ends
by itself."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accept_bench import BIN, build, free_port, wait_until  # noqa: E402
from access_log_bench import answers, cpus, wrk  # noqa: E402
import peers  # noqa: E402

NAMES = 10000
# each `set $v $again` evaluates the volatile map twice: once for the
# length of the value and once for its bytes
SETS = 500
LOOKUPS = 2 * SETS


def conf(port, body, maps):
    return ("error_log logs/error.log warn;\nworker_processes 1;\n"
            "events { worker_connections 1024; }\nhttp {\n"
            f"{maps}\nserver {{ listen 127.0.0.1:{port};\n"
            f"location / {{ {body} test_content 200 612 1; }} }}\n}}\n")


def map_block():
    names = "".join(f"name{i}.example.org 1;\n" for i in range(NAMES))
    return ("map_hash_bucket_size 128;\nmap_hash_max_size 32768;\n"
            f"map $host $listed {{ hostnames; default 0;\n{names}}}\n"
            "map $host $again { volatile; hostnames; default 0;\n"
            + names + "}\n")


ROWS = [
    ("plain", ""),
    ("10 rewrites + if", "".join(f"rewrite ^/nomatch{i}/(.*)$ /x/$1 last;\n"
                                 for i in range(10))
     + "if ($listed) { return 403; }\n"),
    (f"{LOOKUPS} map lookups", "".join("set $v $again;\n"
                                       for _ in range(SETS))),
]


def run_velno(d, body, seconds, args, server_cpu, client_cpus):
    prefix = tempfile.mkdtemp(dir=d)
    for sub in ("conf", "logs", "temp"):
        os.makedirs(f"{prefix}/{sub}")
    port = free_port()
    with open(f"{prefix}/conf/velno.conf", "w") as f:
        f.write(conf(port, body, map_block()))
    p = subprocess.Popen(["taskset", "-c", server_cpu, BIN, "-p",
                          prefix + "/"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        if not wait_until(lambda: answers(port), 20):
            return 0.0
        return wrk(port, seconds, args.threads, args.connections,
                   client_cpus)
    finally:
        subprocess.run([BIN, "-p", prefix + "/", "-s", "quit"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            p.wait(20)
        except subprocess.TimeoutExpired:
            p.kill()


def run_lighttpd(d, rewrites, seconds, args, server_cpu, client_cpus):
    if not peers.have("lighttpd"):
        return None
    port = free_port()
    extra = ""
    if rewrites:
        rules = ", ".join(f'"^/nomatch{i}/(.*)$" => "/x/$1"'
                          for i in range(10))
        extra = ('server.modules += ("mod_rewrite")\n'
                 f'url.rewrite-once = ( {rules} )\n')
    with peers.Server(peers.lighttpd_cmd(d, port, peers.docroot(d), extra),
                      server_cpu) as srv:
        if not srv.wait(lambda: answers(port), 10):
            return None
        return wrk(port, seconds, args.threads, args.connections,
                   client_cpus)


def us(rate):
    return 1e6 / rate if rate else float("nan")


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
    d = tempfile.mkdtemp(prefix="vln-rewrite-bench-")
    try:
        rows = [(name, run_velno(d, body, args.seconds, args, server_cpu,
                                 client_cpus)) for name, body in ROWS]
        lt_plain = run_lighttpd(d, False, args.seconds, args, server_cpu,
                                client_cpus)
        lt_rw = run_lighttpd(d, True, args.seconds, args, server_cpu,
                             client_cpus)
    finally:
        shutil.rmtree(d, ignore_errors=True)

    plain = rows[0][1]
    print(f"{'velno location':<22} {'req/s':>10} {'ratio':>7} "
          f"{'us/req':>8} {'+us/req':>8}")
    for name, rate in rows:
        print(f"{name:<22} {rate:10.0f} {rate / plain if plain else 0:7.2f} "
              f"{us(rate):8.2f} {us(rate) - us(plain):8.2f}")
    lookup = (us(rows[2][1]) - us(plain)) / LOOKUPS
    print(f"\none map lookup (with its set), from the {LOOKUPS}-lookup row: "
          f"{lookup * 1000:.1f} ns")
    if lt_plain and lt_rw:
        print(f"\nlighttpd plain {lt_plain:.0f} req/s, with 10 rewrite-once "
              f"rules {lt_rw:.0f} req/s (ratio {lt_rw / lt_plain:.2f}, "
              f"+{us(lt_rw) - us(lt_plain):.2f} us/req)")


if __name__ == "__main__":
    main()
