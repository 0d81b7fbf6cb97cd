#!/usr/bin/python3
"""The stream proxy against haproxy (mode tcp, nbthread 1) and socat
(fork), each in front of the same C peers (bench/stream_peer.c) on
loopback: MB/s over 1 and 16 connections from a source upstream,
connections per second (64 bytes each way, then close) through an echo
upstream, and memory per idle session (4,000 sessions by default, as
the machine's hard limit of 20,000 descriptors allows, --idle to change;
socat, one process per connection, with 500).  velno is an optimised build
(build-bench/) with one worker; every proxy is pinned to one CPU, the
peers to others.  Prints one table with the ratios to haproxy.

The TLS table (--part tls): termination of TLS 1.3 with one P-256
certificate (velno `listen ... ssl` against haproxy `bind ... ssl crt`),
full handshakes per second (the shared harness's tlsload client, a
short answer from an HTTP-ish C peer behind the proxy), MB/s read over
1 and 16 TLS connections from the source peer, and SNI routing:
connections per second of a ClientHello naming a.test, routed by velno's
`ssl_preread` + `map` and by haproxy's `tcp-request inspect-delay` +
`req.ssl_sni` to the echo peer (which sends the hello back)."""
import argparse
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
BIN = os.path.join(BUILD, "velno")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from procfs import children  # noqa: E402


def build(tmp):
    if os.environ.get("VELNO_BIN"):
        # an optimised build made elsewhere
        global BIN
        BIN = os.environ["VELNO_BIN"]
    else:
        build_velno()
    peer = os.path.join(tmp, "stream_peer")
    subprocess.run(["cc", "-O2", "-o", peer,
                    os.path.join(ROOT, "bench", "stream_peer.c"),
                    "-lssl", "-lcrypto"], check=True)
    return peer


def build_velno():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DVLN_SANITIZE=OFF",
                    "-DVLN_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "velno"],
                   check=True, stdout=subprocess.DEVNULL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on {port}")


