"""Shared by the rewrite, map, split_clients and geo tests: a server on a
free loopback port from the body of one server block, raw exchanges, and
curl."""
import socket
import subprocess

from server import free_port, wait_for


def start(server, body, http="", main="", ready="/__ready", preexec=None):
    """Starts server with one server block of body (plus a location
    answering ready); the port."""
    port = free_port()
    server.start(f"error_log logs/error.log notice;\n{main}\nevents {{ }}\n"
                 f"http {{\ntypes {{ text/html html; }}\n{http}\n"
                 f"server {{\nlisten 127.0.0.1:{port};\n"
                 f"location = {ready} {{ return 200 ready; }}\n"
                 f"{body}\n}}\n}}\n", preexec=preexec)
    wait_for(lambda: ready_answer(port, ready), what="a first answer")
    return port


def ready_answer(port, path):
    try:
        return get(port, path).endswith(b"ready")
    except OSError:
        return False


def exchange(port, data, timeout=10.0):
    """Sends data and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.settimeout(timeout)
        s.sendall(data)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return out
            if not chunk:
                return out
            out += chunk


def get(port, target, headers=b""):
    """The whole response to one HTTP/1.0 GET of target (bytes or str)."""
    if isinstance(target, str):
        target = target.encode()
    return exchange(port, b"GET " + target + b" HTTP/1.0\r\nHost: h\r\n"
                    + headers + b"\r\n")


def status(resp):
    return int(resp.split(b" ", 2)[1])


def header(resp, name):
    """The value of the first header line called name, or None."""
    head = resp.partition(b"\r\n\r\n")[0]
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == name.lower().encode():
            return v.strip()
    return None


def body(resp):
    return resp.partition(b"\r\n\r\n")[2]


def curl(*args, timeout=20):
    """curl's standard output for the arguments."""
    return subprocess.run(["curl", "-sS", "--max-time", "10", *args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, check=True).stdout
