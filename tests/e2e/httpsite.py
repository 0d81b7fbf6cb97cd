"""A one-server HTTP site for end-to-end tests: its configuration with a
probe location, and raw-socket exchanges with it."""
import socket

from server import wait_for


def start_site(server, port, body, http=""):
    """Starts server with one server block on 127.0.0.1:port holding
    body, a probe location /up and the http-level text http; returns
    once the probe answers."""
    server.start(f"error_log logs/error.log info;\nevents {{ }}\n"
                 f"http {{\n{http}\nserver {{\nlisten 127.0.0.1:{port};\n"
                 f"location = /up {{ test_content 200 2 1; }}\n"
                 f"{body}\n}}\n}}\n")
    wait_for(lambda: answers(port), what="a first answer")
    return server


def answers(port):
    try:
        return exchange(port, b"GET /up HTTP/1.0\r\n\r\n",
                        timeout=2.0).endswith(b"\r\n\r\nxx")
    except OSError:
        return False


def read_to_close(s):
    """What s receives until the peer closes (or resets, or times out)."""
    out = b""
    while True:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            return out
        if not chunk:
            return out
        out += chunk


def exchange(port, data, timeout=5.0):
    """Sends data and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.settimeout(timeout)
        s.sendall(data)
        return read_to_close(s)


def status_and_body(data):
    head, sep, body = data.partition(b"\r\n\r\n")
    assert sep, data
    return head.split(b"\r\n")[0], body