def rss_kb(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def start_velno(tmp, cpu, port, source, echo_port, eport):
    prefix = os.path.join(tmp, "velno")
    os.makedirs(os.path.join(prefix, "conf"), exist_ok=True)
    os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
    with open(os.path.join(prefix, "conf", "velno.conf"), "w") as f:
        f.write("worker_processes 1;\nerror_log logs/error.log crit;\n"
                "worker_rlimit_nofile 19000;\n"
                "events { use poll; worker_connections 18000; }\n"
                "stream {\n"
                f"  server {{ listen 127.0.0.1:{port}; "
                f"proxy_pass 127.0.0.1:{source}; }}\n"
                f"  server {{ listen 127.0.0.1:{eport}; "
                f"proxy_pass 127.0.0.1:{echo_port}; }}\n}}\n")
    p = subprocess.Popen(["taskset", "-c", str(cpu), BIN, "-p", prefix + "/",
                          "-g", "daemon off;"])
    wait_port(port)
    wait_port(eport)
    return p, lambda: children(p.pid)


def start_haproxy(tmp, cpu, port, source, echo_port, eport):
    cfg = os.path.join(tmp, "haproxy.cfg")
    with open(cfg, "w") as f:
        f.write("global\n  nbthread 1\n  maxconn 9000\n"
                "defaults\n  mode tcp\n  timeout connect 5s\n"
                "  timeout client 60s\n  timeout server 60s\n"
                f"listen s\n  bind 127.0.0.1:{port}\n"
                f"  server u 127.0.0.1:{source}\n"
                f"listen e\n  bind 127.0.0.1:{eport}\n"
                f"  server u 127.0.0.1:{echo_port}\n")
    p = subprocess.Popen(["taskset", "-c", str(cpu), "haproxy", "-f", cfg,
                          "-db"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    wait_port(port)
    wait_port(eport)
    return p, lambda: [p.pid]


def start_socat(tmp, cpu, port, source, echo_port, eport):
    ps = [subprocess.Popen(["taskset", "-c", str(cpu), "socat",
                            f"TCP-LISTEN:{lp},fork,reuseaddr,backlog=4096",
                            f"TCP:127.0.0.1:{up}"])
          for lp, up in ((port, source), (eport, echo_port))]
    wait_port(port)
    wait_port(eport)

    class Both:
        pid = ps[0].pid

        def terminate(self):
            for q in ps:
                q.terminate()

        def wait(self, t):
            for q in ps:
                q.wait(t)

    return Both(), lambda: [q.pid for q in ps] + sum(
        (children(q.pid) for q in ps), [])


def measure(peer, port, eport, pids, idle, seconds):
    out = {}
    for n in (1, 16):
        r = subprocess.run([peer, "read", str(port), str(n), str(seconds)],
                           capture_output=True, text=True, check=True)
        out[f"MB/s {n}"] = int(r.stdout) / seconds / 1e6
    r = subprocess.run([peer, "conns", str(eport), str(seconds)],
                       capture_output=True, text=True, check=True)
    out["conns/s"] = int(r.stdout) / seconds

    before = rss_kb(pids())
    socks = []
    for _ in range(idle):
        s = socket.create_connection(("127.0.0.1", eport), 5)
        socks.append(s)
    for s in socks[-10:]:
        s.sendall(b"x")
        s.recv(1)
    time.sleep(0.5)
    after = rss_kb(pids())
    out["KB/idle"] = (after - before) / idle
    for s in socks:
        s.close()
    return out


# the shared harness beside the checkouts (its TLS load client)
HARNESS = os.environ.get("BENCH_HARNESS", os.path.join(
    ROOT, "..", "..", "shared", "bench", "harness"))


def make_cert(tmp):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                    f"{tmp}/k.pem", "-out", f"{tmp}/c.pem", "-subj",
                    "/CN=a.test", "-days", "2"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(f"{tmp}/both.pem", "w") as f:
        f.write(open(f"{tmp}/c.pem").read() + open(f"{tmp}/k.pem").read())


def start_velno_tls(tmp, cpu, ports, ups):
    prefix = os.path.join(tmp, "velno-tls")
    os.makedirs(os.path.join(prefix, "conf"), exist_ok=True)
    os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
    with open(os.path.join(prefix, "conf", "velno.conf"), "w") as f:
        f.write("worker_processes 1;\nerror_log logs/error.log crit;\n"
                "worker_rlimit_nofile 19000;\n"
                "events { use poll; worker_connections 18000; }\n"
                "stream {\n"
                f"  ssl_certificate {tmp}/c.pem;\n"
                f"  ssl_certificate_key {tmp}/k.pem;\n"
                f"  server {{ listen 127.0.0.1:{ports[0]} ssl; "
                f"proxy_pass 127.0.0.1:{ups['http']}; }}\n"
                f"  server {{ listen 127.0.0.1:{ports[1]} ssl; "
                f"proxy_pass 127.0.0.1:{ups['source']}; }}\n"
                "  map $ssl_preread_server_name $sni_up {\n"
                f"    a.test 127.0.0.1:{ups['echo']};\n"
                f"    default 127.0.0.1:{ups['http']}; }}\n"
                f"  server {{ listen 127.0.0.1:{ports[2]}; ssl_preread on; "
                "proxy_pass $sni_up; }\n}\n")
    p = subprocess.Popen(["taskset", "-c", str(cpu), BIN, "-p", prefix + "/",
                          "-g", "daemon off;"])
    for port in ports:
        wait_port(port)
    return p


def start_haproxy_tls(tmp, cpu, ports, ups):
    cfg = os.path.join(tmp, "haproxy-tls.cfg")
    with open(cfg, "w") as f:
        f.write("global\n  nbthread 1\n  maxconn 9000\n"
                "defaults\n  mode tcp\n  timeout connect 5s\n"
                "  timeout client 60s\n  timeout server 60s\n"
                f"listen h\n  bind 127.0.0.1:{ports[0]} ssl crt {tmp}/both.pem\n"
                f"  server u 127.0.0.1:{ups['http']}\n"
                f"listen s\n  bind 127.0.0.1:{ports[1]} ssl crt {tmp}/both.pem\n"
                f"  server u 127.0.0.1:{ups['source']}\n"
                f"frontend sni\n  bind 127.0.0.1:{ports[2]}\n"
                "  tcp-request inspect-delay 5s\n"
                "  tcp-request content accept if { req.ssl_hello_type 1 }\n"
                "  use_backend a if { req.ssl_sni -i a.test }\n"
                "  default_backend d\n"
                f"backend a\n  server u 127.0.0.1:{ups['echo']}\n"
                f"backend d\n  server u 127.0.0.1:{ups['http']}\n")
    p = subprocess.Popen(["taskset", "-c", str(cpu), "haproxy", "-f", cfg,
                          "-db"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    for port in ports:
        wait_port(port)
    return p


def tlsload(tmp):
    exe = os.path.join(tmp, "tlsload")
    if not os.path.exists(exe):
        subprocess.run(["cc", "-O2", "-o", exe,
                        os.path.join(HARNESS, "tlsload.c"), "-lssl",
                        "-lcrypto"], check=True)
    return exe


def measure_tls(tmp, peer, peer_cpus, ports, seconds):
    out = {}
    r = subprocess.run(["taskset", "-c", peer_cpus, tlsload(tmp), "-t", "4",
                        "-c", "8", "-d", str(seconds), "-m", "full",
                        "-u", "/", "127.0.0.1", str(ports[0])],
                       capture_output=True, text=True, check=True)
    line = [x for x in r.stdout.splitlines() if x.startswith("TLSLOAD ")][0]
    res = json.loads(line[len("TLSLOAD "):])
    out["hs/s"] = res["conns"] / res["secs"]
    out["errors"] = res["errors"]
    print(f"#   {res.get('proto')} {res.get('cipher')} "
          f"{res.get('group')}", file=sys.stderr)
    for n in (1, 16):
        r = subprocess.run(["taskset", "-c", peer_cpus, peer, "tlsread",
                            str(ports[1]), str(n), str(seconds)],
                           capture_output=True, text=True, check=True)
        out[f"TLS MB/s {n}"] = int(r.stdout) / seconds / 1e6
    r = subprocess.run(["taskset", "-c", peer_cpus, peer, "conns",
                        str(ports[2]), str(seconds), "a.test"],
                       capture_output=True, text=True, check=True)
    out["SNI conns/s"] = int(r.stdout) / seconds
    return out


def run_tls(tmp, peer, proxy_cpu, peer_cpus, ups, seconds):
    make_cert(tmp)
    rows = {}
    for name, start in (("velno", start_velno_tls),
                        ("haproxy", start_haproxy_tls)):
        if name != "velno" and shutil.which(name) is None:
            continue
        ports = [free_port() for _ in range(3)]
        print(f"# {name} TLS", file=sys.stderr)
        p = start(tmp, proxy_cpu, ports, ups)
        try:
            rows[name] = measure_tls(tmp, peer, peer_cpus, ports, seconds)
        finally:
            p.terminate()
            p.wait(10)
    print_table(rows, ["hs/s", "TLS MB/s 1", "TLS MB/s 16", "SNI conns/s",
                       "errors"])


def print_table(rows, cols):
    print(f"{'':10}" + "".join(f"{c:>13}" for c in cols))
    for name, row in rows.items():
        print(f"{name:10}" + "".join(f"{row[c]:13.1f}" for c in cols))
    if "haproxy" in rows:
        h = rows["haproxy"]
        v = rows["velno"]
        print(f"{'ratio':10}" + "".join(
            f"{(v[c] / h[c] if h[c] else 0):13.2f}" for c in cols))


def run_plain(tmp, peer, proxy_cpu, source, echo_port, args):
    rows = {}
    for name, start, idle in (("velno", start_velno, args.idle),
                              ("haproxy", start_haproxy, args.idle),
                              ("socat", start_socat, 500)):
        if name != "velno" and shutil.which(name) is None:
            continue
        port, eport = free_port(), free_port()
        print(f"# {name}", file=sys.stderr)
        p, pids = start(tmp, proxy_cpu, port, source, echo_port, eport)
        try:
            rows[name] = measure(peer, port, eport, pids, idle,
                                 args.seconds)
        finally:
            p.terminate()
            p.wait(10)

    print_table(rows, ["MB/s 1", "MB/s 16", "conns/s", "KB/idle"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--idle", type=int, default=4000)
    ap.add_argument("--part", choices=("plain", "tls", "all"), default="all")
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    ncpu = os.cpu_count() or 2
    proxy_cpu, peer_cpus = 1, f"2-{max(2, ncpu - 1)}"

    tmp = tempfile.mkdtemp(prefix="stream-bench-")
    peers = []
    try:
        peer = build(tmp)
        source, echo_port = free_port(), free_port()
        peers += [subprocess.Popen(["taskset", "-c", peer_cpus, peer, "serve",
                                   str(p), m])
                 for p, m in ((source, "source"), (echo_port, "echo"))]
        wait_port(source)
        wait_port(echo_port)

        if args.part in ("plain", "all"):
            run_plain(tmp, peer, proxy_cpu, source, echo_port, args)
        if args.part in ("tls", "all"):
            http = free_port()
            peers.append(subprocess.Popen(["taskset", "-c", peer_cpus, peer,
                                           "serve", str(http), "http"]))
            wait_port(http)
            run_tls(tmp, peer, proxy_cpu, peer_cpus,
                    {"http": http, "source": source, "echo": echo_port},
                    args.seconds)
    finally:
        for p in peers:
            p.terminate()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
