#!/usr/bin/python3
"""The file cache: hits of 612 B, 100 KiB and 1 MiB through velno's cache,
beside velno serving the same files from a root, and beside apache2
(mod_cache_disk, CacheQuickHandler on) and haproxy's cache before the
same origin (lighttpd on the files).  Then 500 concurrent misses on one
locked key: how often the origin is asked (once is the goal).

velno caches through proxy_pass when this build has it, else through
the test build's test_upstream before a small origin of its protocol.
One worker on CPU 0 for every server, wrk with keep-alive on CPUs of its
own, one run per case; the table shows requests per second and the
ratios.  No threshold: the numbers are for reading."""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accept_bench import BIN, build, free_port  # noqa: E402
from static_bench import velno_has, wrk  # noqa: E402
import peers  # noqa: E402

SIZES = [("612 B", 612), ("100 KiB", 100 << 10), ("1 MiB", 1 << 20)]


def make_root(d):
    root = os.path.join(d, "html")
    os.makedirs(root)
    for _, size in SIZES:
        with open(os.path.join(root, f"f{size}"), "wb") as f:
            f.write(os.urandom(size))
    os.chmod(d, 0o755)
    os.chmod(root, 0o755)
    for name in os.listdir(root):
        os.chmod(os.path.join(root, name), 0o644)
    return root


class TestOrigin:
    """An origin of test_upstream's protocol serving root's files with a
    validity; delay holds each answer; hits counts the requests."""

    def __init__(self, root, delay=0.0):
        self.root, self.delay, self.hits = root, delay, 0
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(c,), daemon=True).start()

    def _one(self, c):
        try:
            data = b""
            while b"\n" not in data:
                chunk = c.recv(4096)
                if not chunk:
                    return
                data += chunk
            self.hits += 1
            uri = data.split(b" ")[1].decode().split("?")[0]
            if self.delay:
                time.sleep(self.delay)
            name = os.path.join(self.root, os.path.basename(uri))
            body = open(name, "rb").read() if os.path.exists(name) else b"x"
            c.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\n"
                      + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        finally:
            c.close()


def velno_conf(d, port, root, origin, proxy):
    p = f"{d}/v{port}"
    for sub in ("conf", "logs", "temp"):
        os.makedirs(f"{p}/{sub}", exist_ok=True)
    prefix = "proxy" if proxy else "test_upstream"
    target = (f"proxy_pass http://127.0.0.1:{origin};" if proxy
              else f"test_upstream 127.0.0.1:{origin};")
    with open(f"{p}/conf/velno.conf", "w") as f:
        f.write("error_log logs/error.log warn;\nworker_processes 1;\n"
                "daemon off;\nevents { use poll; worker_connections 20000; }\n"
                "http { access_log off; open_file_cache max=1000;\n"
                "  keepalive_requests 100000000; keepalive_timeout 300s;\n"
                f"  {prefix}_cache_path cache levels=1:2 keys_zone=z:10m;\n"
                f"  server {{ listen 127.0.0.1:{port}; root {root};\n"
                f"    location /c/ {{ {target} {prefix}_cache z;\n"
                f"      {prefix}_cache_valid 10m; {prefix}_cache_lock on; }}\n"
                "  }\n}\n")
    return [BIN, "-p", p + "/"]


def apache_conf(d, port, origin):
    mods = "/usr/lib/apache2/modules"
    conf = os.path.join(d, f"apache-{port}.conf")
    os.makedirs(f"{d}/apache-cache", exist_ok=True)
    with open(conf, "w") as f:
        for m in ("mpm_event", "authz_core", "proxy", "proxy_http", "cache",
                  "cache_disk", "unixd"):
            f.write(f"LoadModule {m}_module {mods}/mod_{m}.so\n")
        f.write(f"ServerRoot {d}\nListen 127.0.0.1:{port}\n"
                f"PidFile {d}/apache-{port}.pid\nErrorLog {d}/apache.err\n"
                "ServerName bench\nStartServers 1\nServerLimit 1\n"
                "ThreadsPerChild 64\nMaxRequestWorkers 64\n"
                "KeepAliveTimeout 300\nMaxKeepAliveRequests 0\n"
                "CacheQuickHandler on\nCacheEnable disk /c/\n"
                f"CacheRoot {d}/apache-cache\nCacheMaxFileSize 2000000\n"
                "CacheIgnoreNoLastMod On\nCacheDefaultExpire 600\n"
                f"ProxyPass /c/ http://127.0.0.1:{origin}/\n")
    return ["apache2", "-f", conf, "-DFOREGROUND"]


