"""The user identification cookie on the wire: Set-Cookie lines of a
single-process server decoded with base64 and their four words compared
with the clock, the server's process id, its address and the counters;
the attributes in order; the mark; cookies clients send."""
import base64
import re
import struct
import time

import pytest

from server import Server, free_port, request, wait_for

COOKIE = re.compile(rb"\r\nSet-Cookie: ([^\r]*)\r\n")


@pytest.fixture
def server(prefix):
    s = Server(prefix)
    yield s
    s.kill()


def start(server, body):
    port = free_port()
    server.start("error_log logs/error.log info;\nmaster_process off;\n"
                 "events { }\nhttp {\nserver {\n"
                 f"listen 127.0.0.1:{port};\n"
                 f"location / {{ test_content 200 3 1; {body} }}\n}}\n}}\n")
    wait_for(lambda: get(port).startswith(b"HTTP/1.1 200"),
             what="a first answer")
    return port


def get(port, cookie=None):
    try:
        head = b"GET / HTTP/1.0\r\n"
        if cookie:
            head += b"Cookie: " + cookie + b"\r\n"
        return request(port, head + b"\r\n")
    except OSError:
        return b""


def set_cookie(port, cookie=None):
    m = COOKIE.search(get(port, cookie))
    return m.group(1) if m else None


def words(value, order):
    """The four words of a cookie value "name=<24 characters>..."."""
    b64 = value.split(b"=", 1)[1][:22] + b"=="
    return struct.unpack(order + "4I", base64.b64decode(b64))


def test_on_words_are_address_time_pid_and_counter(server):
    port = start(server, "userid on;")
    pid = server.read_pid()

    first = set_cookie(port)
    second = set_cookie(port)
    now = time.time()

    assert re.fullmatch(rb"uid=[A-Za-z0-9+/]{22}==; path=/", first), first

    a, b = words(first, ">"), words(second, ">")
    assert a[0] == 0x7f000001
    assert abs(a[1] - now) <= 2
    assert a[2] & 0xffff == pid & 0xffff
    assert b[2] == a[2]
    assert a[3] >= 0x03030302
    assert b[3] - a[3] == 0x100


def test_v1_words_in_host_order(server):
    port = start(server, "userid v1; userid_service 4660;")
    pid = server.read_pid()

    a = words(set_cookie(port), "<")
    b = words(set_cookie(port), "<")

    assert a[0] == 4660
    assert abs(a[1] - time.time()) <= 2
    assert a[2] & 0xffff == pid & 0xffff
    assert b[3] - a[3] == 0x100
    assert a[3] & 0xff == 1


def test_attributes_in_order_and_p3p(server):
    port = start(server, "userid v1; userid_name id; userid_expires max;"
                         " userid_domain example.org; userid_path /p;"
                         " userid_flags samesite=strict httponly secure;"
                         " userid_p3p 'CP=\"NOI\"';")
    reply = get(port)
    value = COOKIE.search(reply).group(1)

    assert value[:3] == b"id="
    assert value[27:] == (b"; expires=Thu, 31-Dec-37 23:55:55 GMT"
                          b"; domain=example.org; path=/p; secure; httponly"
                          b"; samesite=strict")
    assert b"\r\nP3P: CP=\"NOI\"\r\n" in reply


def test_mark_and_the_clients_cookie(server):
    port = start(server, "userid v1; userid_mark Z;")

    fresh = set_cookie(port)
    ident = fresh.split(b";")[0].split(b"=", 1)[1]
    assert ident[22:24] == b"Z="

    # a cookie carrying the mark is kept; one without gets it added
    assert set_cookie(port, b"uid=" + ident) is None
    unmarked = ident[:22] + b"=="
    assert set_cookie(port, b"a=b; uid=" + unmarked) == (
        b"uid=" + ident[:22] + b"Z=; path=/")


def test_bad_cookies_are_logged_by_their_value_only(server):
    port = start(server, "userid v1;")

    cases = [
        (b"uid=" + b"A" * 21, b"client sent too short userid cookie"),
        (b"uid=" + b"QUJD-" + b"A" * 17, b"client sent invalid userid cookie"),
        (b"uid=" + b"QUJD=" + b"A" * 17, b"client sent invalid userid cookie"),
    ]

    for cookie, message in cases:
        value = cookie.split(b"=", 1)[1]
        got = set_cookie(port, b"session=SECRET; " + cookie + b"; x=1")
        # counted as none: a new identifier
        assert got is not None and got.startswith(b"uid=")
        server.wait_log(message + b" \"" + value + b"\"")

    assert b"SECRET" not in server.log_text()

    # 4 KB of cookie: the first 22 characters are the identifier
    long_cookie = b"uid=" + b"QUJD" * 1024
    assert set_cookie(port, long_cookie) is None
