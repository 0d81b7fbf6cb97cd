#!/usr/bin/python3
"""HTTP/2: velno beside h2o and, when installed, apache2 with mod_http2
(Debian) on one docroot, one worker each pinned to CPU 0, h2load on CPUs
of its own: h2load -c 16 -m 100 for a 612 B file, a 1 MiB file, and the
612 B file with 20 extra 100-byte request headers, over TLS (one P-256
certificate) and in cleartext (prior knowledge).

Each case runs --repeat times; the table shows the median requests per
second and the ratios velno/h2o and velno/apache2.  No threshold: the
numbers are for reading."""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accept_bench import BIN, build, free_port, wait_until  # noqa: E402
import peers  # noqa: E402
from static_bench import answers, make_docroot  # noqa: E402

EXTRA = [f"x-bench-{i}: " + "v" * 100 for i in range(20)]


def cert(d):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                    f"{d}/key.pem", "-out", f"{d}/cert.pem", "-days", "2",
                    "-subj", "/CN=localhost"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for name in ("key.pem", "cert.pem"):
        os.chmod(f"{d}/{name}", 0o644)


def velno_cmd(d, root, port, tls_port):
    p = f"{d}/v{port}"
    for sub in ("conf", "logs", "temp"):
        os.makedirs(f"{p}/{sub}", exist_ok=True)
    with open(f"{p}/conf/velno.conf", "w") as f:
        f.write(f"error_log logs/error.log warn;\n"
                f"worker_processes 1;\ndaemon off;\n"
                f"events {{ use poll; worker_connections 20000; }}\n"
                f"http {{ access_log off; http2 on;\n"
                f"  keepalive_requests 100000000; keepalive_timeout 300s;\n"
                f"  open_file_cache max=1000;\n"
                f"  server {{ listen 127.0.0.1:{port};\n"
                f"    listen 127.0.0.1:{tls_port} ssl;\n"
                f"    ssl_certificate {d}/cert.pem;\n"
                f"    ssl_certificate_key {d}/key.pem;\n"
                f"    root {root}; }}\n"
                f"}}\n")
    return [BIN, "-p", p + "/"]


def h2o_cmd(d, root, port, tls_port):
    conf = f"{d}/h2o{port}.conf"
    with open(conf, "w") as f:
        f.write(f"num-threads: 1\nmax-connections: 20000\n"
                f"listen:\n  port: {port}\n  host: 127.0.0.1\n"
                f"listen:\n  port: {tls_port}\n  host: 127.0.0.1\n"
                f"  ssl:\n    certificate-file: {d}/cert.pem\n"
                f"    key-file: {d}/key.pem\n"
                f"hosts:\n  default:\n    paths:\n      /:\n"
                f"        file.dir: {root}\n")
    return ["h2o", "-c", conf]


def apache_cmd(d, root, port, tls_port):
    mods = "/usr/lib/apache2/modules"
    conf = f"{d}/apache{port}.conf"
    with open(conf, "w") as f:
        f.write(f"ServerRoot {d}\nPidFile {d}/apache{port}.pid\n"
                f"ErrorLog {d}/apache{port}.err\nServerName localhost\n"
                f"LoadModule mpm_event_module {mods}/mod_mpm_event.so\n"
                f"LoadModule authz_core_module {mods}/mod_authz_core.so\n"
                f"LoadModule mime_module {mods}/mod_mime.so\n"
                f"LoadModule ssl_module {mods}/mod_ssl.so\n"
                f"LoadModule http2_module {mods}/mod_http2.so\n"
                f"ServerLimit 1\nStartServers 1\nThreadsPerChild 64\n"
                f"MaxRequestWorkers 64\nProtocols h2 h2c http/1.1\n"
                f"H2Direct on\nKeepAliveTimeout 300\n"
                f"MaxKeepAliveRequests 0\nDocumentRoot {root}\n"
                f"TypesConfig /etc/mime.types\n"
                f"<Directory {root}>\n  Require all granted\n</Directory>\n"
                f"Listen 127.0.0.1:{port}\nListen 127.0.0.1:{tls_port}\n"
                f"<VirtualHost 127.0.0.1:{tls_port}>\n  SSLEngine on\n"
                f"  SSLCertificateFile {d}/cert.pem\n"
                f"  SSLCertificateKeyFile {d}/key.pem\n</VirtualHost>\n")
    return ["apache2", "-DFOREGROUND", "-f", conf]


def h2load(url, extra, seconds, cpus):
    cmd = ["taskset", "-c", cpus, "timeout", str(seconds + 20), "h2load",
           "-c", "16", "-m", "100", "-t", "2", "-D", str(seconds)]
    for h in extra:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT,
                         timeout=seconds + 60).stdout.decode("latin-1")
    m = re.search(r"finished in [^,]+, ([\d.]+) req/s", out)
    ok = re.search(r"(\d+) succeeded, (\d+) failed", out)
    if not m or not ok or int(ok.group(2)):
        return 0.0
    return float(m.group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()

    if not args.no_build:
        build()

    d = tempfile.mkdtemp(prefix="velno-h2-bench-")
    os.chmod(d, 0o755)
    try:
        root = make_docroot(d)
        cert(d)
        servers = [("velno", velno_cmd), ("h2o", h2o_cmd)]
        if shutil.which("apache2") and os.path.exists(
                "/usr/lib/apache2/modules/mod_http2.so"):
            servers.append(("apache2", apache_cmd))

        cases = [("612 B", "/index.html", []), ("1 MiB", "/large.bin", []),
                 ("612 B +20 headers", "/index.html", EXTRA)]
        results = {}
        for name, cmd in servers:
            port, tls_port = free_port(), free_port()
            run = peers.Server(cmd(d, root, port, tls_port), cpus="0")
            try:
                if not wait_until(lambda: answers(port), 10):
                    print(f"{name} did not start", file=sys.stderr)
                    continue
                for label, path, extra in cases:
                    for scheme, p in (("h2c", port), ("h2", tls_port)):
                        proto = "http" if scheme == "h2c" else "https"
                        url = f"{proto}://127.0.0.1:{p}{path}"
                        rates = [h2load(url, extra, args.seconds, "2-5")
                                 for _ in range(args.repeat)]
                        results[(name, label, scheme)] = \
                            statistics.median(rates)
            finally:
                run.stop()

        names = [n for n, _ in servers]
        print(f"{'case':<20} {'':4} " + " ".join(f"{n + ' r/s':>13}"
                                                 for n in names)
              + "".join(f" {'v/' + n[0]:>6}" for n in names[1:]))
        for label, _, _ in cases:
            for scheme in ("h2c", "h2"):
                v = results.get(("velno", label, scheme), 0.0)
                row = f"{label:<20} {scheme:4} " + " ".join(
                    f"{results.get((n, label, scheme), 0.0):13.0f}"
                    for n in names)
                for n in names[1:]:
                    o = results.get((n, label, scheme), 0.0)
                    row += f" {v / o if o else 0:6.2f}"
                print(row)
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
