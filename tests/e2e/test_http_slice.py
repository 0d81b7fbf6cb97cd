"""Slices through the test build's range origin: a resource within one
slice takes one origin answer, an origin that ignores the range is served
as it answered, and a Range near the offset limit asks for a slice that
ends at the limit rather than past it."""
import os

import pytest

from server import Server, free_port, request, wait_for


@pytest.fixture
def server(prefix):
    s = Server(prefix)
    yield s
    s.kill()


def start(server, prefix, locations):
    port = free_port()
    (prefix / "html").mkdir(exist_ok=True)
    (prefix / "html" / "probe").write_bytes(b"ok")
    server.start("error_log logs/error.log notice;\nmaster_process off;\n"
                 "events { }\nhttp {\n"
                 f"server {{\nlisten 127.0.0.1:{port};\nroot html;\n"
                 f"location = /probe {{ test_content 200 2 1; }}\n"
                 f"{locations}\n}}\n}}\n")
    wait_for(lambda: get(port, "/probe").startswith(b"HTTP/1.1 200"),
             what="a first answer")
    return port


def get(port, path, headers=b""):
    try:
        return request(port, f"GET {path} HTTP/1.0\r\n".encode() + headers
                       + b"\r\n")
    except OSError:
        return b""


def test_resource_within_one_slice(server, prefix):
    port = start(server, prefix,
                 "location / { slice 64k; test_range_origin $slice_range; }")
    data = os.urandom(40000)
    (prefix / "html" / "f.bin").write_bytes(data)

    head, body = get(port, "/f.bin").split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200 ")
    assert b"\r\nContent-Length: 40000\r\n" in head
    assert b"Content-Range" not in head
    assert body == data
    server.wait_log(b'test origin "bytes=0-65535"')
    assert server.log_text().count(b"test origin") == 1


def test_origin_ignoring_the_range(server, prefix):
    port = start(server, prefix,
                 "location / { slice 16k;"
                 " test_range_origin $slice_range status200; }")
    data = os.urandom(50000)
    (prefix / "html" / "f.bin").write_bytes(data)

    head, body = get(port, "/f.bin").split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200 ")
    assert body == data
    assert server.log_text().count(b"test origin") == 1


def test_range_near_the_offset_limit(server, prefix):
    port = start(server, prefix,
                 "location / { slice 1000k; test_range_origin $slice_range; }")
    (prefix / "html" / "f.bin").write_bytes(b"x" * 100)

    head, _ = get(port, "/f.bin",
                  b"Range: bytes=9223372036854775000-\r\n").split(
                      b"\r\n\r\n", 1)
    server.wait_log(b'test origin '
                    b'"bytes=9223372036853760000-9223372036854775807"')
    # the origin has nothing there
    assert head.startswith(b"HTTP/1.1 416 ")
    assert b"\r\nContent-Range: bytes */100\r\n" in head + b"\r\n"


def test_three_slices(server, prefix):
    port = start(server, prefix,
                 "location / { slice 16k; test_range_origin $slice_range; }")
    data = os.urandom(40000)
    (prefix / "html" / "f.bin").write_bytes(data)

    head, body = get(port, "/f.bin").split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200 ")
    assert b"\r\nContent-Length: 40000\r\n" in head
    assert body == data
    for r in (b"bytes=0-16383", b"bytes=16384-32767", b"bytes=32768-49151"):
        server.wait_log(b'test origin "' + r + b'"')
    assert server.log_text().count(b"test origin") == 3


@pytest.mark.parametrize("fault,message", [
    ("etag", b"etag mismatch in slice response"),
    ("star", b"no complete length in slice response"),
    ("shift", b"unexpected range in slice response"),
    ("length", b"unexpected range in slice response"),
])
def test_later_slices_that_do_not_fit(server, prefix, fault, message):
    port = start(server, prefix,
                 "location / { slice 16k;"
                 f" test_range_origin $slice_range {fault}; }}")
    data = os.urandom(40000)
    (prefix / "html" / "f.bin").write_bytes(data)

    reply = get(port, "/f.bin")
    head, body = reply.split(b"\r\n\r\n", 1)
    assert b"\r\nContent-Length: 40000\r\n" in head
    # the response ends short, never longer than announced
    assert len(body) < 40000
    assert body == data[:len(body)]
    server.wait_log(message)


def test_client_range_cut_from_its_slice(server, prefix):
    port = start(server, prefix,
                 "location / { slice 16k; test_range_origin $slice_range; }")
    data = os.urandom(40000)
    (prefix / "html" / "f.bin").write_bytes(data)

    head, body = get(port, "/f.bin",
                     b"Range: bytes=20000-20099\r\n").split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 206 ")
    assert b"\r\nContent-Range: bytes 20000-20099/40000" in head
    assert body == data[20000:20100]
    # only the slice that holds the range was asked for
    server.wait_log(b'test origin "bytes=16384-32767"')
    assert server.log_text().count(b"test origin") == 1

    # a range across two slices takes both
    head, body = get(port, "/f.bin",
                     b"Range: bytes=30000-34999\r\n").split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 206 ")
    assert body == data[30000:35000]
    server.wait_log(b'test origin "bytes=32768-49151"')
