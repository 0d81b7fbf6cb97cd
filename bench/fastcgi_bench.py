#!/usr/bin/python3
"""FastCGI: velno beside lighttpd (mod_fastcgi) and apache2 (event MPM,
mod_proxy_fcgi), each one process on CPU 0 before the same php-fpm pool
(pm static, 4 children, CPUs of their own), wrk keep-alive on CPUs of
its own, a 612 B and a 100 KiB PHP answer, in one run.  velno runs twice:
plain (a connection per request) and with fastcgi_keep_conn and the
group's connection cache, when this build has one.

The table shows requests per second (median of --repeat runs), velno's
ratio to the better peer, and wrk's errors.  No threshold: the numbers
are for reading."""
import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accept_bench import BIN, build, free_port  # noqa: E402
import peers  # noqa: E402

SCRIPTS = {"small.php": 612, "large.php": 100 * 1024}


def scripts(d):
    root = os.path.join(d, "www")
    os.makedirs(root)
    for name, size in SCRIPTS.items():
        with open(os.path.join(root, name), "w") as f:
            f.write(f'<?php echo str_repeat("x", {size});\n')
    os.chmod(d, 0o755)
    os.chmod(root, 0o755)
    return root


def fpm_cmd(d, port):
    conf = os.path.join(d, "fpm.conf")
    with open(conf, "w") as f:
        f.write(f"[global]\nerror_log = {d}/fpm.log\npid = {d}/fpm.pid\n"
                "daemonize = no\n[pool]\n"
                f"listen = 127.0.0.1:{port}\nlisten.backlog = 4096\n"
                "pm = static\npm.max_children = 4\n"
                "pm.max_requests = 0\n")
    return ["php-fpm8.2", "-F", "-R", "-y", conf]


def velno_cmd(d, root, port, fpm, keep):
    p = f"{d}/v{port}"
    for sub in ("conf", "logs", "temp"):
        os.makedirs(f"{p}/{sub}", exist_ok=True)
    group = f"upstream php {{ server 127.0.0.1:{fpm}; keepalive 8; }}" \
        if keep else ""
    target = "php" if keep else f"127.0.0.1:{fpm}"
    with open(f"{p}/conf/velno.conf", "w") as f:
        f.write("error_log logs/error.log warn;\nworker_processes 1;\n"
                "daemon off;\nevents { use poll; worker_connections 4096; }\n"
                f"http {{ access_log off; {group}\n"
                "  keepalive_requests 100000000;\n"
                f"  server {{ listen 127.0.0.1:{port}; root {root};\n"
                "    location ~ \\.php$ {\n"
                f"      fastcgi_pass {target};\n"
                + ("      fastcgi_keep_conn on;\n" if keep else "") +
                "      fastcgi_param SCRIPT_FILENAME"
                " $document_root$fastcgi_script_name;\n"
                "      fastcgi_param REQUEST_METHOD $request_method;\n"
                "    }\n  }\n}\n")
    return [BIN, "-p", p + "/"]


def lighttpd_cmd(d, root, port, fpm):
    return peers.lighttpd_cmd(
        d, port, root,
        extra='server.modules += ("mod_fastcgi")\n'
              'server.max-keep-alive-requests = 100000000\n'
              'fastcgi.server = (".php" => (( "host" => "127.0.0.1", '
              f'"port" => {fpm}, "check-local" => "disable" )))\n')


def apache2_cmd(d, root, port, fpm):
    mods = "/usr/lib/apache2/modules"
    with open(f"{d}/apache2.conf", "w") as f:
        f.write(f'ServerRoot "{d}"\nListen 127.0.0.1:{port}\n'
                f'PidFile "{d}/apache2.pid"\nErrorLog "{d}/apache2.log"\n'
                f'LoadModule mpm_event_module {mods}/mod_mpm_event.so\n'
                f'LoadModule authz_core_module {mods}/mod_authz_core.so\n'
                f'LoadModule proxy_module {mods}/mod_proxy.so\n'
                f'LoadModule proxy_fcgi_module {mods}/mod_proxy_fcgi.so\n'
                "ServerLimit 1\nStartServers 1\nThreadsPerChild 64\n"
                "MaxRequestWorkers 64\nMaxKeepAliveRequests 0\n"
                f'DocumentRoot "{root}"\n'
                f'<Directory "{root}">\nRequire all granted\n</Directory>\n'
                '<FilesMatch "\\.php$">\n'
                f'SetHandler "proxy:fcgi://127.0.0.1:{fpm}"\n</FilesMatch>\n')
    return ["apache2", "-DFOREGROUND", "-f", f"{d}/apache2.conf"]


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wrk(port, path, seconds, conns, cpus):
    out = subprocess.run(["taskset", "-c", cpus, "wrk", "-t2", f"-c{conns}",
                          f"-d{seconds}s", f"http://127.0.0.1:{port}{path}"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         timeout=seconds + 60).stdout.decode("latin-1")
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = sum(int(x) for x in re.findall(
        r"(?:connect|read|write|timeout) (\d+)", out))
    m2 = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors += int(m2.group(1)) if m2 else 0
    return (float(m.group(1)) if m else 0.0), errors


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()

    if not args.no_build:
        build()

    d = tempfile.mkdtemp(prefix="velno-fcgi-bench-")
    try:
        root = scripts(d)
        fport = free_port()
        servers = [("velno", lambda p: velno_cmd(d, root, p, fport, False)),
                   ("velno keep", lambda p: velno_cmd(d, root, p, fport,
                                                      True)),
                   ("lighttpd", lambda p: lighttpd_cmd(d, root, p, fport)),
                   ("apache2", lambda p: apache2_cmd(d, root, p, fport))]
        results = {}
        with peers.Server(fpm_cmd(d, fport), cpus="4-7") as fpm:
            if not fpm.wait(lambda: listening(fport), 10):
                sys.exit("php-fpm did not start")
            for name, cmd in servers:
                port = free_port()
                with peers.Server(cmd(port), cpus="0") as s:
                    if not s.wait(lambda: peers.http_answers(
                            port, "/small.php"), 10):
                        print(f"{name}: did not answer, left out")
                        continue
                    for path in ("/small.php", "/large.php"):
                        runs = [wrk(port, path, args.seconds,
                                    args.connections, "2-3")
                                for _ in range(args.repeat)]
                        results[(name, path)] = (
                            statistics.median(r[0] for r in runs),
                            sum(r[1] for r in runs))

        print(f"{'server':<12}{'612 B r/s':>12}{'100 KiB r/s':>14}"
              f"{'errors':>8}")
        for name, _ in servers:
            if (name, "/small.php") not in results:
                continue
            a = results[(name, "/small.php")]
            b = results[(name, "/large.php")]
            print(f"{name:<12}{a[0]:>12.0f}{b[0]:>14.0f}{a[1] + b[1]:>8}")
        for path in ("/small.php", "/large.php"):
            best = max((results.get((p, path), (0, 0))[0]
                        for p in ("lighttpd", "apache2")), default=0)
            for v in ("velno", "velno keep"):
                if (v, path) in results and best:
                    print(f"{v} / better peer {path}: "
                          f"{results[(v, path)][0] / best:.2f}")
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
