"""Subrequests end to end through test_subrequest: nesting to its limit,
in-memory and background subrequests, and the main request answering
once its tree is done; post_action; variables seen through test_value."""
import socket

import pytest

from httpsite import exchange, start_site, status_and_body
from server import Server, free_port


@pytest.fixture
def server(prefix):
    s = Server(prefix)
    yield s
    s.kill()


def start(server, port, body, http=""):
    return start_site(server, port, body, http)


def get(port, path, extra=b""):
    return status_and_body(exchange(port, b"GET " + path + b" HTTP/1.0\r\n"
                                    + extra + b"\r\n", timeout=10.0))


def test_fifty_levels_then_the_cycle_message(server, prefix):
    port = free_port()
    start(server, port, "location /r { test_subrequest /r; }")
    line, body = get(port, b"/r")
    assert line == b"HTTP/1.1 200 OK"
    # the main request has 51 levels below it, the last of which may not
    # start another
    assert body == b"levels=51\r\n"
    server.wait_log(b"subrequests cycle while processing \"/r\"")
    assert server.log_text().count(b"subrequests cycle") == 1


@pytest.mark.parametrize("chain, levels, message", [
    # /a -> /b (in memory), below which nothing may start
    ("location /a { test_subrequest /b in_memory; }\n"
     "location /b { test_subrequest /c; }\n"
     "location /c { test_subrequest /a; }", b"levels=1\r\n",
     b"nested in-memory subrequest \"/c\""),
    # background subrequests are waited for by the main request only
    ("location /a { test_subrequest /b background; }\n"
     "location /b { test_subrequest /b background; }", b"levels=51\r\n",
     b"subrequests cycle while processing \"/b\""),
])
def test_subrequest_kinds(server, prefix, chain, levels, message):
    port = free_port()
    start(server, port, chain)
    line, body = get(port, b"/a")
    assert (line, body) == (b"HTTP/1.1 200 OK", levels)
    server.wait_log(message)


def test_keepalive_after_subrequests(server, prefix):
    port = free_port()
    start(server, port, "location /a { test_subrequest /b; }\n"
                        "location /b { test_subrequest /c; }\n"
                        "location /c { test_subrequest /b in_memory; }")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.settimeout(10)
        for _ in range(3):
            s.sendall(b"GET /a HTTP/1.1\r\nHost: x\r\n\r\n")
            data = b""
            while not data.endswith(b"levels=3\r\n"):
                chunk = s.recv(65536)
                assert chunk, data
                data += chunk
            assert data.startswith(b"HTTP/1.1 200 OK\r\n")


@pytest.mark.parametrize("value, want", [
    ("[$uri][$args][$arg_a]", b"[/v][a=1&b=2][1]"),
    ("$status", b"000"),
    ("[$content_length][$request_method]", b"[][GET]"),
    ("${host}x", b"h.examplex"),
])
def test_variables_through_test_value(server, prefix, value, want):
    port = free_port()
    start(server, port, f"location /v {{ test_value \"{value}\"; }}")
    line, body = get(port, b"/v?a=1&b=2", b"Host: h.example\r\n")
    assert line == b"HTTP/1.1 200 OK"
    assert body == want


def test_error_page_arguments_from_variables(server, prefix):
    port = free_port()
    start(server, port, "error_page 404 /show?from=$uri;\n"
                        "location /show { test_value \"[$uri][$args]\"; }")
    line, body = get(port, b"/missing?old=1")
    assert line == b"HTTP/1.1 404 Not Found"
    # the old arguments are gone, the new ones are split off the value
    assert body == b"[/show][from=/missing]"


def test_post_action_runs_after_the_response(server, prefix):
    port = free_port()
    start(server, port, "location /p { post_action /after;\n"
                        "test_content 200 3 1; }\n"
                        "location /after { test_subrequest /after; }")
    line, body = get(port, b"/p")
    assert (line, body) == (b"HTTP/1.1 200 OK", b"xxx")
    # the post action ran its location, sending nothing more
    server.wait_log(b"subrequests cycle while processing")
