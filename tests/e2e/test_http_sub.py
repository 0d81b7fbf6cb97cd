"""String substitution on the wire: a body of "x" bytes sent by the test
handler in flushed pieces, so that matches fall across buffers, replaced
once or every time; the length and validators of a changed response."""
import pytest

from server import Server, free_port, request, wait_for


@pytest.fixture
def server(prefix):
    s = Server(prefix)
    yield s
    s.kill()


def start(server, locations):
    port = free_port()
    server.start("error_log logs/error.log info;\nmaster_process off;\n"
                 "events { }\nhttp {\npostpone_output 0;\n"
                 f"server {{\nlisten 127.0.0.1:{port};\n{locations}\n}}\n}}\n")
    wait_for(lambda: get(port, "/").startswith(b"HTTP/1.1"),
             what="a first answer")
    return port


def get(port, path):
    try:
        return request(port, f"GET {path} HTTP/1.0\r\n\r\n".encode())
    except OSError:
        return b""


def body(reply):
    return reply.split(b"\r\n\r\n", 1)[1]


@pytest.mark.parametrize("pieces", [1, 2, 3, 7])
def test_matches_across_flushed_pieces(server, pieces):
    # the test handler answers text/plain, which sub_filter_types names
    port = start(server,
                 f"location /once {{ test_content 200 7 {pieces};"
                 " sub_filter_types text/plain; sub_filter XX ab; }\n"
                 f"location /all {{ test_content 200 7 {pieces};"
                 " sub_filter_types text/plain; sub_filter_once off;"
                 " sub_filter xx -; }\n"
                 f"location /plain {{ test_content 200 7 {pieces};"
                 " sub_filter x y; }\n")

    once = get(port, "/once")
    assert body(once) == b"abxxxxx"
    # the length changed: none is sent, the response ends with the
    # connection
    assert b"Content-Length" not in once

    assert body(get(port, "/all")) == b"---x"

    plain = get(port, "/plain")
    assert body(plain) == b"xxxxxxx"
    assert b"Content-Length: 7\r\n" in plain
