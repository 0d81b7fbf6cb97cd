#!/usr/bin/python3
"""TLS handshakes per second on one server CPU: velno (the test
protocol's TLS mode), h2o and lighttpd (Debian), one P-256 certificate,
full TLS 1.3 handshakes and resumed ones (TLS 1.3 tickets, TLS 1.2 shared
cache), beside the bound that `openssl speed` gives for P-256 signing and
X25519 on the same machine.

Each server is pinned to CPU 0; parallel `openssl s_time` clients run on
the other CPUs.  A resumed row where the server did not resume (the
clients saw new sessions) is void; openssl s_time takes its session
before a TLS 1.3 ticket arrives, so that row is void for every server
until a client that waits for tickets is used.

HTTPS keepalive: requests per second of wrk over keepalive TLS 1.3
connections for a 612-byte answer (velno's HTTP server with the test
build's content handler, the peers' index.html).

Stapling on against off is not measured: neither openssl s_time nor wrk
asks for a certificate status, so no client here makes a server staple."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accept_bench import BIN, build, free_port  # noqa: E402
import peers  # noqa: E402

CASES = [("full TLS 1.3", ["-new", "-tls1_3"]),
         ("resumed TLS 1.3", ["-reuse", "-tls1_3"]),
         ("resumed TLS 1.2", ["-reuse", "-tls1_2"])]


def cpus():
    n = os.cpu_count() or 2
    return "0", f"1-{n - 1}" if n > 2 else "1"


def make_cert(d):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                    f"{d}/k.pem", "-out", f"{d}/c.pem", "-subj",
                    "/CN=localhost", "-days", "2"],
                   check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with open(f"{d}/both.pem", "w") as f:
        f.write(open(f"{d}/c.pem").read() + open(f"{d}/k.pem").read())
    with open(f"{d}/index.html", "w") as f:
        f.write("x" * 612)
    # h2o started as root serves as nobody
    os.chmod(d, 0o755)
    for name in ("c.pem", "k.pem", "both.pem", "index.html"):
        os.chmod(f"{d}/{name}", 0o644)


def velno_cmd(d, port):
    os.makedirs(f"{d}/v/conf", exist_ok=True)
    os.makedirs(f"{d}/v/logs", exist_ok=True)
    with open(f"{d}/v/conf/velno.conf", "w") as f:
        f.write(f"error_log logs/error.log warn;\nworker_processes 1;\n"
                f"daemon off;\n"
                f"events {{ worker_connections 4096; }}\n"
                f"test_ssl_certificate {d}/c.pem {d}/k.pem;\n"
                f"test_ssl_session_cache shared:S:10m;\n"
                f"test_listen 127.0.0.1:{port} hold bench ssl;\n")
    return [BIN, "-p", f"{d}/v"]


def h2o_cmd(d, port):
    return peers.h2o_cmd(d, port, d, listen=f"ssl:\n"
                         f"  certificate-file: {d}/c.pem\n"
                         f"  key-file: {d}/k.pem\n")


def lighttpd_cmd(d, port):
    return peers.lighttpd_cmd(d, port, d, extra='server.modules += '
                              '("mod_openssl")\nssl.engine = "enable"\n'
                              f'ssl.pemfile = "{d}/both.pem"\n')


def velno_https_cmd(d, port):
    os.makedirs(f"{d}/h/conf", exist_ok=True)
    os.makedirs(f"{d}/h/logs", exist_ok=True)
    os.makedirs(f"{d}/h/temp", exist_ok=True)
    with open(f"{d}/h/conf/velno.conf", "w") as f:
        f.write(f"error_log logs/error.log warn;\nworker_processes 1;\n"
                f"daemon off;\n"
                f"events {{ worker_connections 4096; }}\n"
                f"http {{ server {{ listen 127.0.0.1:{port} ssl;\n"
                f"  ssl_certificate {d}/c.pem;\n"
                f"  ssl_certificate_key {d}/k.pem;\n"
                f"  location / {{ test_content 200 612 1; }} }} }}\n")
    return [BIN, "-p", f"{d}/h"]


def keepalive_rate(port, seconds, cpu):
    """Requests per second of wrk over keepalive HTTPS connections (None
    when any answer was not a success)."""
    out = subprocess.run(
        ["taskset", "-c", cpu, "wrk", "-t", "4", "-c", "64", "-d",
         f"{seconds}s", f"https://127.0.0.1:{port}/index.html"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        timeout=seconds * 4 + 60).stdout.decode("latin-1")
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not m or "Non-2xx" in out:
        return None
    return float(m.group(1))


def handshakes(port, flags, clients, seconds, cpu):
    """Handshakes per second of clients parallel s_time runs, and whether
    the resumed ones were resumed."""
    procs = [subprocess.Popen(
        ["taskset", "-c", cpu, "openssl", "s_time", "-connect",
         f"127.0.0.1:{port}", "-time", str(seconds), *flags],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        for _ in range(clients)]
    total = 0
    reused = True
    for p in procs:
        out = p.communicate(timeout=seconds * 4 + 60)[0].decode("latin-1")
        m = re.findall(r"(\d+) connections in (\d+) real seconds", out)
        if m:
            n, secs = m[-1]
            total += int(n) / max(int(secs), 1)
        if "-reuse" in flags and "*" in out.split("reuse")[-1]:
            reused = False
    return total, reused


def speed_bound(cpu):
    out = subprocess.run(
        ["taskset", "-c", cpu, "openssl", "speed", "-seconds", "3",
         "ecdsap256", "ecdhx25519"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        timeout=120).stdout.decode()
    sign = re.search(r"256 bits ecdsa \(nistp256\)\s+\S+s\s+\S+s\s+([\d.]+)",
                     out)
    x = re.search(r"253 bits ecdh \(X25519\)\s+\S+s\s+([\d.]+)", out)
    if not sign or not x:
        return None
    s, e = float(sign.group(1)), float(x.group(1))
    # a full handshake signs once and makes and uses one X25519 share
    return 1.0 / (1.0 / s + 2.0 / e)


KEEPALIVE = "HTTPS keepalive"


def run_server(cmd_of, d, clients, seconds, server_cpu, client_cpu, cases):
    port = free_port()
    srv = peers.Server(cmd_of(d, port), server_cpu)
    rows = {}
    try:
        ok = srv.wait(lambda: subprocess.run(
            ["openssl", "s_client", "-connect", f"127.0.0.1:{port}"],
            input=b"", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            timeout=10).returncode == 0, 20)
        if not ok:
            return None
        for case, flags in cases:
            if case == KEEPALIVE:
                rows[case] = (keepalive_rate(port, seconds, client_cpu),
                              True)
            else:
                rows[case] = handshakes(port, flags, clients, seconds,
                                        client_cpu)
    finally:
        srv.stop()
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()

    if not args.no_build:
        build()

    server_cpu, client_cpu = cpus()
    d = tempfile.mkdtemp(prefix="velno-tls-bench-")
    try:
        make_cert(d)
        bound = speed_bound(server_cpu)
        results = {}
        for name, cmd_of, prog in [("velno", velno_cmd, BIN),
                                   ("h2o", h2o_cmd, "h2o"),
                                   ("lighttpd", lighttpd_cmd, "lighttpd")]:
            if not peers.have(prog):
                results[name] = None
                continue
            def run(cmd, cases):
                return run_server(cmd, d, args.clients, args.seconds,
                                  server_cpu, client_cpu, cases) or {}

            if name == "velno":
                # handshakes through the test protocol's TLS mode, requests
                # through the HTTP server
                results[name] = run(cmd_of, CASES)
                results[name].update(run(velno_https_cmd,
                                         [(KEEPALIVE, [])]))
            else:
                results[name] = run(cmd_of, CASES + [(KEEPALIVE, [])])

        print(f"openssl speed bound (P-256 sign + 2 X25519): "
              f"{bound:.0f}/s" if bound else "openssl speed bound: n/a")
        print(f"{'case':18} {'velno':>10} {'h2o':>10} {'lighttpd':>10}"
              f" {'ratio':>14}")
        for case, _ in CASES + [(KEEPALIVE, [])]:
            cells = []
            vals = {}
            for name in ("velno", "h2o", "lighttpd"):
                r = results.get(name)
                if not r or case not in r:
                    cells.append(f"{'n/a':>10}")
                    continue
                rate, reused = r[case]
                if rate is None or not reused:
                    cells.append(f"{'void':>10}")
                    continue
                vals[name] = rate
                cells.append(f"{rate:10.0f}")
            if "velno" not in vals:
                ratio = "n/a"
            elif case.startswith("full") and bound:
                ratio = f"{vals['velno'] / bound:.2f} of bound"
            else:
                others = [v for k, v in vals.items() if k != "velno"]
                ratio = (f"{vals['velno'] / max(others):.2f} x peer"
                         if others else "n/a")
            print(f"{case:18} {' '.join(cells)} {ratio:>14}")
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
