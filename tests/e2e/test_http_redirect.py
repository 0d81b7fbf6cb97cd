"""Internal redirects and named locations, driven by error_page rules:
the status and body the redirected request answers with, the limit of
ten URI changes, case-sensitive named locations, and keepalive after a
redirect."""
import socket

import pytest

from httpsite import exchange, start_site, status_and_body
from server import Server, free_port

TAIL = b"<hr><center>velno/1.31.2</center>\r\n</body>\r\n</html>\r\n"


@pytest.fixture
def server(prefix):
    s = Server(prefix)
    yield s
    s.kill()


def start(server, port, body):
    return start_site(server, port, body)


@pytest.mark.parametrize("rule, target, line", [
    # the status being handled stays; the body is the target's
    ("error_page 404 /found;", "location /found { test_content 200 5 1; }",
     b"HTTP/1.1 404 Not Found"),
    ("error_page 404 =200 /found;",
     "location /found { test_content 201 5 1; }", b"HTTP/1.1 200 OK"),
    # a bare "=" takes the status the target answers with
    ("error_page 404 = /found;", "location /found { test_content 201 5 1; }",
     b"HTTP/1.1 201 Created"),
    ("error_page 404 @fallback;",
     "location @fallback { test_content 200 5 1; }",
     b"HTTP/1.1 404 Not Found"),
    ("error_page 404 =410 @fallback;",
     "location @fallback { test_content 200 5 1; }",
     b"HTTP/1.1 410 Gone"),
])
def test_error_page_redirects(server, prefix, rule, target, line):
    port = free_port()
    start(server, port, f"{rule}\n{target}")
    got, body = status_and_body(exchange(port, b"GET /missing HTTP/1.0\r\n"
                                         b"\r\n"))
    assert got == line
    assert body == b"xxxxx"


def test_internal_location_is_reached_only_by_redirect(server, prefix):
    port = free_port()
    start(server, port, "location /other { error_page 404 /hidden; }\n"
                        "location /hidden { internal; test_content 200 3 1; }")
    got, body = status_and_body(exchange(port, b"GET /other HTTP/1.0\r\n"
                                         b"\r\n"))
    assert (got, body) == (b"HTTP/1.1 404 Not Found", b"xxx")
    # asked for directly it is not found
    got, body = status_and_body(exchange(port, b"GET /hidden HTTP/1.0\r\n"
                                         b"\r\n"))
    assert got == b"HTTP/1.1 404 Not Found"
    assert body.endswith(TAIL)


@pytest.mark.parametrize("rule, message", [
    ("error_page 404 /loop;",
     b"rewrite or internal redirection cycle while internally redirecting "
     b"to \"/loop\""),
    ("error_page 404 @loop;\nlocation @loop { }",
     b"rewrite or internal redirection cycle while redirect to named "
     b"location \"@loop\""),
])
def test_ten_redirects_then_500(server, prefix, rule, message):
    port = free_port()
    start(server, port, "recursive_error_pages on;\n" + rule)
    got, body = status_and_body(exchange(port, b"GET /missing HTTP/1.0\r\n"
                                         b"\r\n"))
    assert got == b"HTTP/1.1 500 Internal Server Error"
    assert b"<title>500 Internal Server Error</title>" in body
    server.wait_log(message)
    log = server.log_text()
    assert log.count(message) == 1
    # the request itself and ten redirected runs found no file
    assert log.count(b'CreateFile() "') == 11


def test_named_location_differing_in_case_is_not_found(server, prefix):
    port = free_port()
    start(server, port, "error_page 404 @Fallback;\n"
                        "location @fallback { test_content 200 5 1; }")
    got, body = status_and_body(exchange(port, b"GET /missing HTTP/1.0\r\n"
                                         b"\r\n"))
    assert got == b"HTTP/1.1 500 Internal Server Error"
    server.wait_log(b"could not find named location \"@Fallback\"")


def test_keepalive_after_redirects(server, prefix):
    """Each redirect takes a reference of the request and gives it back:
    two pipelined requests are answered on one connection, which then
    stays open for a third."""
    port = free_port()
    start(server, port, "error_page 404 /found;\n"
                        "location /found { test_content 200 5 1; }")
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.settimeout(5)
        s.sendall(b"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"GET /b HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        for _ in range(100):
            if data.count(b"xxxxx") == 2:
                break
            chunk = s.recv(65536)
            assert chunk, data
            data += chunk
        assert data.count(b"HTTP/1.1 404 Not Found\r\n") == 2
        s.sendall(b"GET /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        rest = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
        assert rest.startswith(b"HTTP/1.1 200 OK\r\n")
        assert rest.endswith(b"\r\n\r\nxx")


def test_head_stays_head_after_redirect(server, prefix):
    port = free_port()
    start(server, port, "error_page 404 /found;\n"
                        "location /found { test_content 200 5 1; }")
    data = exchange(port, b"HEAD /missing HTTP/1.0\r\n\r\n")
    got, body = status_and_body(data)
    assert got == b"HTTP/1.1 404 Not Found"
    assert b"\r\nContent-Length: 5\r\n" in data
    assert body == b""
