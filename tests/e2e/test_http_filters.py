"""Response filters end to end on the test build's content handler: gzip
bodies inflated back to the exact body, expires against Date, added
lines, and values that would split the response."""
import email.utils
import socket
import subprocess
import zlib

import pytest

from server import Server, free_port, wait_for


@pytest.fixture
def server(prefix):
    s = Server(prefix)
    yield s
    s.kill()


def start(server, port, body, extra=""):
    server.start(f"error_log logs/error.log info;\nevents {{ }}\n"
                 f"http {{\n{extra}\nserver {{\nlisten 127.0.0.1:{port};\n"
                 f"{body}\n}}\n}}\n")
    wait_for(lambda: answers(port), what="a first answer")
    return server


def answers(port):
    try:
        return exchange(port, b"GET / HTTP/1.0\r\n\r\n", timeout=2.0) != b""
    except OSError:
        return False


def exchange(port, data, timeout=10.0):
    """Sends data and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.settimeout(timeout)
        s.sendall(data)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


def get(port, path="/", headers=b""):
    """An HTTP/1.0 GET: the status, the header lines as (name, value)
    pairs with lower-case names, and the body."""
    raw = exchange(port, b"GET " + path.encode() + b" HTTP/1.0\r\n"
                   + headers + b"\r\n")
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    fields = []
    for line in lines[1:]:
        name, _, value = line.partition(b": ")
        fields.append((name.decode().lower(), value.decode()))
    return status, fields, body


def field(fields, name):
    values = [v for n, v in fields if n == name]
    return values[0] if values else None


def gunzip(data):
    """data inflated as one gzip stream that must end exactly at the end
    of data."""
    d = zlib.decompressobj(31)
    out = d.decompress(data)
    assert d.eof, "the gzip stream does not end"
    assert d.unused_data == b"", "bytes after the gzip stream"
    return out


# HTTP/1.0 clients: the connection's close ends a body of unknown length
GZ = ("gzip on; gzip_types text/plain; gzip_vary on; "
      "gzip_http_version 1.0;")


def test_gzip_bodies_inflate_to_the_body(server, prefix):
    port = free_port()
    start(server, port,
          "location / { test_content 200 100 1; }\n"
          "location /big { test_content 200 200000 7; }\n"
          "location /tiny { test_content 200 19 1; }\n", extra=GZ)

    for path, size in (("/", 100), ("/big", 200000)):
        status, fields, body = get(port, path, b"Accept-Encoding: gzip\r\n")
        assert status == 200
        assert field(fields, "content-encoding") == "gzip"
        assert field(fields, "content-length") is None
        assert field(fields, "vary") == "Accept-Encoding"
        assert gunzip(body) == b"x" * size

    # below gzip_min_length, and a client that does not ask: plain, with
    # Vary for the second
    status, fields, body = get(port, "/tiny", b"Accept-Encoding: gzip\r\n")
    assert field(fields, "content-encoding") is None
    assert body == b"x" * 19
    status, fields, body = get(port, "/big")
    assert field(fields, "content-encoding") is None
    assert field(fields, "vary") == "Accept-Encoding"
    assert field(fields, "content-length") == "200000"
    assert body == b"x" * 200000

    assert b"preallocated" not in server.log_text()


def test_gzip_with_curl(server, prefix):
    port = free_port()
    start(server, port, "location / { test_content 200 5000 3; }", extra=GZ)
    out = subprocess.run(
        ["curl", "-s", "--http1.0", "--compressed", "--max-time", "10", "-D",
         str(prefix / "h.txt"), f"http://127.0.0.1:{port}/"],
        stdout=subprocess.PIPE, timeout=20, check=True).stdout
    assert out == b"x" * 5000
    assert b"Content-Encoding: gzip" in (prefix / "h.txt").read_bytes()


@pytest.mark.parametrize("value", [
    b"gzip;q=", b"gzip;q=1.0001", b"gzip;q=0.000", b"gzip;q=0", b"gzip",
    b"identity, gzip;q=0.5", b"x-gzip", b";;,,gzip;;", b"GZIP",
])
def test_accept_encoding_values_give_a_sound_body(server, prefix, value):
    port = free_port()
    start(server, port, "location / { test_content 200 3000 2; }", extra=GZ)
    status, fields, body = get(port, "/", b"Accept-Encoding: " + value
                               + b"\r\n")
    assert status == 200
    if field(fields, "content-encoding") == "gzip":
        assert gunzip(body) == b"x" * 3000
        assert value not in (b"gzip;q=0.000", b"gzip;q=0")
    else:
        assert body == b"x" * 3000
        assert field(fields, "content-length") == "3000"
        assert value not in (b"gzip", b"GZIP", b"identity, gzip;q=0.5")


def http_date(text):
    return email.utils.parsedate_to_datetime(text).timestamp()


def test_expires_against_date(server, prefix):
    port = free_port()
    start(server, port,
          "location / { expires 1h; test_content 200 1 1; }\n"
          "location /past { expires -1; test_content 200 1 1; }\n"
          "location /epoch { expires epoch; test_content 200 1 1; }\n"
          "location /max { expires max; test_content 200 1 1; }\n"
          "location /gone { expires 1h; add_header X-Always yes always;"
          " add_header X-Safe no; test_content 404 1 1; }\n")

    status, fields, _ = get(port)
    assert http_date(field(fields, "expires")) \
        - http_date(field(fields, "date")) == 3600
    assert field(fields, "cache-control") == "max-age=3600"

    status, fields, _ = get(port, "/past")
    assert http_date(field(fields, "expires")) \
        - http_date(field(fields, "date")) == -1
    assert field(fields, "cache-control") == "no-cache"

    status, fields, _ = get(port, "/epoch")
    assert field(fields, "expires") == "Thu, 01 Jan 1970 00:00:01 GMT"
    assert field(fields, "cache-control") == "no-cache"

    status, fields, _ = get(port, "/max")
    assert field(fields, "expires") == "Thu, 31 Dec 2037 23:55:55 GMT"
    assert field(fields, "cache-control") == "max-age=315360000"

    status, fields, _ = get(port, "/gone")
    assert status == 404
    assert field(fields, "expires") is None
    assert field(fields, "x-always") == "yes"
    assert field(fields, "x-safe") is None


def test_added_value_with_a_line_break_is_left_out(server, prefix):
    port = free_port()
    start(server, port, "location / { add_header X-Uri $uri;"
                        " add_header X-Ok yes; test_content 200 2 1; }")

    status, fields, body = get(port, "/a%0D%0ASet-Cookie:%20evil")
    assert status == 200
    assert field(fields, "set-cookie") is None
    assert field(fields, "x-uri") is None
    assert field(fields, "x-ok") == "yes"
    assert body == b"xx"
    server.wait_log(b'header "X-Uri" not added: its value holds CR, LF '
                    b'or NUL')

    status, fields, _ = get(port, "/plain")
    assert field(fields, "x-uri") == "/plain"
