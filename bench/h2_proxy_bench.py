#!/usr/bin/python3
"""HTTP/2 to upstream servers: velno (proxy_http_version 2, grpc_pass)
beside haproxy (proto h2) and apache2 (mod_proxy_http2, when installed),
one worker each pinned to CPU 0.

- h2load -c 16 -m 100 over h2c (prior knowledge) through each proxy to
  one h2o serving 612 B over h2c (two threads on CPUs of their own);
  h2o alone gives the ceiling.  h2o 2.2 ignores a table size of 0, so
  velno does not keep its connections to it; a second row has haproxy
  answer 612 B itself as the upstream, whose connections velno keeps.
- gRPC unary calls from --clients grpcio processes through velno and
  haproxy to one grpcio server; the server alone gives the ceiling (the
  Python peers are usually what limits this row).

Each case runs --repeat times; the table shows the medians and the
ratios velno / peer.  No threshold: the numbers are for reading."""
import argparse
import multiprocessing
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accept_bench import BIN, build, free_port  # noqa: E402
import h2_bench  # noqa: E402
import peers  # noqa: E402
from static_bench import make_docroot  # noqa: E402

PROXY_CPU = "0"
BACK_CPUS = "1-2"
LOAD_CPUS = "3-6"
GRPC_SERVER_CPUS = "7-8"
GRPC_CLIENT_CPUS = "9-14"

GRPC_SERVER = '''
import sys
from concurrent import futures
import grpc

def unary(req, ctx):
    return req

h = grpc.method_handlers_generic_handler(
    "b.S", {"U": grpc.unary_unary_rpc_method_handler(unary)})
s = grpc.server(futures.ThreadPoolExecutor(8))
s.add_generic_rpc_handlers((h,))
s.add_insecure_port("127.0.0.1:" + sys.argv[1])
s.start()
s.wait_for_termination()
'''


def velno_cmd(d, port, back, grpc_back):
    p = f"{d}/v{port}"
    for sub in ("conf", "logs", "temp"):
        os.makedirs(f"{p}/{sub}", exist_ok=True)
    with open(f"{p}/conf/velno.conf", "w") as f:
        f.write(f"error_log logs/error.log warn;\n"
                f"worker_processes 1;\ndaemon off;\n"
                f"events {{ use poll; worker_connections 20000; }}\n"
                f"http {{ access_log off;\n"
                f"  keepalive_requests 100000000; keepalive_timeout 300s;\n"
                f"  http2_max_concurrent_streams 128;\n"
                f"  upstream back {{ server 127.0.0.1:{back};\n"
                f"    keepalive 2048; keepalive_requests 100000000; }}\n"
                f"  upstream grpcback {{ server 127.0.0.1:{grpc_back};\n"
                f"    keepalive 2048; keepalive_requests 100000000; }}\n"
                f"  server {{ listen 127.0.0.1:{port} backlog=4096;\n"
                f"    http2 on;\n"
                f"    location / {{ proxy_pass http://back;\n"
                f"      proxy_http_version 2; }}\n"
                f"    location /b.S/ {{ grpc_pass grpc://grpcback; }} }}\n"
                f"}}\n")
    return [BIN, "-p", p + "/"]


def haproxy_cmd(d, port, back, grpc_back):
    conf = f"{d}/haproxy-{port}.cfg"
    with open(conf, "w") as f:
        f.write("global\n  nbthread 1\n  maxconn 4096\n"
                "defaults\n  mode http\n  timeout connect 5s\n"
                "  timeout client 60s\n  timeout server 60s\n"
                "  http-reuse always\n"
                f"frontend f\n  bind 127.0.0.1:{port} proto h2\n"
                "  use_backend g if { path_beg /b.S/ }\n"
                "  default_backend b\n"
                f"backend b\n  server s 127.0.0.1:{back} proto h2\n"
                f"backend g\n  server s 127.0.0.1:{grpc_back} proto h2\n")
    return ["haproxy", "-db", "-f", conf]


def apache_cmd(d, port, back, grpc_back):
    mods = "/usr/lib/apache2/modules"
    conf = f"{d}/apache{port}.conf"
    with open(conf, "w") as f:
        f.write(f"ServerRoot {d}\nPidFile {d}/apache{port}.pid\n"
                f"ErrorLog {d}/apache{port}.err\nServerName localhost\n"
                f"LoadModule mpm_event_module {mods}/mod_mpm_event.so\n"
                f"LoadModule authz_core_module {mods}/mod_authz_core.so\n"
                f"LoadModule http2_module {mods}/mod_http2.so\n"
                f"LoadModule proxy_module {mods}/mod_proxy.so\n"
                f"LoadModule proxy_http2_module {mods}/mod_proxy_http2.so\n"
                f"ServerLimit 1\nStartServers 1\nThreadsPerChild 64\n"
                f"MaxRequestWorkers 64\nProtocols h2c http/1.1\n"
                f"H2Direct on\nKeepAliveTimeout 300\n"
                f"MaxKeepAliveRequests 0\n"
                f"ProxyPass / h2c://127.0.0.1:{back}/\n"
                f"Listen 127.0.0.1:{port}\n")
    return ["apache2", "-DFOREGROUND", "-f", conf]


def h2load(port, seconds):
    """h2load's requests per second for the 612 B file (0: a failure)."""
    return h2_bench.h2load(f"http://127.0.0.1:{port}/index.html", [],
                           seconds, LOAD_CPUS)


