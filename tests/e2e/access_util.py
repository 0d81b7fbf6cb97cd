"""Shared by the access-control tests: a server of several workers on a
free loopback port, and raw exchanges from a chosen source address."""
import socket

from server import free_port, wait_for


def start(server, body, http="", main="", workers=4, listen=None,
          level="info", env=None):
    """Starts server with one server block of body, listening on
    127.0.0.1:port (or on the listen lines given, formatted with port);
    the port once a first request has an answer."""
    port = free_port()
    lines = listen or ["127.0.0.1:{port}"]
    listens = "".join(f"listen {line.format(port=port)};\n" for line in lines)
    server.start(f"error_log logs/error.log {level};\n"
                 f"worker_processes {workers};\n{main}\nevents {{ }}\n"
                 f"http {{\naccess_log off;\n{http}\n"
                 f"server {{\n{listens}"
                 f"location = /__ready {{ return 200 ready; }}\n"
                 f"{body}\n}}\n}}\n", env=env)
    wait_for(lambda: ready(port), what="a first answer")
    return port


def ready(port):
    try:
        return get(port, "/__ready").endswith(b"ready")
    except OSError:
        return False


def exchange(port, data, source="127.0.0.1", host="127.0.0.1",
             timeout=10.0):
    """Sends data from source and reads until the server closes."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        if family == socket.AF_INET:
            s.bind((source, 0))
        s.connect((host, port))
        s.sendall(data)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                return out
            if not chunk:
                return out
            out += chunk


def get(port, target, headers=b"", source="127.0.0.1", host="127.0.0.1",
        method=b"GET"):
    """The whole response to one HTTP/1.0 request of target."""
    if isinstance(target, str):
        target = target.encode()
    if isinstance(headers, str):
        headers = headers.encode()
    return exchange(port, method + b" " + target + b" HTTP/1.0\r\nHost: h\r\n"
                    + headers + b"\r\n", source=source, host=host)


def status(resp):
    assert resp, "no response"
    return int(resp.split(b" ", 2)[1])


def body(resp):
    return resp.partition(b"\r\n\r\n")[2]


def headers(resp, name):
    """Every value of the header lines called name, in order."""
    head = resp.partition(b"\r\n\r\n")[0]
    out = []
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == name.lower().encode():
            out.append(v.strip())
    return out


def reloaded(port, path):
    """Waits until path, which only the new configuration has, answers 200
    five times in a row: the old workers have stopped taking requests."""
    wait_for(lambda: all(status(get(port, path)) == 200 for _ in range(5)),
             what="the new configuration everywhere")
