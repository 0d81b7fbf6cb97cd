"""Built-in answers and request classifiers: the empty GIF, the status
page and its gauges, the browser and signed-link variables, and FLV
pseudo-streaming."""
import base64
import hashlib
import os
import re
import socket
import time

from server import free_port
from test_static import MIME_TYPES, get, header, start, status_of
from test_http_response import exchange, split

GIF = bytes.fromhex("474946383961" "01000100" "800100" "000000ffffff"
                    "21f9040100000100" "2c000000000100010000"
                    "02024c0100" "3b")


def body(data):
    return split(data)[1]


def test_empty_gif_and_its_fixed_time(server, prefix):
    (prefix / "html").mkdir()
    port = free_port()
    start(server, port, "location = /p.gif { empty_gif; }")
    got = get(port, b"/p.gif")
    assert status_of(got) == 200
    assert body(got) == GIF and len(GIF) == 43
    assert header(got, b"Content-Type") == b"image/gif"
    assert header(got, b"Content-Length") == b"43"
    assert header(got, b"Last-Modified") == b"Mon, 28 Sep 1970 06:00:00 GMT"
    assert header(got, b"ETag") is None

    got = get(port, b"/p.gif", headers=b"If-Modified-Since: "
              b"Mon, 28 Sep 1970 06:00:00 GMT\r\n")
    assert status_of(got) == 304
    got = get(port, b"/p.gif", method=b"HEAD")
    assert status_of(got) == 200 and body(got) == b""
    assert status_of(get(port, b"/p.gif", method=b"POST",
                         headers=b"Content-Length: 0\r\n")) == 405


def test_status_page_counts_the_request_itself(server, prefix):
    (prefix / "html").mkdir()
    port = free_port()
    start(server, port,
          "location = /st { stub_status; }\n"
          "location = /v { return 200 '$connections_active "
          "$connections_reading $connections_writing $connections_waiting'; }"
          "\nlocation = /w { if ($arg_x) { stub_status on; } }")
    got = get(port, b"/st")
    assert status_of(got) == 200
    assert header(got, b"Content-Type") == b"text/plain"
    text = body(got)
    m = re.fullmatch(rb"Active connections: (\d+) \n"
                     rb"server accepts handled requests\n"
                     rb" (\d+) (\d+) (\d+) \n"
                     rb"Reading: (\d+) Writing: (\d+) Waiting: (\d+) \n", text)
    assert m, text
    active, acc, handled, reqs, rd, wr, wa = map(int, m.groups())
    # the probe connections are closed: only this one is left
    assert (active, rd, wr, wa) == (1, 0, 1, 0)
    assert acc == handled and reqs >= 2 and acc >= 2
    assert int(header(got, b"Content-Length")) == len(text) <= 170

    # one idle keep-alive connection is waiting while another asks
    idle = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        idle.sendall(b"GET /v HTTP/1.1\r\nHost: x\r\n\r\n")
        first = idle.recv(4096)
        assert first.endswith(b"1 0 1 0"), first
        for _ in range(100):
            got = get(port, b"/v")
            if body(got) == b"2 0 1 1":
                break
            time.sleep(0.02)
        assert body(got) == b"2 0 1 1"
    finally:
        idle.close()

    assert status_of(get(port, b"/st", method=b"DELETE")) == 405
    assert status_of(get(port, b"/w?x=1")) == 200
    assert status_of(get(port, b"/w")) == 404


def ua_get(port, path, ua):
    headers = b"User-Agent: " + ua + b"\r\n" if ua is not None else b""
    return body(get(port, path, headers=headers))


def test_browser_classes(server, prefix):
    (prefix / "html").mkdir()
    port = free_port()
    start(server, port,
          "location /m { modern_browser msie 6.0; modern_browser gecko 1.9;\n"
          "  ancient_browser Lynx netscape4;\n"
          "  modern_browser_value yes;\n"
          "  return 200 '[$modern_browser|$ancient_browser|$msie]'; }\n"
          "location /u { modern_browser unlisted; ancient_browser Links;\n"
          "  return 200 '[$modern_browser|$ancient_browser]'; }\n")
    pad = b"Mozilla/4.0 (compatible; "     # the MSIE token is searched at 25
    for ua, want in [
            (pad + b"MSIE 5.5; Windows)", b"[|1|1]"),
            (pad + b"MSIE 6.01; Windows)", b"[yes||1]"),
            (pad + b"MSIE 7.0; Windows)", b"[yes||1]"),
            (pad + b"MSIE 6.0; Windows)", b"[yes||1]"),
            # 30 digits: very new, never wrapped round to an old number
            (pad + b"MSIE " + b"9" * 30 + b"; Windows)", b"[yes||1]"),
            (b"Mozilla/5.0 (X11; rv:1.8.1) Gecko/2008", b"[|1|]"),
            (b"Mozilla/5.0 (X11; rv:115.0) Gecko/20100101", b"[yes||]"),
            # without an opera entry of its own, Opera must be 4001000000
            (b"Opera/9.80 (X11; Linux)", b"[|1|]"),
            # no rule matched and no unlisted: ancient
            (b"curl/8.0", b"[|1|]"),
            (None, b"[|1|]")]:
        assert ua_get(port, b"/m", ua) == want, ua

    for ua, want in [(b"curl/8.0", b"[1|]"), (None, b"[1|]"),
                     (b"Links (2.1; Linux)", b"[|1]")]:
        assert ua_get(port, b"/u", ua) == want, ua