def grpc_client(port, seconds, out):
    import grpc
    ch = grpc.insecure_channel(f"127.0.0.1:{port}")
    call = ch.unary_unary("/b.S/U")
    payload = b"x" * 64
    n = 0
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            if call(payload, timeout=10) != payload:
                n = -1
                break
            n += 1
    except Exception:  # a failed call makes the row 0
        n = -1
    ch.close()
    out.put(n)


def grpc_load(port, seconds, clients):
    """Unary calls per second from clients processes, one call at a time
    each; 0 when any call failed."""
    q = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=grpc_client,
                                     args=(port, seconds, q))
             for _ in range(clients)]
    for p in procs:
        p.start()
        cpus = GRPC_CLIENT_CPUS.split("-")
        os.sched_setaffinity(p.pid, range(int(cpus[0]), int(cpus[1]) + 1))
    counts = [q.get(timeout=seconds + 60) for _ in procs]
    for p in procs:
        p.join(10)
    if min(counts) < 0:
        return 0.0
    return sum(counts) / seconds


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def h2_answers(port):
    try:
        out = subprocess.run(["h2load", "-n", "1", "-c", "1",
                              f"http://127.0.0.1:{port}/index.html"],
                             stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=5).stdout
        return b"1 succeeded" in out
    except (OSError, subprocess.TimeoutExpired):
        return False


def haproxy_back_cmd(d, port):
    """haproxy answering 612 B itself over h2c: an upstream whose HPACK
    encoder honours a table size of 0, so velno keeps its connections."""
    conf = f"{d}/haproxy-back-{port}.cfg"
    with open(conf, "w") as f:
        f.write("global\n  nbthread 2\n  maxconn 4096\n"
                "defaults\n  mode http\n  timeout connect 5s\n"
                "  timeout client 60s\n  timeout server 60s\n"
                f"frontend f\n  bind 127.0.0.1:{port} proto h2\n"
                "  http-request return status 200 content-type text/html "
                f"string {'x' * 612}\n")
    return ["haproxy", "-db", "-f", conf]


def median_of(repeat, measure):
    return statistics.median(measure() for _ in range(repeat))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--clients", type=int, default=6)
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()

    if not args.no_build:
        build()

    d = tempfile.mkdtemp(prefix="velno-h2-proxy-bench-")
    os.chmod(d, 0o755)
    backs = {"h2o": free_port(), "haproxy": free_port()}
    grpc_back = free_port()
    with open(f"{d}/gsrv.py", "w") as f:
        f.write(GRPC_SERVER)
    runs = []
    try:
        root = make_docroot(d)
        runs.append(peers.Server(peers.h2o_cmd(d, backs["h2o"], root,
                                               threads=2), cpus=BACK_CPUS))
        runs.append(peers.Server(haproxy_back_cmd(d, backs["haproxy"]),
                                 cpus=BACK_CPUS))
        runs.append(peers.Server(["/usr/bin/python3", f"{d}/gsrv.py",
                                  str(grpc_back)], cpus=GRPC_SERVER_CPUS))
        if not all(r.wait(lambda p=p: h2_answers(p)) for r, p in
                   zip(runs, backs.values())) \
                or not runs[2].wait(lambda: listening(grpc_back), 20):
            sys.exit("the upstream servers did not start")

        proxies = [("velno", velno_cmd), ("haproxy", haproxy_cmd)]
        if os.path.exists("/usr/lib/apache2/modules/mod_proxy_http2.so"):
            proxies.append(("apache2", apache_cmd))

        results = {}
        for back, bport in backs.items():
            results[("direct", back)] = median_of(
                args.repeat, lambda: h2load(bport, args.seconds))
        results[("direct", "grpc")] = median_of(
            args.repeat,
            lambda: grpc_load(grpc_back, args.seconds, args.clients))
        for name, cmd in proxies:
            for back, bport in backs.items():
                port = free_port()
                run = peers.Server(cmd(d, port, bport, grpc_back),
                                   cpus=PROXY_CPU)
                try:
                    if not run.wait(lambda: h2_answers(port), 10):
                        print(f"{name} did not start", file=sys.stderr)
                        continue
                    results[(name, back)] = median_of(
                        args.repeat, lambda: h2load(port, args.seconds))
                    if name != "apache2" and back == "h2o":
                        results[(name, "grpc")] = median_of(
                            args.repeat, lambda: grpc_load(
                                port, args.seconds, args.clients))
                finally:
                    run.stop()

        names = ["velno", "haproxy", "apache2", "direct"]
        print(f"{'case':<30}" + "".join(f"{n:>11}" for n in names)
              + "".join(f" {'v/' + n:>10}" for n in names[1:3]))
        for case, label in (("h2o", "612 B from h2o (req/s)"),
                            ("haproxy", "612 B from haproxy (req/s)"),
                            ("grpc", "gRPC unary (calls/s)")):
            v = results.get(("velno", case), 0.0)
            row = f"{label:<30}" + "".join(
                f"{results[(n, case)]:11.0f}" if (n, case) in results
                else f"{'-':>11}" for n in names)
            for n in names[1:3]:
                o = results.get((n, case), 0.0)
                row += f" {v / o:10.2f}" if o else f" {'-':>10}"
            print(row)
    finally:
        for r in runs:
            r.stop()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
