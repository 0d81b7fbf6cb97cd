"""FastCGI application servers for the tests: php-fpm with a pool on a
free loopback port, php-cgi under spawn-fcgi, fcgiwrap for CGI scripts,
and a small Python peer that answers with bytes of the test's choosing
(the faults real servers do not make)."""
import os
import signal
import socket
import struct
import subprocess
import threading
import time

from server import free_port, wait_for


def _listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class Process:
    """A peer process on port, killed with its children when closed."""

    def __init__(self, argv, port, cwd=None, env=None):
        self.port = port
        self.addr = f"127.0.0.1:{port}"
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env,
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        wait_for(lambda: _listening(port) or self.proc.poll() is not None,
                 what=f"{argv[0]} listening")
        assert self.proc.poll() is None, f"{argv[0]} exited"

    def close(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except OSError:
            pass
        self.proc.wait(timeout=10)


def php_fpm(workdir, children=2):
    """php-fpm in the foreground with a static pool on a free port."""
    port = free_port()
    conf = os.path.join(workdir, "fpm.conf")
    with open(conf, "w") as f:
        f.write("[global]\n"
                f"error_log = {workdir}/fpm.log\n"
                f"pid = {workdir}/fpm.pid\n"
                "daemonize = no\n"
                "[pool]\n"
                f"listen = 127.0.0.1:{port}\n"
                "pm = static\n"
                f"pm.max_children = {children}\n")
    return Process(["php-fpm8.2", "-F", "-R", "-y", conf], port)


def php_cgi():
    """php-cgi as a FastCGI server under spawn-fcgi (not forking)."""
    port = free_port()
    return Process(["spawn-fcgi", "-n", "-a", "127.0.0.1", "-p", str(port),
                    "--", "/usr/bin/php-cgi8.2"], port,
                   env=dict(os.environ, PHP_FCGI_CHILDREN="1"))


def fcgiwrap():
    """fcgiwrap running the CGI script named by SCRIPT_FILENAME."""
    port = free_port()
    return Process(["fcgiwrap", "-f", "-s", f"tcp:127.0.0.1:{port}"], port)


def record(rtype, content=b"", padding=None, version=1, request_id=1):
    """One FastCGI record, padded to 8 unless padding is given."""
    if padding is None:
        padding = -len(content) % 8
    return (struct.pack(">BBHHBB", version, rtype, request_id, len(content),
                        padding, 0) + content + b"\0" * padding)


def stdout(data):
    return record(6, data)


def stderr(data):
    return record(7, data)


END = record(3, b"\0" * 8)


def read_records(c):
    """The records of one request up to the empty STDIN record:
    (BEGIN_REQUEST flags, dict of parameters, STDIN bytes)."""
    data = b""
    params = b""
    body = b""
    flags = None

    def need(n):
        nonlocal data
        while len(data) < n:
            chunk = c.recv(65536)
            if not chunk:
                raise EOFError
            data += chunk

    while True:
        need(8)
        _, rtype, _, length, padding, _ = struct.unpack(">BBHHBB", data[:8])
        need(8 + length + padding)
        content = data[8:8 + length]
        data = data[8 + length + padding:]
        if rtype == 1:
            flags = content[2]
        elif rtype == 4:
            params += content
        elif rtype == 5:
            if not content:
                break
            body += content
    out = {}
    at = 0

    def length_at():
        nonlocal at
        if params[at] & 0x80:
            n = struct.unpack(">I", params[at:at + 4])[0] & 0x7fffffff
            at += 4
        else:
            n = params[at]
            at += 1
        return n
    while at < len(params):
        n = length_at()
        v = length_at()
        out[params[at:at + n].decode()] = params[at + n:at + n + v]
        at += n + v
    return flags, out, body


class Hostile:
    """A loopback FastCGI peer: reads a request, then sends answer (bytes,
    or a list of byte strings sent apart) and either closes or, with
    hold, keeps the connection open for that many seconds."""

    def __init__(self, answer, hold=0):
        self.answer = answer
        self.hold = hold
        self.requests = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.addr = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self._serve, args=(c,),
                             daemon=True).start()

    def _serve(self, c):
        try:
            c.settimeout(20)
            self.requests.append(read_records(c))
            parts = self.answer if isinstance(self.answer, list) \
                else [self.answer]
            for part in parts:
                c.sendall(part)
                time.sleep(0.02)
            end = time.monotonic() + self.hold
            while time.monotonic() < end:
                time.sleep(0.05)
        except (OSError, EOFError):
            pass
        finally:
            c.close()

    def close(self):
        self.sock.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass
