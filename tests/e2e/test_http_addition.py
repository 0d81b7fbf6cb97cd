"""Additions before and after the body end to end: subrequests' output
around 200 main responses of the listed types, in document order, with
gzip on; 404s, HEAD and other types untouched; a missing addition URI
puts its 404 page in place."""
import socket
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
                 f"location = /probe {{ test_value ok; }}\n"
                 f"location = /before {{ test_value BEFORE; }}\n"
                 f"location = /after {{ test_value AFTER; }}\n"
                 f"{body}\n}}\n}}\n")
    wait_for(lambda: answers(port), what="a first answer")
    return server


def answers(port):
    try:
        return exchange(port, b"GET /probe HTTP/1.0\r\n\r\n",
                        timeout=2.0) != b""
    except OSError:
        return False


def exchange(port, data, timeout=10.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.settimeout(timeout)
        s.sendall(data)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


def get(port, path, headers=b"", method=b"GET"):
    raw = exchange(port, method + b" " + path.encode() + b" HTTP/1.0\r\n"
                   + headers + b"\r\n")
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(b": ")
        fields[name.decode().lower()] = value.decode()
    return int(lines[0].split()[1]), fields, body


TYPES = "addition_types text/plain;"


def test_body_is_wrapped_in_document_order(server, prefix):
    port = free_port()
    start(server, port,
          "location = /both { add_before_body /before;"
          " add_after_body /after; test_content 200 300 3; }\n"
          "location = /head { add_before_body /before; test_value body; }\n"
          "location = /tail { add_after_body /after; test_value body; }\n",
          extra=TYPES)

    status, fields, body = get(port, "/both")
    assert status == 200
    assert body == b"BEFORE" + b"x" * 300 + b"AFTER"
    assert "content-length" not in fields

    assert get(port, "/head")[2] == b"BEFOREbody"
    assert get(port, "/tail")[2] == b"bodyAFTER"


def test_what_gets_no_additions(server, prefix):
    port = free_port()
    start(server, port,
          "location = /html { add_before_body /before;"
          " add_after_body /after; test_value plain; }\n"
          "location = /gone { add_before_body /before;"
          " add_after_body /after; test_content 404 3 1; }\n"
          "location = /typed { add_before_body /before; add_after_body /after;"
          " addition_types text/plain; test_value body; }\n")

    # text/plain is not in the default types
    assert get(port, "/html")[2] == b"plain"
    status, _, body = get(port, "/gone")
    assert status == 404
    assert b"BEFORE" not in body and b"AFTER" not in body
    status, fields, body = get(port, "/typed", method=b"HEAD")
    assert status == 200 and body == b""


def test_missing_addition_uri_gives_its_404_page(server, prefix):
    port = free_port()
    start(server, port,
          "location = /m { add_before_body /nowhere; test_value body; }\n"
          "location /nowhere { test_phase content 404; }\n",
          extra=TYPES)
    status, _, body = get(port, "/m")
    assert status == 200
    assert body.startswith(b"<html>\r\n<head><title>404 Not Found")
    assert body.endswith(b"</html>\r\nbody")


def test_additions_with_gzip(server, prefix):
    port = free_port()
    start(server, port,
          "location = /both { add_before_body /before;"
          " add_after_body /after; test_content 200 3000 3; }\n",
          extra=TYPES + " gzip on; gzip_types text/plain;"
          " gzip_http_version 1.0;")
    status, fields, body = get(port, "/both", b"Accept-Encoding: gzip\r\n")
    assert status == 200
    assert fields.get("content-encoding") == "gzip"
    d = zlib.decompressobj(31)
    assert d.decompress(body) == b"BEFORE" + b"x" * 3000 + b"AFTER"
    assert d.eof and d.unused_data == b""