def test_netscape4_rule(server, prefix):
    (prefix / "html").mkdir()
    port = free_port()
    start(server, port, "location / { modern_browser unlisted;\n"
          "  ancient_browser netscape4;\n"
          "  return 200 '[$ancient_browser]'; }")
    assert ua_get(port, b"/", b"Mozilla/4.72 [en] (X11)") == b"[1]"
    assert ua_get(port, b"/", b"Mozilla/5.0 (X11; Linux)") == b"[]"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=")


def test_secure_link_md5_mode(server, prefix):
    (prefix / "html").mkdir()
    port = free_port()
    start(server, port,
          "location /s/ { secure_link $arg_md5,$arg_e;\n"
          "  secure_link_md5 \"$secure_link_expires$uri secret\";\n"
          "  return 200 '[$secure_link][$secure_link_expires]'; }\n"
          "location /n/ { secure_link $arg_md5;\n"
          "  secure_link_md5 \"$uri secret\";\n"
          "  return 200 '[$secure_link]'; }\n")
    sig = b64url(hashlib.md5(b"/n/f secret").digest())
    assert len(sig) == 22
    assert body(get(port, b"/n/f?md5=" + sig)) == b"[1]"
    # padding is optional, so "==" passes; one more character is too long
    assert body(get(port, b"/n/f?md5=" + sig + b"==")) == b"[1]"
    for bad in [sig[:-1], sig + b"AAA", sig[:-1] + b"!", b"",
                b64url(hashlib.md5(b"/n/g secret").digest())]:
        assert body(get(port, b"/n/f?md5=" + bad)) == b"[]", bad

    future = str(int(time.time()) + 3600).encode()
    past = b"1000000000"
    for e, want in [(future, b"1"), (past, b"0")]:
        s = b64url(hashlib.md5(e + b"/s/f secret").digest())
        got = body(get(port, b"/s/f?md5=" + s + b"&e=" + e))
        assert got == b"[" + want + b"][" + e + b"]"
    for e in [b"0", b"abc"]:
        s = b64url(hashlib.md5(e + b"/s/f secret").digest())
        assert body(get(port, b"/s/f?md5=" + s + b"&e=" + e)) == b"[][]"


def test_secure_link_secret_mode(server, prefix):
    (prefix / "html").mkdir()
    port = free_port()
    start(server, port,
          "location /p/ { secure_link_secret sEcret;\n"
          "  return 200 '[$secure_link]'; }\n")
    good = hashlib.md5(b"dir/file.txt" + b"sEcret").hexdigest().encode()
    assert body(get(port, b"/p/" + good + b"/dir/file.txt")) \
        == b"[dir/file.txt]"
    assert body(get(port, b"/p/" + good.upper() + b"/dir/file.txt")) \
        == b"[dir/file.txt]"
    wrong = good[:5] + (b"0" if good[5:6] != b"0" else b"1") + good[6:]
    for uri in [b"/p/" + wrong + b"/dir/file.txt",
                b"/p/" + good[:31] + b"/dir/file.txt",
                b"/p/" + good[:31] + b"g/dir/file.txt",
                b"/p/" + good + b"/",
                b"/p/" + good]:
        assert body(get(port, uri)) == b"[]", uri


def test_secure_link_secret_excludes_md5_mode(velno, prefix):
    (prefix / "conf" / "velno.conf").write_text(
        "events { }\nhttp { server { location / {\n"
        "  secure_link_secret x; secure_link $arg_s; } } }\n")
    got = velno("-t", "-p", str(prefix))
    assert got.returncode != 0
    assert b'"secure_link_secret" cannot be mixed with' in got.stderr


def test_browser_directive_errors(velno, prefix):
    for line, msg in [(b"modern_browser chrome 10;",
                       b'unknown browser name "chrome"'),
                      (b"modern_browser msie 6.x;",
                       b'invalid browser version "6.x"')]:
        (prefix / "conf" / "velno.conf").write_bytes(
            b"events { }\nhttp { " + line + b" }\n")
        got = velno("-t", "-p", str(prefix))
        assert got.returncode != 0 and msg in got.stderr, got.stderr


FLV_SIZE = 5000


def test_flv_start_offsets(server, prefix):
    html = prefix / "html"
    html.mkdir()
    data = os.urandom(FLV_SIZE)
    (html / "v.flv").write_bytes(data)
    (html / "d.flv").mkdir()
    port = free_port()
    start(server, port, "location ~ \\.flv$ { flv; }")
    hdr = b"FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00"

    got = get(port, b"/v.flv?start=1000")
    assert status_of(got) == 200
    assert header(got, b"Content-Length") == b"4013"
    assert body(got) == hdr + data[1000:]

    for q in [b"", b"?start=0", b"?start=5000", b"?start=-1", b"?start=abc",
              b"?other=1"]:
        got = get(port, b"/v.flv" + q)
        assert header(got, b"Content-Length") == b"5000", q
        assert body(got) == data, q

    got = get(port, b"/v.flv?start=4999", method=b"HEAD")
    assert header(got, b"Content-Length") == b"14" and body(got) == b""

    # a range applies to the body with its header
    got = get(port, b"/v.flv?start=1000", headers=b"Range: bytes=10-20\r\n")
    assert status_of(got) == 206
    assert body(got) == (hdr + data[1000:])[10:21]

    assert status_of(get(port, b"/none.flv")) == 404
    assert status_of(get(port, b"/v.flv", method=b"POST",
                         headers=b"Content-Length: 0\r\n")) == 405
