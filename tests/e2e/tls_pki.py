"""Certificates, keys and ticket keys for the TLS tests, made with the
openssl command at test time, and small TLS clients."""
import os
import socket
import ssl
import struct
import subprocess

from server import free_port, wait_for

OPENSSL = "openssl"


def sh(*args, cwd):
    subprocess.run([OPENSSL, *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(d, name):
    sh("req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:P-256", "-nodes", "-keyout", f"{name}.key",
       "-out", f"{name}.crt", "-subj", f"/CN={name}", "-days", "3",
       "-addext", "basicConstraints=critical,CA:TRUE", cwd=d)


def make_leaf(d, name, ca, cn=None, password=None, days=2):
    """A key (encrypted with password when given) and a certificate for
    cn signed by ca."""
    cn = cn or name
    key = ["genpkey", "-algorithm", "EC", "-pkeyopt",
           "ec_paramgen_curve:P-256", "-out", f"{name}.key"]
    if password:
        key += ["-aes128", "-pass", f"pass:{password}"]
    sh(*key, cwd=d)
    req = ["req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr",
           "-subj", f"/CN={cn}"]
    if password:
        req += ["-passin", f"pass:{password}"]
    sh(*req, cwd=d)
    with open(os.path.join(d, f"{name}.ext"), "w") as f:
        f.write(f"subjectAltName=DNS:{cn}\n")
    sh("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey",
       f"{ca}.key", "-CAcreateserial", "-out", f"{name}.crt", "-days",
       str(days), "-extfile", f"{name}.ext", cwd=d)


def make_expired(d, name, ca):
    """A certificate whose validity ended yesterday (openssl ca can set
    both dates)."""
    sh("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
       "-out", f"{name}.key", cwd=d)
    sh("req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr", "-subj",
       f"/CN={name}", cwd=d)
    db = os.path.join(d, "cadb")
    os.makedirs(db, exist_ok=True)
    open(os.path.join(db, "index.txt"), "w").close()
    with open(os.path.join(db, "serial"), "w") as f:
        f.write("1000\n")
    with open(os.path.join(d, "ca.cnf"), "w") as f:
        f.write(f"""[ca]
default_ca = c
[c]
dir = {db}
database = {db}/index.txt
serial = {db}/serial
new_certs_dir = {db}
default_md = sha256
policy = p
[p]
commonName = supplied
""")
    sh("ca", "-batch", "-config", "ca.cnf", "-cert", f"{ca}.crt", "-keyfile",
       f"{ca}.key", "-in", f"{name}.csr", "-out", f"{name}.crt",
       "-startdate", "20200101000000Z", "-enddate", "20200102000000Z",
       "-notext", cwd=d)


def make_pki(d):
    """Everything the TLS tests use, in directory d."""
    d = str(d)
    make_ca(d, "ca")
    make_ca(d, "other")
    make_leaf(d, "a", "ca", cn="a.test")
    make_leaf(d, "b", "ca", cn="b.test")
    make_leaf(d, "enc", "ca", cn="enc.test", password="s3cret")
    make_leaf(d, "client", "ca", cn="client one")
    make_leaf(d, "stranger", "other", cn="stranger")
    make_expired(d, "expired", "ca")
    with open(os.path.join(d, "pass.txt"), "w") as f:
        f.write("wrong\r\ns3cret\r\n")
    with open(os.path.join(d, "ticket.key"), "wb") as f:
        f.write(os.urandom(80))
    with open(os.path.join(d, "ticket48.key"), "wb") as f:
        f.write(os.urandom(48))
    with open(os.path.join(d, "zero.key"), "wb") as f:
        f.write(b"\0" * 80)
    with open(os.path.join(d, "bad.key"), "wb") as f:
        f.write(os.urandom(64))
    return d


def client_context(version=None, cert=None, key=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if version == "1.2":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    elif version == "1.3":
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    if cert:
        ctx.load_cert_chain(cert, key)
    return ctx


def ask(port, names, ctx=None, server_name=None, session=None,
        timeout=5.0):
    """One TLS connection that asks for the variables names: the answer's
    fields (pid, the variables) and the TLS socket's session."""
    ctx = ctx or client_context()
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    with ctx.wrap_socket(raw, server_hostname=server_name,
                         session=session) as s:
        s.sendall(b"vars " + " ".join(names).encode() + b"\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        lines = data.split(b"\r\n")
        head = lines[0].split(b" ")
        out = {"pid": int(head[2].split(b"=")[1]), "session": s.session,
               "reused": s.session_reused,
               "cert": s.getpeercert(binary_form=True)}
        for line in lines[1:]:
            if b"=" in line:
                k, v = line.split(b"=", 1)
                out[k.decode()] = v.decode()
        return out


def record(payload, content_type=0x16, version=b"\x03\x01"):
    return bytes([content_type]) + version + struct.pack(">H", len(payload)) \
        + payload


def client_hello(sni_ext=None):
    """A TLS 1.2 ClientHello record, with the server-name extension data
    sni_ext when given (None: no extension)."""
    exts = b""
    if sni_ext is not None:
        exts += struct.pack(">HH", 0, len(sni_ext)) + sni_ext
    # supported groups and signature algorithms, so the hello is sound
    groups = struct.pack(">HH", 2, 0x17)
    exts += struct.pack(">HH", 10, len(groups)) + groups
    sigs = struct.pack(">HH", 2, 0x0403)
    exts += struct.pack(">HH", 13, len(sigs)) + sigs
    ec = b"\x01\x00"
    exts += struct.pack(">HH", 11, len(ec)) + ec
    body = (b"\x03\x03" + os.urandom(32) + b"\x00"
            + struct.pack(">H", 2) + b"\xc0\x2b" + b"\x01\x00"
            + struct.pack(">H", len(exts)) + exts)
    hs = b"\x01" + struct.pack(">I", len(body))[1:] + body
    return record(hs)


def sni(*names, name_type=0):
    lst = b"".join(bytes([name_type]) + struct.pack(">H", len(n)) + n
                   for n in names)
    return struct.pack(">H", len(lst)) + lst


def alert_of(port, data, timeout=5.0):
    """Sends data raw; the alert description the server answers with, or
    None when it closed without one."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        try:
            while len(got) < 7:
                chunk = s.recv(7 - len(got))
                if not chunk:
                    break
                got += chunk
        except ConnectionResetError:
            pass
    if len(got) >= 7 and got[0] == 0x15:
        return got[6]
    return None
