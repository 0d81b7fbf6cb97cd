"""What every benchmark does the same way with the servers it runs: the
configurations of the peers (lighttpd, h2o) with the settings all runs
share, and the running server itself, pinned to CPUs, waited for and
stopped with everything it started.  Each bench script adds only the
lines of its own case."""
import os
import re
import shutil
import signal
import socket
import subprocess
import time


def have(program):
    """Whether program can be run (a name on PATH or a path)."""
    return shutil.which(program) is not None or os.path.exists(program)


def docroot(d, size=612, name="www"):
    """d/name holding index.html of size bytes; its path."""
    root = os.path.join(d, name)
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "index.html"), "wb") as f:
        f.write(b"x" * size)
    return root


def lighttpd_cmd(d, port, root, extra="", workers=1):
    """Writes a lighttpd configuration that serves root on
    127.0.0.1:port, its error log beside it in d, with extra (lines of
    lighttpd's syntax) after the common part; the command that runs it
    in the foreground."""
    conf = os.path.join(d, f"lighttpd-{port}.conf")
    with open(conf, "w") as f:
        f.write(f'server.document-root = "{root}"\n'
                f'server.bind = "127.0.0.1"\nserver.port = {port}\n'
                f'server.errorlog = "{d}/lighttpd-{port}.err"\n'
                'index-file.names = ("index.html")\n')
        if workers > 1:
            f.write(f"server.max-worker = {workers}\n")
        f.write(extra)
    return ["lighttpd", "-D", "-f", conf]


def h2o_cmd(d, port, root, threads=1, listen="", extra=""):
    """Writes an h2o configuration that serves root on 127.0.0.1:port
    with threads threads; listen holds lines of the listen block (TLS),
    extra top-level lines, both in h2o's YAML; the command."""
    conf = os.path.join(d, f"h2o-{port}.conf")
    with open(conf, "w") as f:
        f.write(f"num-threads: {threads}\n{extra}"
                f"listen:\n  port: {port}\n  host: 127.0.0.1\n")
        for line in listen.splitlines():
            f.write(f"  {line}\n")
        f.write(f"hosts:\n  default:\n    paths:\n      /:\n"
                f"        file.dir: {root}\n")
    return ["h2o", "-c", conf]


def http_answers(port, path="/"):
    """Whether an HTTP/1.0 GET of path on 127.0.0.1:port gets a status
    line."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
            return s.recv(16).startswith(b"HTTP/1.")
    except OSError:
        return False


def wait_until(cond, seconds, step=0.05):
    """Polls cond for at most seconds; whether it came true."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(step)
    return False


class Server:
    """A server started from cmd in a session of its own (lighttpd's
    master signals its group), pinned to cpus when given, with the
    variables of a velno master's children removed from its
    environment."""

    def __init__(self, cmd, cpus=None, cwd=None, preexec_fn=None):
        env = dict(os.environ)
        env.pop("VELNO", None)
        env.pop("vln_unique", None)
        if cpus is not None:
            cmd = ["taskset", "-c", cpus, *cmd]
        self.proc = subprocess.Popen(cmd, env=env, cwd=cwd,
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL,
                                     preexec_fn=preexec_fn,
                                     start_new_session=True)

    def wait(self, cond, seconds=10):
        """Whether cond came true while the server still runs."""
        return wait_until(lambda: self.proc.poll() is None and cond(),
                          seconds) and self.proc.poll() is None

    def pids(self):
        """The server's process and its children (workers)."""
        out = [self.proc.pid]
        for pid in list(out):
            try:
                with open(f"/proc/{pid}/task/{pid}/children") as f:
                    out += [int(x) for x in f.read().split()]
            except OSError:
                pass
        return out

    def rss_kib(self):
        total = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/status") as f:
                    m = re.search(r"VmRSS:\s+(\d+) kB", f.read())
                    total += int(m.group(1)) if m else 0
            except OSError:
                pass
        return total

    def stop(self):
        """Ends the server and every process of its session."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.proc.pid, sig)
            except OSError:
                pass
            try:
                self.proc.wait(10)
                break
            except subprocess.TimeoutExpired:
                continue
        # workers that outlived their master
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
