#!/usr/bin/python3
"""Reverse-proxy requests per second and added latency: velno's
proxy_pass beside Debian's haproxy, h2o (proxy.reverse.url) and lighttpd
(mod_proxy), all in front of one backend (h2o serving a 612-byte and a
1 MiB file on CPUs of its own), in one run.

Rows: answer size (612 B, 1 MiB) x connections to the backend kept alive
or not x 1 and 4 proxy workers; each proxy's requests per second and its
ratio to the better peer.  lighttpd's mod_proxy does not keep backend
connections, so it has no figure in the keep-alive rows.  Then the
latency the proxy adds at low concurrency (one connection): p50 and p99
proxied minus direct.

The proxy runs pinned to its own CPUs (1 or 4), wrk (keep-alive, -t4
-c64) on others, the backend on yet others.  Builds the optimised server
into build-bench/ as accept_bench.py does.  Loopback only; every run is
bounded in time.  No threshold: the machine is shared and noisy, so read
the ratios of one run, not the absolute figures."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from accept_bench import BIN, build, free_port  # noqa: E402
import peers  # noqa: E402

PROXY_CPUS = {1: "2", 4: "2-5"}
WRK_CPUS = "6-9"
BACKEND_CPUS = "10-13"
SIZES = {"612B": ("/small.html", 612), "1MiB": ("/big.bin", 1 << 20)}


def backend(d):
    root = os.path.join(d, "back")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "small.html"), "wb") as f:
        f.write(b"x" * 612)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(os.urandom(1 << 20))
    # h2o started as root serves as nobody: the files must be readable
    for path in (d, root):
        os.chmod(path, 0o755)
    for name in ("small.html", "big.bin"):
        os.chmod(os.path.join(root, name), 0o644)
    port = free_port()
    cmd = peers.h2o_cmd(d, port, root, threads=4)
    srv = peers.Server(cmd, cpus=BACKEND_CPUS)
    if not srv.wait(lambda: peers.http_answers(port, "/small.html")):
        srv.stop()
        raise SystemExit("the backend does not answer")
    return srv, port


def velno(d, port, back, workers, keepalive):
    for sub in ("conf", "logs", "temp"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    with open(os.path.join(d, "conf", "velno.conf"), "w") as f:
        f.write(f"error_log logs/error.log warn;\n"
                f"worker_processes {workers};\n"
                f"events {{ worker_connections 4096; }}\n"
                f"http {{ access_log off; keepalive_requests 100000;\n"
                f"  upstream back {{ server 127.0.0.1:{back};\n"
                f"    keepalive {64 if keepalive else 0}; }}\n"
                f"  server {{ listen 127.0.0.1:{port} backlog=4096;\n"
                f"    location / {{ proxy_pass http://back; }} }} }}\n")
    return [BIN, "-p", d + "/"]


def haproxy(d, port, back, workers, keepalive):
    conf = os.path.join(d, f"haproxy-{port}.cfg")
    with open(conf, "w") as f:
        f.write(f"global\n  nbthread {workers}\n  maxconn 8192\n"
                "defaults\n  mode http\n  timeout connect 5s\n"
                "  timeout client 60s\n  timeout server 60s\n"
                + ("  option http-keep-alive\n  http-reuse always\n"
                   if keepalive else "  option http-server-close\n")
                + f"frontend f\n  bind 127.0.0.1:{port}\n"
                f"  default_backend b\nbackend b\n"
                f"  server s 127.0.0.1:{back}\n")
    return ["haproxy", "-db", "-f", conf]


def h2o(d, port, back, workers, keepalive):
    conf = os.path.join(d, f"h2o-proxy-{port}.conf")
    with open(conf, "w") as f:
        f.write(f"num-threads: {workers}\n"
                f"proxy.timeout.keepalive: {2000 if keepalive else 0}\n"
                f"listen:\n  port: {port}\n  host: 127.0.0.1\n"
                f"hosts:\n  default:\n    paths:\n      /:\n"
                f"        proxy.reverse.url: http://127.0.0.1:{back}/\n")
    return ["h2o", "-c", conf]


def lighttpd(d, port, back, workers, keepalive):
    if keepalive:
        return None
    root = os.path.join(d, "empty")
    os.makedirs(root, exist_ok=True)
    return peers.lighttpd_cmd(
        d, port, root, workers=workers,
        extra='server.modules += ("mod_proxy")\n'
              'server.max-keep-alive-requests = 100000\n'
              f'proxy.server = ("" => (("host" => "127.0.0.1", '
              f'"port" => {back})))\n')


PROXIES = {"velno": velno, "haproxy": haproxy, "h2o": h2o,
           "lighttpd": lighttpd}


def wrk(port, path, seconds, conns=64, threads=4, latency=False):
    cmd = ["taskset", "-c", WRK_CPUS, "wrk", f"-t{threads}", f"-c{conns}",
           f"-d{seconds}s", f"http://127.0.0.1:{port}{path}"]
    if latency:
        cmd.insert(-1, "--latency")
    out = subprocess.run(cmd, capture_output=True, text=True,
                         timeout=seconds + 60).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    lat = {}
    for q in ("50", "99"):
        lm = re.search(rf"\s{q}%\s+([\d.]+)(us|ms|s)\b", out)
        if lm:
            lat[q] = float(lm.group(1)) * {"us": 1, "ms": 1e3,
                                           "s": 1e6}[lm.group(2)]
    return (float(m.group(1)) if m else 0.0,
            int(bad.group(1)) if bad else 0, lat)


def run_proxy(name, back, workers, keepalive, fn):
    d = tempfile.mkdtemp(prefix=f"velno-proxy-bench-{name}-")
    port = free_port()
    cmd = PROXIES[name](d, port, back, workers, keepalive)
    if cmd is None:
        shutil.rmtree(d, ignore_errors=True)
        return None
    srv = peers.Server(cmd, cpus=PROXY_CPUS[workers], cwd=d)
    try:
        if not srv.wait(lambda: peers.http_answers(port, "/small.html")):
            return "no answer"
        return fn(port)
    finally:
        srv.stop()
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--only", default=",".join(PROXIES))
    args = ap.parse_args()
    names = args.only.split(",")
    if not args.no_build:
        build()

    d = tempfile.mkdtemp(prefix="velno-proxy-bench-back-")
    back, bport = backend(d)
    try:
        for s, (p, _) in SIZES.items():
            rps, bad, _ = wrk(bport, p, args.seconds)
            print(f"direct backend {s}: {rps:.0f} req/s"
                  + (f" ({bad} bad answers)" if bad else ""))
        head = f"{'size':5} {'upstream':9} {'w':>2} " + " ".join(
            f"{n:>9}" for n in names) + "   velno/best peer"
        print(head)
        for size, (path, _) in SIZES.items():
            for keepalive in (True, False):
                for workers in (1, 4):
                    rps = {}
                    for n in names:
                        r = run_proxy(n, bport, workers, keepalive,
                                      lambda port: wrk(port, path,
                                                       args.seconds))
                        rps[n] = r if r is None or isinstance(r, str) \
                            else (r[0] if r[1] == 0 else -r[1])
                    peers_best = max([v for k, v in rps.items()
                                      if k != "velno"
                                      and isinstance(v, float)] or [0])
                    ratio = (rps.get("velno") / peers_best
                             if peers_best and isinstance(rps.get("velno"),
                                                          float) else 0)
                    cells = " ".join(
                        f"{'-':>9}" if v is None else
                        f"{v:>9}" if isinstance(v, str) else
                        f"{v:>9.0f}" for v in rps.values())
                    print(f"{size:5} {'keepalive' if keepalive else 'close':9}"
                          f" {workers:>2} {cells}   {ratio:.2f}", flush=True)

        print("added latency, one connection, 612 B (us, p50 / p99):")
        _, _, direct = wrk(bport, "/small.html", args.seconds, 1, 1, True)
        for n in names:
            r = run_proxy(n, bport, 1, n != "lighttpd",
                          lambda port: wrk(port, "/small.html",
                                           args.seconds, 1, 1, True))
            if r is None or isinstance(r, str):
                continue
            lat = r[2]
            print(f"  {n:9} +{lat.get('50', 0) - direct.get('50', 0):.0f}"
                  f" / +{lat.get('99', 0) - direct.get('99', 0):.0f}",
                  flush=True)
    finally:
        back.stop()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
