"""Name servers for the resolver tests: dnsmasq started per test on its
own loopback port with its own options, and a small DNS server in a
thread (UDP and TCP on one port) whose answers a test writes itself, for
what dnsmasq never sends."""
import os
import socket
import struct
import subprocess
import threading
import time

from server import free_port, wait_for


def labels(name):
    out = b""
    for part in name.split("."):
        if part:
            out += bytes([len(part)]) + part.encode()
    return out + b"\0"


def parse_query(msg):
    """(ident, qname bytes, name text, qtype)."""
    ident = struct.unpack(">H", msg[:2])[0]
    i = 12
    parts = []
    while msg[i]:
        parts.append(msg[i + 1:i + 1 + msg[i]].decode())
        i += 1 + msg[i]
    qname = msg[12:i + 1]
    qtype = struct.unpack(">H", msg[i + 1:i + 3])[0]
    return ident, qname, ".".join(parts), qtype


def response(ident, qname, qtype, rrs, flags=0x8180):
    """rrs: (type, data, ttl) with the owner a pointer to the question."""
    out = struct.pack(">HHHHHH", ident, flags, 1, len(rrs), 0, 0)
    out += qname + struct.pack(">HH", qtype, 1)
    for rtype, data, ttl in rrs:
        out += struct.pack(">HHHIH", 0xc00c, rtype, 1, ttl, len(data)) + data
    return out


def a(addr, ttl=300):
    return (1, socket.inet_pton(socket.AF_INET, addr), ttl)


def aaaa(addr, ttl=300):
    return (28, socket.inet_pton(socket.AF_INET6, addr), ttl)


class Dnsmasq:
    """dnsmasq on 127.0.0.1:port answering for .test only, with its
    queries logged to a file of its own."""

    def __init__(self, tmp, args=(), hosts=()):
        self.port = free_port()
        self.dir = tmp
        self.hosts = tmp / "dnsmasq.hosts"
        self.hosts.write_text("".join(f"{a} {n}\n" for a, n in hosts))
        self.log = tmp / "dnsmasq.log"
        cmd = ["dnsmasq", "--no-daemon", "--bind-interfaces",
               "--listen-address=127.0.0.1", f"--port={self.port}",
               "--no-resolv", "--no-hosts", f"--addn-hosts={self.hosts}",
               "--local=/test/", "--log-queries",
               f"--log-facility={self.log}", "--pid-file=", *args]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        wait_for(self._answers, what="dnsmasq")

    def _answers(self):
        if self.proc.poll() is not None:
            raise AssertionError("dnsmasq ended: "
                                 + self.proc.stderr.read().decode())
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            q = struct.pack(">HHHHHH", 7, 0x0100, 1, 0, 0, 0) \
                + labels("probe.test") + struct.pack(">HH", 1, 1)
            try:
                s.sendto(q, ("127.0.0.1", self.port))
                s.recv(512)
                return True
            except OSError:
                return False

    def queries(self, text):
        """How many logged queries hold text, e.g. "query[A] www.test"."""
        try:
            return self.log.read_text().count(text)
        except OSError:
            return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.proc.stderr.close()


class FakeDns:
    """A DNS server on one loopback port, UDP and TCP, whose answers come
    from handler(query bytes, over_tcp) -> list of messages (UDP) or of
    byte strings written as they are (TCP, framing included).  Every
    query is kept in self.seen."""

    def __init__(self, handler, port=None):
        self.port = port or free_port()
        self.handler = handler
        self.seen = []
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", self.port))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind(("127.0.0.1", self.port))
        self.tcp.listen(8)
        self.done = False
        for target in (self._serve_udp, self._serve_tcp):
            threading.Thread(target=target, daemon=True).start()

    def _serve_udp(self):
        self.udp.settimeout(0.1)
        while not self.done:
            try:
                msg, peer = self.udp.recvfrom(4096)
            except OSError:
                continue
            self.seen.append((time.monotonic(), msg, False))
            for out in self.handler(msg, False):
                self.udp.sendto(out, peer)

    def _serve_tcp(self):
        self.tcp.settimeout(0.1)
        while not self.done:
            try:
                conn, _ = self.tcp.accept()
            except OSError:
                continue
            threading.Thread(target=self._serve_conn, args=(conn,),
                             daemon=True).start()

    def _serve_conn(self, conn):
        buf = b""
        conn.settimeout(0.1)
        with conn:
            while not self.done:
                try:
                    chunk = conn.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not chunk:
                    return
                buf += chunk
                while len(buf) >= 2:
                    n = struct.unpack(">H", buf[:2])[0]
                    if len(buf) < 2 + n:
                        break
                    msg, buf = buf[2:2 + n], buf[2 + n:]
                    self.seen.append((time.monotonic(), msg, True))
                    for out in self.handler(msg, True):
                        if out == b"":
                            time.sleep(0.2)
                        else:
                            conn.sendall(out)

    def stop(self):
        self.done = True
        self.udp.close()
        self.tcp.close()


def framed(msg):
    return struct.pack(">H", len(msg)) + msg
