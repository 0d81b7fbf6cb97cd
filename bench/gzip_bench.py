#!/usr/bin/python3
"""Gzip-compressed responses per second on one server CPU: velno (one
pinned worker, gzip on) against lighttpd (mod_deflate, no cache
directory, so every response is compressed) and apache2 (mod_deflate)
when they are installed, at compression levels 1 and 6, serving one
100 KiB text/html file of deterministic text.  wrk drives keep-alive
requests with "Accept-Encoding: gzip" from the other CPUs.

Before the load, one response of every server is inflated and compared
with the file.  Printed: requests per second and compressed body bytes
per response, with velno/peer ratios.  No threshold."""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import urllib.request
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accept_bench import BIN, build, free_port  # noqa: E402
import peers  # noqa: E402

SIZE = 100 * 1024


def page():
    """Deterministic text that compresses 3 to 6 times."""
    words, x = [], 1
    while sum(len(w) + 1 for w in words) < SIZE:
        x = (x * 1103515245 + 12345) % (1 << 31)
        words.append("w%d%s" % (x % 50, "<br>" if x % 17 == 0 else ""))
    return (" ".join(words)).encode()[:SIZE]


def cpus():
    n = os.cpu_count() or 2
    return "0", f"1-{n - 1}" if n > 2 else "1"


def velno_cmd(d, port, level):
    os.makedirs(f"{d}/v/conf", exist_ok=True)
    os.makedirs(f"{d}/v/logs", exist_ok=True)
    os.makedirs(f"{d}/v/temp", exist_ok=True)
    with open(f"{d}/v/conf/velno.conf", "w") as f:
        f.write(f"error_log logs/error.log warn;\nworker_processes 1;\n"
                f"daemon off;\nevents {{ worker_connections 4096; }}\n"
                f"http {{\ndefault_type text/html;\n"
                f"gzip on; gzip_comp_level {level};\n"
                f"keepalive_requests 1000000;\n"
                f"server {{ listen 127.0.0.1:{port}; root {d}/www; }}\n}}\n")
    return [BIN, "-p", f"{d}/v"]


def lighttpd_cmd(d, port, level):
    return peers.lighttpd_cmd(d, port, f"{d}/www",
                              'server.modules += ("mod_deflate")\n'
                              'mimetype.assign = (".html" => "text/html")\n'
                              'deflate.mimetypes = ("text/html")\n'
                              'deflate.allowed-encodings = ("gzip")\n'
                              f'deflate.compression-level = {level}\n'
                              'server.max-keep-alive-requests = 1000000\n')


def apache2_cmd(d, port, level):
    mods = "/usr/lib/apache2/modules"
    with open(f"{d}/apache2.conf", "w") as f:
        f.write(f'ServerRoot "{d}"\nListen 127.0.0.1:{port}\n'
                f'PidFile "{d}/apache2.pid"\nErrorLog "{d}/apache2.log"\n'
                f'LoadModule mpm_event_module {mods}/mod_mpm_event.so\n'
                f'LoadModule authz_core_module {mods}/mod_authz_core.so\n'
                f'LoadModule mime_module {mods}/mod_mime.so\n'
                f'LoadModule filter_module {mods}/mod_filter.so\n'
                f'LoadModule deflate_module {mods}/mod_deflate.so\n'
                f'DocumentRoot "{d}/www"\nAddType text/html .html\n'
                f'MaxKeepAliveRequests 0\nKeepAlive On\n'
                f'AddOutputFilterByType DEFLATE text/html\n'
                f'DeflateCompressionLevel {level}\n'
                f'<Directory "{d}/www">\nRequire all granted\n</Directory>\n')
    return ["apache2", "-X", "-f", f"{d}/apache2.conf"]


def fetch(port):
    """One response with gzip: its headers and body."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}/p.html",
                                 headers={"Accept-Encoding": "gzip"})
    with urllib.request.urlopen(req, timeout=5) as r:
        return r.headers, r.read()


def answers(port):
    try:
        fetch(port)
        return True
    except OSError:
        return False


def wrk(port, seconds, connections, cpu):
    out = subprocess.run(
        ["taskset", "-c", cpu, "wrk", "-t", "4", "-c", str(connections),
         "-d", f"{seconds}s", "-H", "Accept-Encoding: gzip",
         f"http://127.0.0.1:{port}/p.html"],
        stdout=subprocess.PIPE, text=True, timeout=seconds + 30).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    return float(m.group(1)) if m else 0.0


def run(name, cmd, port, args, data, d):
    server_cpu, client_cpu = cpus()
    with peers.Server(cmd, server_cpu, cwd=d) as srv:
        if not srv.wait(lambda: answers(port), 10):
            return None
        headers, body = fetch(port)
        if headers.get("Content-Encoding") != "gzip":
            print(f"{name}: not compressed", file=sys.stderr)
            return None
        if zlib.decompress(body, 31) != data:
            print(f"{name}: the inflated body differs", file=sys.stderr)
            return None
        rps = wrk(port, args.seconds, args.connections, client_cpu)
        return rps, len(body)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()

    if not args.no_build:
        build()

    servers = [("velno", velno_cmd)]
    if peers.have("lighttpd") and os.path.exists(
            "/usr/lib/lighttpd/mod_deflate.so"):
        servers.append(("lighttpd", lighttpd_cmd))
    if peers.have("apache2") and os.path.exists(
            "/usr/lib/apache2/modules/mod_deflate.so"):
        servers.append(("apache2", apache2_cmd))

    data = page()
    print(f"file {len(data)} B, compresses {len(data) / len(zlib.compress(data, 6)):.1f}x at level 6")
    print(f"{'level':>5} {'server':>9} {'req/s':>10} {'bytes':>8} "
          f"{'velno/peer req/s':>17} {'size':>7}")

    for level in (1, 6):
        results = {}
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(f"{d}/www")
            with open(f"{d}/www/p.html", "wb") as f:
                f.write(data)
            for name, make in servers:
                port = free_port()
                results[name] = run(name, make(d, port, level), port, args,
                                    data, d)
        v = results.get("velno")
        for name, _ in servers:
            r = results[name]
            if r is None:
                print(f"{level:>5} {name:>9} {'failed':>10}")
                continue
            ratio = size = ""
            if name != "velno" and v:
                ratio = f"{v[0] / r[0]:.2f}" if r[0] else "-"
                size = f"{v[1] / r[1]:.3f}"
            print(f"{level:>5} {name:>9} {r[0]:>10.0f} {r[1]:>8} "
                  f"{ratio:>17} {size:>7}")


if __name__ == "__main__":
    main()
