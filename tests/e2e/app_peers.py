"""Application-server peers of the uwsgi, SCGI, memcached and tunnel
tests: a real memcached and a real uwsgi (python3 plugin) started on
free loopback ports, a small Python SCGI server, and a raw peer that
reads a request and answers bytes of a script, for the faults real
servers do not make."""
import json
import os
import signal
import socket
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
    """A peer process listening on port; stopped by its pid."""

    def __init__(self, cmd, port, cwd=None, stop=signal.SIGTERM):
        self.port = port
        self.addr = f"127.0.0.1:{port}"
        self.stop_signal = stop
        self.proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        try:
            wait_for(lambda: self.proc.poll() is not None
                     or _listening(port), what=f"{cmd[0]} on {port}")
        except AssertionError:
            self.close()
            raise
        assert self.proc.poll() is None, f"{cmd} exited"

    def close(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, self.stop_signal)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)


def memcached():
    port = free_port()
    return Process(["memcached", "-l", "127.0.0.1", "-p", str(port),
                    "-U", "0", "-u", "root"], port)


# The WSGI application of the uwsgi peer: /echo returns the body, /env
# the CGI environment as JSON, /status/N answers N, /big N bytes.
APP = r'''
import json

def application(env, start_response):
    n = int(env.get("CONTENT_LENGTH") or 0)
    body = env["wsgi.input"].read(n) if n else b""
    path = env.get("PATH_INFO", "")
    if path == "/echo":
        start_response("200 OK", [("Content-Type", "application/x-echo")])
        return [body]
    if path.startswith("/status/"):
        start_response(path[8:] + " Set", [("Content-Type", "text/plain"),
                                          ("X-App", "status")])
        return [b"status body"]
    if path.startswith("/big/"):
        start_response("200 OK", [("Content-Type", "text/plain")])
        return [b"b" * int(path[5:])]
    out = {k: v for k, v in env.items() if isinstance(v, str)}
    out["body_len"] = len(body)
    start_response("200 OK", [("Content-Type", "application/json"),
                              ("X-App", "env")])
    return [json.dumps(out).encode()]
'''


def uwsgi(tmp, mode="socket", cert=None):
    """uwsgi on a free port: mode socket, ssl-socket (cert: (crt, key)) or
    scgi-socket."""
    port = free_port()
    app = os.path.join(tmp, "app.py")
    with open(app, "w") as f:
        f.write(APP)
    where = f"127.0.0.1:{port}"
    if mode == "ssl-socket":
        where += f",{cert[0]},{cert[1]}"
    cmd = ["uwsgi", "--plugin", "python3", f"--{mode}", where,
           "--wsgi-file", app, "--master", "--processes", "1",
           "--die-on-term", "--disable-logging",
           "--buffer-size", "65535"]
    # SIGINT ends uwsgi at once; SIGTERM means a graceful reload to it
    return Process(cmd, port, cwd=tmp, stop=signal.SIGINT)


def env_of(resp_body):
    return json.loads(resp_body)


class Raw:
    """A loopback server that reads until until(data) holds (or the
    peer closes), records what it read, then runs script(conn, data)."""

    def __init__(self, script, until):
        self.script = script
        self.until = until
        self.seen = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.addr = f"127.0.0.1:{self.port}"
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
            data = b""
            while not self.until(data):
                chunk = c.recv(65536)
                if not chunk:
                    break
                data += chunk
            self.seen.append(data)
            self.script(c, data)
        except OSError:
            pass
        finally:
            try:
                c.close()
            except OSError:
                pass

    def close(self):
        self.sock.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass


def send(data, hold=0.0):
    """A script sending data, then holding the connection hold seconds."""
    def script(c, _):
        if data:
            c.sendall(data)
        if hold:
            time.sleep(hold)
    return script


def line_read(data):
    return b"\n" in data


def scgi_read(data):
    """Whether data holds a whole SCGI request (netstring and body)."""
    head, colon, rest = data.partition(b":")
    if not colon or not head.isdigit() or len(rest) < int(head) + 1:
        return False
    block = rest[:int(head)].split(b"\0")
    length = int(block[1]) if block[0] == b"CONTENT_LENGTH" else 0
    return len(rest) >= int(head) + 1 + length


def uwsgi_read(data):
    """Whether data holds a whole uwsgi packet and the body it names."""
    if len(data) < 4:
        return False
    size = data[1] | data[2] << 8
    if len(data) < 4 + size:
        return False
    length = int(uwsgi_vars(data).get("CONTENT_LENGTH") or 0)
    return len(data) >= 4 + size + length


def uwsgi_vars(data):
    """The variables of a uwsgi packet, as a dict of str (raw bytes after
    them, the uwsgi_string, end the walk)."""
    size = data[1] | data[2] << 8
    at, end, out = 4, 4 + size, {}
    while at + 4 <= end:
        kl = data[at] | data[at + 1] << 8
        if at + 2 + kl + 2 > end:
            break
        k = data[at + 2:at + 2 + kl]
        at += 2 + kl
        vl = data[at] | data[at + 1] << 8
        if at + 2 + vl > end:
            break
        out[k.decode("latin-1")] = data[at + 2:at + 2 + vl].decode("latin-1")
        at += 2 + vl
    return out


def scgi_env(data):
    """The header block of an SCGI request as a dict, and the body."""
    head, _, rest = data.partition(b":")
    n = int(head)
    assert rest[n:n + 1] == b",", rest[:n + 1]
    items = rest[:n].split(b"\0")[:-1]
    env = {items[i].decode("latin-1"): items[i + 1].decode("latin-1")
           for i in range(0, len(items), 2)}
    return env, rest[n + 1:]


def scgi_app(c, data):
    """A small SCGI application: the environment and the body's length as
    JSON, or the body itself for /echo."""
    env, body = scgi_env(data)
    if env.get("PATH_INFO") == "/echo":
        c.sendall(b"Status: 200 OK\r\nContent-Type: application/x-echo\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body)
        return
    env["body_len"] = str(len(body))
    out = json.dumps(env).encode()
    c.sendall(b"Status: 201 Made\r\nContent-Type: application/json\r\n"
              b"\r\n" + out)
