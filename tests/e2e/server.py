"""A running velno for end-to-end tests: started in the background from a
generated configuration, watched through its pid file, its log and /proc,
and always killed, workers included, when the test ends."""
import collections
import os
import random
import re
import signal
import socket
import subprocess
import time

from conftest import VELNO_BIN, run_velno
from procfs import alive, children  # noqa: F401 (used by the tests)

# Every wait below is bounded by this unless a test says otherwise.
WAIT = 20.0

# The event methods a test marked each_method runs under (conftest.py).
EVENT_METHODS = ("select", "poll", "iocp")

# The method every configuration a Server writes is given when its
# events block names none: set per test by the event_method fixture,
# or for a whole run by VELNO_TEST_METHOD; None leaves the default.
EVENT_METHOD = os.environ.get("VELNO_TEST_METHOD") or None


def with_method(text, method=None):
    """text with "use METHOD;" put into its events block, unless it has
    no events block or names a method itself."""
    method = method or EVENT_METHOD
    if not method or re.search(r"\buse\s+\w+\s*;", text):
        return text
    return re.sub(r"\bevents\s*\{", f"events {{ use {method};", text,
                  count=1)


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = f.read().split()
        return int(low), int(high)
    except (OSError, ValueError):
        return 32768, 60999


# the ports handed out lately by this process, never handed out again
# while they may still be waiting for their server
_given = collections.deque(maxlen=256)


def _worker_slice(bottom, top):
    """The part of [bottom, top] that this pytest-xdist worker draws from:
    a port found free is bound only later, by the server under test, and
    two workers drawing the same port in that time would each reach the
    other's server."""
    name = os.environ.get("PYTEST_XDIST_WORKER", "")
    count = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1") or 1)
    if not name.startswith("gw") or count <= 1:
        return bottom, top
    index = int(name[2:]) % count
    size = (top - bottom + 1) // count
    return bottom + index * size, bottom + (index + 1) * size - 1


def free_port():
    """A loopback port nobody uses right now, taken below the ephemeral
    range: the tests' own client connections take ports from that range,
    and one of them could hold a port a reload is about to bind."""
    low, _ = _ephemeral_range()
    top = low - 1 if low > 11000 else 65535
    bottom = 10000 if low > 11000 else 61000
    bottom, top = _worker_slice(bottom, top)
    for _ in range(200):
        port = random.randint(bottom, top)
        # a test often takes several ports before anything binds them
        if port in _given:
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            _given.append(port)
            return port
    raise AssertionError("no free port")


def wait_for(cond, timeout=WAIT, step=0.05, what="condition"):
    """Polls cond until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


def connect(port, timeout=5.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.settimeout(timeout)
    return s


def read_all(s):
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            return data
        data += chunk


def request(port, send=b"", timeout=5.0):
    """One connection: sends send, then reads until the server closes."""
    with connect(port, timeout) as s:
        if send:
            s.sendall(send)
        return read_all(s)


def answer(line):
    """The fields of a test-handler answer: mode, text, pid, conn, line."""
    words = line.rstrip(b"\r\n").split(b" ", 4)
    out = {"mode": words[0], "text": words[1],
           "pid": int(words[2].split(b"=")[1]),
           "conn": int(words[3].split(b"=")[1])}
    if len(words) > 4:
        out["line"] = words[4].split(b"=", 1)[1]
    return out


class Server:
    """velno started with -p prefix on a generated configuration."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.proc = None
        self.env = None
        self.preexec = None
        self.pids_seen = set()

    @property
    def conf(self):
        return self.prefix / "conf" / "velno.conf"

    @property
    def log(self):
        return self.prefix / "logs" / "error.log"

    @property
    def pidfile(self):
        return self.prefix / "logs" / "velno.pid"

    def write_conf(self, text):
        self.conf.write_text(with_method(text))

    def start(self, conf=None, env=None, preexec=None, ready_port=None,
              expect_children=None):
        if conf is not None:
            self.write_conf(conf)
        full_env = dict(os.environ)
        full_env.pop("VELNO", None)
        full_env.pop("vln_unique", None)
        if env:
            full_env.update(env)
        # a file, not a pipe: nobody reads a pipe while the server runs
        self.stderr = open(self.prefix / "stderr.txt", "wb")
        self.proc = subprocess.Popen(
            [VELNO_BIN, "-p", str(self.prefix)], env=full_env,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=self.stderr, preexec_fn=preexec)
        self.pids_seen.add(self.proc.pid)
        wait_for(lambda: self.read_pid() == self.proc.pid
                 or self.proc.poll() is not None, what="the pid file")
        if self.proc.poll() is not None:
            raise AssertionError("velno ended at start: "
                                 + self.stderr_text().decode())
        if expect_children:
            wait_for(lambda: len(self.workers()) == expect_children,
                     what=f"{expect_children} workers")
            # a worker starts its three threads once the master has its
            # ready signal; before that it may still be reading the
            # configuration, which a test may be about to change
            self.wait_log(b"create thread", count=3 * expect_children)
        if ready_port:
            wait_for(lambda: self.serves(ready_port), what="a first answer")
        return self

    def read_pid(self):
        try:
            text = self.pidfile.read_bytes()
        except OSError:
            return None
        try:
            return int(text.strip())
        except ValueError:
            return None

    def workers(self):
        pids = children(self.proc.pid)
        self.pids_seen.update(pids)
        return pids

    def serves(self, port):
        try:
            return request(port, timeout=2.0).startswith(b"fixed ")
        except OSError:
            return False

    def signal(self, sig):
        return run_velno("-p", str(self.prefix), "-s", sig)

    def log_text(self):
        try:
            return self.log.read_bytes()
        except OSError:
            return b""

    def wait_log(self, text, count=1, timeout=WAIT, log=None):
        path = log or self.log

        def found():
            try:
                return path.read_bytes().count(text) >= count
            except OSError:
                return False
        return wait_for(found, timeout, what=repr(text))

    def wait_exit(self, timeout=WAIT):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("velno did not exit")

    def kill(self):
        """Ends the master and everything it started, whatever state it is
        in."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.workers()
        for pid in sorted(self.pids_seen, reverse=True):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
        self.stderr.close()

    def stderr_text(self):
        return (self.prefix / "stderr.txt").read_bytes()


def base_conf(port, mode="fixed", text="velno", workers=1, extra="",
              events=""):
    return (f"error_log logs/error.log info;\n"
            f"worker_processes {workers};\n"
            f"{extra}\n"
            f"events {{ {events} }}\n"
            f"test_listen 127.0.0.1:{port} {mode} {text};\n")


def busy_connection(port):
    """A connection to a "hold" listener that has sent part of a line: work
    in flight until the line is ended."""
    s = connect(port, timeout=15)
    s.sendall(b"abc")
    return s


def with_held_listener(port, held, workers, extra=""):
    """base_conf on port plus a "hold" listener on held."""
    return base_conf(port, workers=workers,
                     extra=f"{extra}\ntest_listen 127.0.0.1:{held} hold;")
