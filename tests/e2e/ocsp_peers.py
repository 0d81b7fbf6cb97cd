"""OCSP test peers made at test time: a CA tree with responder URLs in
the certificates, and an HTTP/1.0 front on 127.0.0.1 that answers each
GET with `openssl ocsp` run on that one request and can misbehave."""
import base64
import os
import socket
import subprocess
import threading
import time
import urllib.parse

from tls_pki import sh


def _ext(d, name, text):
    path = os.path.join(d, f"{name}.ext")
    with open(path, "w") as f:
        f.write(text)
    return f"{name}.ext"


def make_ca(d, name):
    sh("req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:P-256", "-nodes", "-keyout", f"{name}.key",
       "-out", f"{name}.crt", "-subj", f"/CN={name}", "-days", "3",
       "-set_serial", "4096",
       "-addext", "basicConstraints=critical,CA:TRUE", cwd=d)


def make_cert(d, name, ca, serial, url=None, is_ca=False, serial_hex=None):
    """A certificate for name signed by ca with the given serial, whose
    OCSP URL is url."""
    sh("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
       "-out", f"{name}.key", cwd=d)
    sh("req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr", "-subj",
       f"/CN={name}", cwd=d)
    text = "basicConstraints=critical,CA:TRUE\n" if is_ca else \
        f"subjectAltName=DNS:{name}\n"
    if url:
        text += f"authorityInfoAccess=OCSP;URI:{url}\n"
    ext = _ext(d, name, text)
    sh("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey",
       f"{ca}.key", "-set_serial", serial_hex or str(serial), "-out",
       f"{name}.crt", "-days", "2", "-extfile", ext, cwd=d)


def serial_of(d, name):
    out = subprocess.run(["openssl", "x509", "-in", f"{name}.crt", "-noout",
                          "-serial"], cwd=d, check=True,
                         capture_output=True, text=True).stdout
    s = out.strip().split("=", 1)[1]
    return s if len(s) % 2 == 0 else "0" + s


def write_index(d, ca, entries):
    """entries: (certificate name, "V" or "R") issued by ca."""
    with open(os.path.join(d, f"{ca}.index"), "w") as f:
        for name, state in entries:
            rev = "200101000000Z" if state == "R" else ""
            f.write(f"{state}\t301231235959Z\t{rev}\t{serial_of(d, name)}"
                    f"\tunknown\t/CN={name}\n")


class Responder:
    """HTTP/1.0 OCSP front: the first path component names the CA whose
    index and key answer.  fault: None, "html", "404", "silent", "reset",
    "bad-status", "bare-cr", "big", "no-type"."""

    def __init__(self, d, port, nmin=None):
        self.d = str(d)
        self.port = port
        self.nmin = nmin
        self.fault = None
        self.count = 0
        self.paths = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.stop = False
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def close(self):
        self.stop = True
        self.thread.join(5)
        self.sock.close()

    def run(self):
        while not self.stop:
            try:
                c, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self.serve, args=(c,),
                             daemon=True).start()

    def answer(self, ca, req):
        n = threading.get_ident()
        reqf = os.path.join(self.d, f"req.{n}")
        respf = os.path.join(self.d, f"resp.{n}")
        with open(reqf, "wb") as f:
            f.write(req)
        args = ["openssl", "ocsp", "-index", f"{ca}.index", "-rsigner",
                f"{ca}.crt", "-rkey", f"{ca}.key", "-CA", f"{ca}.crt",
                "-reqin", reqf, "-respout", respf]
        if self.nmin:
            args += ["-nmin", str(self.nmin)]
        subprocess.run(args, cwd=self.d, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(respf, "rb") as f:
            return f.read()

    def serve(self, c):
        c.settimeout(10)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = c.recv(4096)
                if not chunk:
                    return
                data += chunk
            line = data.split(b"\r\n", 1)[0].decode()
            path = line.split(" ")[1]
            with self.lock:
                self.count += 1
                self.paths.append(path)
            parts = path.lstrip("/").split("/", 1)
            ca, b64 = parts[0], urllib.parse.unquote(parts[1])
            fault = self.fault
            if fault == "silent":
                # longer than the 60 s a stapling request waits
                for _ in range(900):
                    if self.stop:
                        break
                    time.sleep(0.1)
                return
            if fault == "reset":
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                             b"\x01\x00\x00\x00\x00\x00\x00\x00")
                return
            body = self.answer(ca, base64.b64decode(b64))
            head = b"HTTP/1.0 200 OK\r\n"
            ctype = b"Content-Type: application/ocsp-response\r\n"
            if fault == "html":
                ctype = b"Content-Type: text/html\r\n"
            elif fault == "no-type":
                ctype = b""
            elif fault == "404":
                head = b"HTTP/1.0 404 Not Found\r\n"
            elif fault == "bad-status":
                head = b"HTTP/1.0 2OO OK\r\n"
            elif fault == "bare-cr":
                ctype = b"X-A: b\rc\r\n" + ctype
            elif fault == "big":
                # a DER header whose length runs past the 16 KiB buffer
                body = b"\x30\x82\x42\x66" + b"\0" * 17000
            c.sendall(head + ctype + b"\r\n" + body)
        except OSError:
            pass
        finally:
            c.close()
