#!/usr/bin/python3
"""MP4 pseudo-streaming: a 10-minute ffmpeg file served whole, cropped to
one second (?start=300&end=301: index work dominates) and from 300 s to
the end, by velno (mp4) and lighttpd (whole file only), one worker,
wrk with keep-alive.  The table shows requests and bytes per second; the
goal is cropped bytes per second at least 0.9 x velno's whole-file
rate.  No threshold is enforced."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accept_bench import BIN, build, free_port, wait_until  # noqa: E402
from static_bench import Running  # noqa: E402


def make_file(root):
    path = os.path.join(root, "v.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=duration=600:size=320x240:rate=25", "-f",
                    "lavfi", "-i", "sine=duration=600", "-c:v", "libx264",
                    "-g", "50", "-preset", "ultrafast", "-c:a", "aac",
                    "-shortest", "-movflags", "+faststart", path],
                   check=True, timeout=900)
    os.chmod(path, 0o644)
    return path


def velno_cmd(d, root, port):
    p = f"{d}/v{port}"
    for sub in ("conf", "logs", "temp"):
        os.makedirs(f"{p}/{sub}", exist_ok=True)
    with open(f"{p}/conf/velno.conf", "w") as f:
        f.write(f"error_log logs/error.log warn;\nworker_processes 1;\n"
                f"daemon off;\nevents {{ use poll; }}\n"
                f"http {{ access_log off; keepalive_requests 100000000;\n"
                f"  open_file_cache max=100; output_buffers 2 256k;\n"
                f"  server {{ listen 127.0.0.1:{port}; root {root};\n"
                f"    location / {{ mp4; }} }} }}\n")
    return [BIN, "-p", p + "/"]


def lighttpd_cmd(d, root, port):
    conf = f"{d}/lighttpd{port}.conf"
    with open(conf, "w") as f:
        f.write(f'server.document-root = "{root}"\n'
                f'server.port = {port}\nserver.bind = "127.0.0.1"\n'
                f'server.max-keep-alive-requests = 100000000\n'
                f'server.errorlog = "{d}/lighttpd{port}.err"\n')
    return ["lighttpd", "-D", "-f", conf]


def wrk(port, path, seconds, cpus):
    out = subprocess.run(["taskset", "-c", cpus, "wrk", "-t1", "-c4",
                          f"-d{seconds}s", f"http://127.0.0.1:{port}{path}"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         timeout=seconds + 60).stdout.decode("latin-1")
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    xfer = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", out)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    unit = {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}
    mbs = float(xfer.group(1)) * unit.get(xfer.group(2), 1) / (1 << 20) \
        if xfer else 0.0
    if bad:
        return 0.0, 0.0
    return (float(rate.group(1)) if rate else 0.0), mbs


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()
    if not args.no_build:
        build()
    n = os.cpu_count() or 8
    client_cpus = f"{min(8, n - 2)}-{n - 1}"
    d = tempfile.mkdtemp(prefix="velno-mp4-bench-")
    os.chmod(d, 0o755)
    root = os.path.join(d, "html")
    os.makedirs(root)
    os.chmod(root, 0o755)
    make_file(root)
    rows = []
    try:
        for name, cmd_of, prog, paths in [
                ("velno", velno_cmd, BIN,
                 ["/v.mp4", "/v.mp4?start=300&end=301", "/v.mp4?start=300"]),
                ("lighttpd", lighttpd_cmd, "lighttpd", ["/v.mp4"])]:
            if shutil.which(prog) is None and not os.path.exists(prog):
                continue
            port = free_port()
            srv = Running(cmd_of(d, root, port), "0")
            try:
                import socket

                def up():
                    try:
                        socket.create_connection(("127.0.0.1", port),
                                                 timeout=1).close()
                        return True
                    except OSError:
                        return False
                if not wait_until(up, 20):
                    continue
                for path in paths:
                    rows.append((name, path) + wrk(port, path, args.seconds,
                                                   client_cpus))
            finally:
                srv.stop()
    finally:
        shutil.rmtree(d, ignore_errors=True)
    print(f"{'server':9} {'request':28} {'req/s':>9} {'MiB/s':>9}")
    for name, path, rate, mbs in rows:
        print(f"{name:9} {path:28} {rate:9.1f} {mbs:9.1f}")


if __name__ == "__main__":
    main()
