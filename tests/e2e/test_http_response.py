"""HTTP/1.x responses as they go on the wire: status lines and header
blocks byte for byte over raw sockets, the built-in error pages with their
tails and padding, absolute Locations, and error_page redirects."""
import re
import socket

import pytest

from server import Server, free_port, wait_for

# every test here runs under each event method
pytestmark = pytest.mark.each_method

DATE = re.compile(rb"\r\nDate: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} "
                  rb"\d{2}:\d{2}:\d{2} GMT\r\n")

TAIL = b"<hr><center>velno/1.31.2</center>\r\n</body>\r\n</html>\r\n"
TAIL_OFF = b"<hr><center>velno</center>\r\n</body>\r\n</html>\r\n"
PADDING = (b"<!-- a padding to disable MSIE and Chrome friendly error page "
           b"-->\r\n") * 6


def page(text, h1=None, why=None):
    p = (b"<html>\r\n<head><title>" + text + b"</title></head>\r\n<body>\r\n"
         b"<center><h1>" + (h1 or text) + b"</h1></center>\r\n")
    if why:
        p += b"<center>" + why + b"</center>\r\n"
    return p


@pytest.fixture
def server(prefix):
    s = Server(prefix)
    yield s
    s.kill()


def start(server, port, body, listen=None, extra=""):
    listen = listen or f"127.0.0.1:{port}"
    server.start(f"error_log logs/error.log info;\nevents {{ }}\n"
                 f"http {{\n{extra}\nserver {{\nlisten {listen};\n"
                 f"{body}\n}}\n}}\n")
    host = "::1" if listen.startswith("[") else "127.0.0.1"
    wait_for(lambda: answers(host, port), what="a first answer")
    return server


def answers(host, port):
    try:
        return exchange(port, b"GET / HTTP/1.0\r\n\r\n", host=host,
                        timeout=2.0) != b""
    except OSError:
        return False


def exchange(port, data, host="127.0.0.1", timeout=5.0):
    """Sends data and reads until the server closes."""
    with socket.create_connection((host, port), timeout=timeout) as s:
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


def split(data):
    """The header block with its date replaced by "D", and the body."""
    head, sep, body = data.partition(b"\r\n\r\n")
    assert sep, data
    head = DATE.sub(b"\r\nDate: D\r\n", head + b"\r\n")
    return head + b"\r\n", body


def test_error_page_byte_for_byte(server, prefix):
    port = free_port()
    start(server, port, "location /ok { test_content 200 5 1; }")

    head, body = split(exchange(port, b"GET /missing HTTP/1.0\r\n\r\n"))
    want = page(b"404 Not Found") + TAIL
    assert head == (b"HTTP/1.1 404 Not Found\r\nServer: velno/1.31.2\r\n"
                    b"Date: D\r\nContent-Type: text/html\r\n"
                    b"Content-Length: " + str(len(want)).encode()
                    + b"\r\nConnection: close\r\n\r\n")
    assert body == want

    # a HEAD gets the same header and no body
    head_only, body = split(exchange(port, b"HEAD /missing HTTP/1.0\r\n\r\n"))
    assert head_only == head
    assert body == b""


def test_answer_header_and_keepalive_line(server, prefix):
    port = free_port()
    start(server, port, "keepalive_timeout 75 10;\n"
                        "location /ok { test_content 200 5 1; }")

    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET /ok HTTP/1.1\r\nHost: a\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data or len(data.partition(
                b"\r\n\r\n")[2]) < 5:
            chunk = s.recv(4096)
            assert chunk, data
            data += chunk
    head, body = split(data)
    assert head == (b"HTTP/1.1 200 OK\r\nServer: velno/1.31.2\r\nDate: D\r\n"
                    b"Content-Type: text/plain\r\nContent-Length: 5\r\n"
                    b"Connection: keep-alive\r\nKeep-Alive: timeout=10\r\n"
                    b"\r\n")
    assert body == b"xxxxx"


@pytest.mark.parametrize("status, line", [
    (599, b"HTTP/1.1 599 \r\n"),
    (203, b"HTTP/1.1 203 \r\n"),
    (206, b"HTTP/1.1 206 Partial Content\r\n"),
])
def test_status_lines_without_text(server, prefix, status, line):
    port = free_port()
    start(server, port, f"location /s {{ test_content {status} 2 1; }}")
    data = exchange(port, b"GET /s HTTP/1.0\r\n\r\n")
    assert data.startswith(line), data


def test_http09_gets_no_header(server, prefix):
    port = free_port()
    start(server, port, "location /ok { test_content 200 5 1; }")
    assert exchange(port, b"GET /ok\r\n") == b"xxxxx"