def haproxy_conf(d, port, origin):
    conf = os.path.join(d, f"haproxy-{port}.cfg")
    with open(conf, "w") as f:
        f.write("global\n  nbthread 1\n  maxconn 20000\n"
                "defaults\n  mode http\n  timeout connect 5s\n"
                "  timeout client 300s\n  timeout server 300s\n"
                "cache c\n  total-max-size 256\n  max-object-size 2000000\n"
                "  max-age 600\n"
                f"frontend f\n  bind 127.0.0.1:{port}\n  default_backend b\n"
                "backend b\n  http-request set-path %[path,regsub(^/c/,/)]\n"
                "  http-request cache-use c\n  http-response cache-store c\n"
                f"  server o 127.0.0.1:{origin}\n")
    return ["haproxy", "-f", conf]


def locked_misses(port, path, n=500):
    """n clients at once on one new key: their statuses."""
    out = []
    lock = threading.Lock()

    def one():
        try:
            with socket.create_connection(("127.0.0.1", port),
                                          timeout=30) as s:
                s.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            with lock:
                out.append(data[:12])
        except OSError:
            with lock:
                out.append(b"error")
    ts = [threading.Thread(target=one) for _ in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()
    if not args.no_build:
        build()
    proxy = velno_has("proxy_cache_path c keys_zone=z:1m;")

    d = tempfile.mkdtemp(prefix="velno-cache-bench-")
    root = make_root(d)
    wrk_cpus = "2-3"
    results = {}
    lp = free_port()
    origin = TestOrigin(root, delay=0.3)
    try:
        with peers.Server(peers.lighttpd_cmd(d, lp, root), cpus="1") as lt:
            lt.wait(lambda: peers.http_answers(lp))
            vp = free_port()
            # the counting origin answers HTTP/1.0 and test_upstream's
            # line alike
            up = origin.port
            servers = [("velno root", velno_conf(d, vp, root, up, proxy),
                        vp, "/"),
                       ("velno cache", None, vp, "/c/")]
            if peers.have("apache2"):
                ap_ = free_port()
                servers.append(("apache2", apache_conf(d, ap_, lp), ap_,
                                "/c/"))
            if peers.have("haproxy"):
                hp = free_port()
                servers.append(("haproxy", haproxy_conf(d, hp, lp), hp,
                                "/c/"))
            running = {}
            for name, cmd, port, _ in servers:
                if cmd is None:
                    continue
                running[name] = peers.Server(cmd, cpus="0")
                running[name].wait(lambda p=port: peers.http_answers(p))
            try:
                for name, _, port, base in servers:
                    for label, size in SIZES:
                        path = f"{base}f{size}"
                        # fill the cache first
                        for _ in range(3):
                            peers.http_answers(port, path)
                            time.sleep(0.2)
                        rate, errors, _ = wrk(port, path, False, 1,
                                              args.connections, args.seconds,
                                              wrk_cpus)
                        results[(name, label)] = (rate, errors)
                before = origin.hits
                statuses = locked_misses(vp, "/c/locked")
                asked = origin.hits - before
            finally:
                for s in running.values():
                    s.stop()
    finally:
        shutil.rmtree(d, ignore_errors=True)

    print(f"velno caches through {'proxy_pass' if proxy else 'test_upstream'}")
    print(f"{'size':>8} {'velno root':>11} {'velno cache':>12} "
          f"{'apache2':>9} {'haproxy':>9} {'cache/root':>11} "
          f"{'cache/best peer':>16}")
    for label, _ in SIZES:
        row = {n: results.get((n, label), (0, 0))[0]
               for n in ("velno root", "velno cache", "apache2", "haproxy")}
        best = max(row["apache2"], row["haproxy"])
        print(f"{label:>8} {row['velno root']:>11.0f} "
              f"{row['velno cache']:>12.0f} {row['apache2']:>9.0f} "
              f"{row['haproxy']:>9.0f} "
              f"{row['velno cache'] / max(row['velno root'], 1):>11.2f} "
              f"{row['velno cache'] / max(best, 1):>16.2f}")
    ok = sum(1 for s in statuses if s.startswith(b"HTTP/1.1 200"))
    print(f"500 concurrent misses on one locked key: origin asked {asked} "
          f"time(s), {ok} answers 200")


if __name__ == "__main__":
    main()
