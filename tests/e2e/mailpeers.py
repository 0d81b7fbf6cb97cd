"""Peers of the mail proxy tests: the HTTP authentication service (a
small Python server that keeps each request's raw bytes and answers
scripted header blocks), Debian's dovecot as the POP3 and IMAP backend,
aiosmtpd as the SMTP backend, and a scripted raw backend for faults a
real server does not make."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from server import Server, free_port, wait_for


def terminate(proc):
    """Ends proc with SIGTERM, or SIGKILL when it lingers."""
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class AuthServer:
    """Answers each request with answer(headers) (bytes of the whole
    response; None closes without a word) and keeps the raw requests."""

    def __init__(self, answer):
        self.answer = answer
        self.requests = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.done = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        self.sock.settimeout(0.1)
        while not self.done:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self._one, args=(conn,),
                             daemon=True).start()

    def _one(self, conn):
        with conn:
            conn.settimeout(10)
            raw = b""
            try:
                while b"\r\n\r\n" not in raw:
                    got = conn.recv(4096)
                    if not got:
                        return
                    raw += got
            except OSError:
                return
            self.requests.append(raw)
            headers = {}
            for line in raw.split(b"\r\n")[1:]:
                if b": " in line:
                    k, v = line.split(b": ", 1)
                    headers[k.decode()] = v
            out = self.answer(headers)
            if out is None:
                return
            try:
                if callable(out):
                    out(conn)
                else:
                    conn.sendall(out)
                    time.sleep(0.05)
            except OSError:
                pass

    def headers(self, i=-1):
        raw = self.requests[i]
        lines = raw.split(b"\r\n")
        return lines[0], [tuple(x.split(b": ", 1)) for x in lines[1:] if x]

    def stop(self):
        self.done = True
        self.sock.close()


def backend_answer(port, host=b"127.0.0.1", extra=b""):
    """An answer naming a backend."""
    return (b"HTTP/1.0 200 OK\r\nAuth-Status: OK\r\nAuth-Server: " + host
            + b"\r\nAuth-Port: " + str(port).encode() + b"\r\n" + extra
            + b"\r\n")


class Dovecot:
    """dovecot -F in a temporary directory: IMAP and POP3 on free ports,
    the user alice with the password "wonder land"."""

    def __init__(self, base):
        self.base = base
        self.imap = free_port()
        self.pop3 = free_port()
        os.makedirs(base / "state", exist_ok=True)
        # the mail lives where the dovecot user can reach it: pytest's
        # own directories are closed to other users
        self.maildir = tempfile.mkdtemp(prefix="velno-dovecot-")
        os.chmod(self.maildir, 0o755)
        shutil.chown(self.maildir, "dovecot", "dovecot")
        (base / "passwd").write_text("alice:{PLAIN}wonder land\n")
        conf = f"""
base_dir = {base}/run
state_dir = {base}/state
log_path = {base}/dovecot.log
protocols = imap pop3
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {base}/passwd
}}
userdb {{
  driver = static
  args = uid=dovecot gid=dovecot home={self.maildir}/%u
}}
mail_location = maildir:{self.maildir}/%u/Maildir
first_valid_uid = 1
first_valid_gid = 1
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {self.imap}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {self.pop3}
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}
service auth {{
  user = root
}}
service anvil {{
  chroot =
}}
service imap-login {{
  chroot =
}}
service pop3-login {{
  chroot =
}}
"""
        (base / "dovecot.conf").write_text(conf)
        self.proc = subprocess.Popen(
            ["dovecot", "-F", "-c", str(base / "dovecot.conf")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def up(port):
            try:
                with socket.create_connection(("127.0.0.1", port), 1) as s:
                    s.settimeout(2)
                    return s.recv(100).startswith((b"* OK", b"+OK"))
            except OSError:
                return False
        wait_for(lambda: up(self.imap) and up(self.pop3), what="dovecot")

    def stop(self):
        terminate(self.proc)
        shutil.rmtree(self.maildir, ignore_errors=True)


def dovecot_usable():
    """None when dovecot can run here, else why not."""
    if os.geteuid() != 0:
        return "dovecot needs root to switch to its own users"
    if shutil.which("dovecot") is None:
        return "dovecot is not installed (scripts/deps.sh)"
    return None


class RawBackend:
    """A scripted backend: script(conn) runs for each connection; the
    lines each connection sent are kept."""

    def __init__(self, script):
        self.script = script
        self.got = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.done = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        self.sock.settimeout(0.1)
        while not self.done:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self._one, args=(conn,),
                             daemon=True).start()

    def _one(self, conn):
        with conn:
            conn.settimeout(10)
            try:
                self.script(conn, self)
            except OSError:
                pass

    def line(self, conn):
        data = b""
        while not data.endswith(b"\n"):
            got = conn.recv(1)
            if not got:
                break
            data += got
        self.got.append(data)
        return data

    def stop(self):
        self.done = True
        self.sock.close()


def mail_conf(auth_port, servers, extra=""):
    """A configuration with one mail block."""
    return ("error_log logs/error.log debug;\n"
            "worker_processes 1;\n"
            "events { }\n"
            "mail {\n"
            "    server_name mx.test;\n"
            f"    auth_http 127.0.0.1:{auth_port}/auth;\n"
            f"{extra}"
            f"{servers}"
            "}\n")


def start_mail(prefix, auth_port, servers, extra="", ports=()):
    srv = Server(prefix)
    srv.start(mail_conf(auth_port, servers, extra))

    def accepts(port):
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return True
        except OSError:
            return False
    for p in ports:
        wait_for(lambda: accepts(p), what=f"the mail listener {p}")
    return srv


class Client:
    """A raw client that reads replies line by line."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout)
        self.sock.settimeout(timeout)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def line(self):
        while b"\n" not in self.buf:
            got = self.sock.recv(4096)
            if not got:
                out, self.buf = self.buf, b""
                return out
            self.buf += got
        out, self.buf = self.buf.split(b"\n", 1)
        return out + b"\n"

    def until(self, end):
        """Bytes up to and including the line that is end."""
        out = b""
        while True:
            ln = self.line()
            out += ln
            if ln == end or not ln:
                return out

    def rest(self):
        out = self.buf
        self.buf = b""
        while True:
            try:
                got = self.sock.recv(4096)
            except OSError:
                return out
            if not got:
                return out
            out += got

    def close(self):
        self.sock.close()


class HeldConnects:
    """strace attached to every thread of a running worker, holding each
    connect() it makes for delay seconds after the call itself: whatever
    the peer sends at once is waiting in the socket before the worker
    learns that the connection is up.  A context manager."""

    def __init__(self, pid, delay=0.5):
        self.pid = pid
        self.delay = delay
        self.proc = None

    def __enter__(self):
        tids = os.listdir(f"/proc/{self.pid}/task")
        args = ["strace", "-o", "/dev/null", "-e", "trace=connect",
                "-e", f"inject=connect:delay_exit={int(self.delay * 1e6)}"]
        for tid in tids:
            args += ["-p", tid]
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=self.log)

        def attached():
            self.log.seek(0)
            return (self.log.read().count(b" attached") >= len(tids)
                    or self.proc.poll() is not None)
        wait_for(attached, what="strace attached to the worker")
        assert self.proc.poll() is None, self.log.read()
        return self

    def __exit__(self, *exc):
        terminate(self.proc)
        self.log.close()
        return False