def test_server_tokens_off(server, prefix):
    port = free_port()
    start(server, port, "server_tokens off;")
    head, body = split(exchange(port, b"GET /missing HTTP/1.0\r\n\r\n"))
    assert b"\r\nServer: velno\r\n" in head
    assert body == page(b"404 Not Found") + TAIL_OFF


def test_bad_requests_close_with_their_page(server, prefix):
    port = free_port()
    start(server, port, "large_client_header_buffers 2 1k;")

    head, body = split(exchange(port, b"GET / HTTP/1.1\r\nHost: a\r\n"
                                b"X: " + b"y" * 2000 + b"\r\n\r\n"))
    assert head.startswith(b"HTTP/1.1 400 Bad Request\r\n"), head
    assert b"\r\nConnection: close\r\n" in head
    why = b"Request Header Or Cookie Too Large"
    assert body == page(b"400 " + why, b"400 Bad Request", why) + TAIL

    head, body = split(exchange(port, b"GET / HTTP/1.1\r\n\r\n"))
    assert head.startswith(b"HTTP/1.1 400 Bad Request\r\n"), head
    assert body == page(b"400 Bad Request") + TAIL


@pytest.mark.parametrize("agent, padded", [
    (b"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", True),
    (b"Mozilla/5.0 (X11) Chrome/120.0 Safari/537.36", True),
    (b"curl/8.0", False),
])
def test_padding_for_msie_and_chrome(server, prefix, agent, padded):
    port = free_port()
    start(server, port, "")
    head, body = split(exchange(port, b"GET /missing HTTP/1.0\r\n"
                                b"User-Agent: " + agent + b"\r\n\r\n"))
    want = page(b"404 Not Found") + TAIL + (PADDING if padded else b"")
    assert body == want
    assert b"\r\nContent-Length: " + str(len(want)).encode() + b"\r\n" in head


@pytest.mark.parametrize("rule, line", [
    ("error_page 404 http://e.example/nf;",
     b"HTTP/1.1 302 Moved Temporarily\r\n"),
    ("error_page 404 =301 http://e.example/nf;",
     b"HTTP/1.1 301 Moved Permanently\r\n"),
    ("error_page 404 =200 http://e.example/nf;",
     b"HTTP/1.1 302 Moved Temporarily\r\n"),
])
def test_error_page_to_url(server, prefix, rule, line):
    port = free_port()
    start(server, port, rule)
    head, body = split(exchange(port, b"GET /missing HTTP/1.0\r\n\r\n"))
    assert head.startswith(line), head
    assert b"\r\nLocation: http://e.example/nf\r\n" in head
    text = line[9:-2].replace(b"Moved Temporarily", b"Found")
    assert body == page(text) + TAIL


def test_error_page_url_with_variables(server, prefix):
    port = free_port()
    start(server, port, "error_page 404 http://e.example$uri?from=$host;")
    head, _ = split(exchange(port, b"GET /missing?a=1 HTTP/1.0\r\n"
                             b"Host: h.example\r\n\r\n"))
    assert head.startswith(b"HTTP/1.1 302 Moved Temporarily\r\n"), head
    assert (b"\r\nLocation: http://e.example/missing?from=h.example\r\n"
            in head)


def test_msie_refresh(server, prefix):
    port = free_port()
    start(server, port, "msie_refresh on;\n"
                        "error_page 404 \"http://e.example/a b\";")
    head, body = split(exchange(port, b"GET /missing HTTP/1.0\r\n"
                                b"User-Agent: Mozilla/4.0 (compatible; "
                                b"MSIE 6.0)\r\n\r\n"))
    assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
    assert b"Location" not in head
    assert body == (b"<html><head><meta http-equiv=\"Refresh\" "
                    b"content=\"0; URL=http://e.example/a%20b\">"
                    b"</head><body></body></html>\r\n")


@pytest.mark.parametrize("listen, host, want", [
    ("127.0.0.1:{port}", b"", b"http://127.0.0.1:{port}/dir/"),
    ("127.0.0.1:{port}", b"Host: www.example.org\r\n",
     b"http://www.example.org:{port}/dir/"),
    ("[::1]:{port}", b"", b"http://[::1]:{port}/dir/"),
])
def test_absolute_location(server, prefix, listen, host, want):
    port = free_port()
    listen = listen.format(port=port)
    start(server, port, "location /dir/ { test_auto_redirect; }",
          listen=listen)
    addr = "::1" if listen.startswith("[") else "127.0.0.1"
    head, _ = split(exchange(port, b"GET /dir HTTP/1.0\r\n" + host + b"\r\n",
                             host=addr))
    assert head.startswith(b"HTTP/1.1 301 Moved Permanently\r\n"), head
    assert (b"\r\nLocation: " + want.replace(b"{port}", str(port).encode())
            + b"\r\n") in head
