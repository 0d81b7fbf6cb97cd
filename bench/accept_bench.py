#!/usr/bin/python3
"""Connections accepted and answered per second through the test handler
over loopback, for the select, poll and iocp methods with 1 and 4 workers, and
how long a reload and a quit take under that load.

Builds an optimised server with the test handler into build-bench/ (never
the sanitizer build), then for each case starts it on a free port, lets
client processes open, read and close connections for a fixed time, and
prints one table.  The same load then runs again while the server is
reloaded (seconds until every old worker is gone) and then told to quit
(seconds until the master is gone).  Loopback only; every run is bounded
in time."""
import argparse
import multiprocessing
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from procfs import children  # noqa: E402
BUILD = os.path.join(ROOT, "build-bench")
BIN = os.path.join(BUILD, "velno")


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DVLN_SANITIZE=OFF",
                    "-DVLN_TEST_HANDLER=ON", "-DVLN_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "velno"],
                   check=True, stdout=subprocess.DEVNULL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def client(port, seconds, out):
    """Sequential connections until the time is up: how many were
    answered, and how many failed."""
    done = failed = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port),
                                          timeout=5) as s:
                data = b""
                while True:
                    chunk = s.recv(256)
                    if not chunk:
                        break
                    data += chunk
            if data.startswith(b"fixed "):
                done += 1
            else:
                failed += 1
        except OSError:
            failed += 1
    out.put((done, failed))


def wait_until(cond, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return False


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            return s.recv(64).startswith(b"fixed ")
    except OSError:
        return False


def start_clients(port, clients, seconds):
    out = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=client, args=(port, seconds, out))
             for _ in range(clients)]
    for p in procs:
        p.start()
    return out, procs


def finish_clients(out, procs, seconds):
    results = [out.get(timeout=seconds + 60) for _ in procs]
    for p in procs:
        p.join(10)
    return results


def signal(prefix, sig):
    subprocess.run([BIN, "-p", prefix, "-s", sig], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=30, check=True)


def reload_and_quit(server, prefix, port, clients, seconds):
    """Under load: seconds from -s reload until no old worker is left, and
    from -s quit until the master is gone (None when past the limit)."""
    out, procs = start_clients(port, clients, seconds)
    time.sleep(min(1.0, seconds / 4))

    old = set(children(server.pid))
    t0 = time.monotonic()
    signal(prefix, "reload")
    gone = wait_until(lambda: not (set(children(server.pid)) & old), 60)
    reload_s = time.monotonic() - t0 if gone else None

    time.sleep(min(1.0, seconds / 4))
    t0 = time.monotonic()
    signal(prefix, "quit")
    try:
        server.wait(60)
        quit_s = time.monotonic() - t0
    except subprocess.TimeoutExpired:
        quit_s = None

    finish_clients(out, procs, seconds)
    return reload_s, quit_s


def run_case(method, workers, clients, seconds):
    prefix = tempfile.mkdtemp(prefix="velno-bench-")
    os.mkdir(os.path.join(prefix, "conf"))
    os.mkdir(os.path.join(prefix, "logs"))
    port = free_port()
    with open(os.path.join(prefix, "conf", "velno.conf"), "w") as f:
        f.write(f"error_log logs/error.log warn;\n"
                f"worker_processes {workers};\n"
                f"events {{ use {method}; worker_connections 4096; }}\n"
                f"test_listen 127.0.0.1:{port} fixed bench;\n")
    env = dict(os.environ)
    env.pop("VELNO", None)
    env.pop("vln_unique", None)
    server = subprocess.Popen([BIN, "-p", prefix], env=env,
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        if not wait_until(lambda: answers(port), 20):
            raise RuntimeError(f"{method}/{workers}: the server did not "
                               f"answer; see {prefix}/logs/error.log")
        start = time.monotonic()
        out, procs = start_clients(port, clients, seconds)
        results = finish_clients(out, procs, seconds)
        elapsed = time.monotonic() - start
        done = sum(r[0] for r in results)
        failed = sum(r[1] for r in results)
        reload_s, quit_s = reload_and_quit(server, prefix, port, clients,
                                           seconds)
        return done / elapsed, done, failed, reload_s, quit_s
    finally:
        subprocess.run([BIN, "-p", prefix, "-s", "stop"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=30)
        try:
            server.wait(15)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(5)
        shutil.rmtree(prefix, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=5.0,
                    help="load time of each case (default 5)")
    ap.add_argument("--clients", type=int,
                    default=max(2, min(8, (os.cpu_count() or 2) // 2)),
                    help="client processes (default: half the CPUs, 2-8)")
    ap.add_argument("--no-build", action="store_true",
                    help="use build-bench/velno as it is")
    args = ap.parse_args()

    if not args.no_build:
        build()

    rows = []
    for method in ("select", "poll", "iocp"):
        for workers in (1, 4):
            rows.append((method, workers)
                        + run_case(method, workers, args.clients,
                                   args.seconds))

    def secs(v):
        return "-" if v is None else f"{v:.2f}"

    print(f"{'method':<8} {'workers':>7} {'conn/s':>10} {'answered':>10} "
          f"{'failed':>7} {'reload s':>9} {'quit s':>7}")
    for method, workers, rate, done, failed, reload_s, quit_s in rows:
        print(f"{method:<8} {workers:>7} {rate:>10.0f} {done:>10} "
              f"{failed:>7} {secs(reload_s):>9} {secs(quit_s):>7}")
    print(f"({args.clients} client processes, {args.seconds:g} s per case, "
          f"{os.cpu_count()} CPUs)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
