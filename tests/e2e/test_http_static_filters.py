"""Response filters on served files with fixed modification times: byte
ranges (curl -r, multipart parsed with Python's email package, 416 and the
guards), conditional requests, If-Range, gzip, gunzip of precompressed
files, expires from the modification time and add_trailer bytes."""
import email
import email.policy
import gzip
import os
import re
import subprocess
import zlib

import pytest

from httpsite import exchange
from server import Server, free_port, wait_for

MTIME = 1000000000                           # Sun, 09 Sep 2001 01:46:40 GMT
LM = "Sun, 09 Sep 2001 01:46:40 GMT"
SIZE = 10000
TAIL = b"<hr><center>velno/1.31.2</center>\r\n</body>\r\n</html>\r\n"


@pytest.fixture
def server(prefix):
    s = Server(prefix)
    yield s
    s.kill()


def content(n=SIZE):
    """Deterministic text that compresses a few times."""
    words, x = [], 7
    while sum(len(w) + 1 for w in words) < n:
        x = (x * 1103515245 + 12345) % (1 << 31)
        words.append("w%d" % (x % 211))
    return (" ".join(words)).encode()[:n]


def docroot(prefix):
    html = prefix / "html"
    html.mkdir()
    f = html / "f.html"
    f.write_bytes(content())
    os.utime(f, (MTIME, MTIME))
    return html


def etag():
    return '"%x-%x"' % (MTIME, SIZE)


def start(server, port, body, extra=""):
    server.start(f"error_log logs/error.log info;\nevents {{ }}\n"
                 f"http {{\ndefault_type text/plain;\n{extra}\n"
                 f"server {{\nlisten 127.0.0.1:{port};\n"
                 f"root {server.prefix}/html;\n{body}\n}}\n}}\n")
    wait_for(lambda: answers(port), what="a first answer")
    return server


def answers(port):
    try:
        return exchange(port, b"GET / HTTP/1.0\r\n\r\n", timeout=2.0) != b""
    except OSError:
        return False


def get(port, path="/f.html", headers=b"", method=b"GET",
        version=b"HTTP/1.0"):
    """The status, the header lines as (lower-case name, value) pairs and
    the body of one exchange."""
    raw = exchange(port, method + b" " + path.encode() + b" " + version
                   + b"\r\n" + headers + b"\r\n")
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


# -- ranges -----------------------------------------------------------------

def test_single_ranges_with_curl(server, prefix):
    docroot(prefix)
    port = free_port()
    start(server, port, "")
    data = content()
    for byte_range, part in (("0-99", data[:100]), ("9990-", data[9990:]),
                       ("-500", data[-500:]), ("100-100", data[100:101]),
                       ("9000-20000", data[9000:])):
        out = subprocess.run(["curl", "-s", "--max-time", "10", "-r", byte_range,
                              f"http://127.0.0.1:{port}/f.html"],
                             stdout=subprocess.PIPE, timeout=20,
                             check=True).stdout
        assert out == part, byte_range

    status, fields, body = get(port, headers=b"Range: bytes=-20000\r\n")
    assert status == 206
    assert field(fields, "content-range") == "bytes 0-9999/10000"
    assert body == data


def test_multipart_ranges(server, prefix):
    docroot(prefix)
    port = free_port()
    start(server, port, "")
    data = content()
    ranges = [(0, 0), (9999, 9999), (100, 199), (50, 149)]
    byte_range = ",".join("%d-%d" % r for r in ranges)
    status, fields, body = get(port, headers=b"Range: bytes=" + byte_range.encode()
                               + b"\r\n")
    assert status == 206
    ctype = field(fields, "content-type")
    m = re.fullmatch(r"multipart/byteranges; boundary=(\d{11})", ctype)
    assert m, ctype
    assert int(field(fields, "content-length")) == len(body)
    assert field(fields, "accept-ranges") is None
    assert body.endswith(b"\r\n--" + m.group(1).encode() + b"--\r\n")

    msg = email.message_from_bytes(
        b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body,
        policy=email.policy.HTTP)
    parts = list(msg.iter_parts())
    assert len(parts) == len(ranges)
    for (first, last), part in zip(ranges, parts):
        assert part["Content-Type"] == "text/html"
        assert part["Content-Range"] == "bytes %d-%d/%d" % (first, last,
                                                             SIZE)
        assert part.get_payload(decode=True) == data[first:last + 1]


def test_not_satisfiable_and_bad_ranges(server, prefix):
    docroot(prefix)
    port = free_port()
    start(server, port, "location /one/ { alias " + str(prefix / "html")
          + "/; max_ranges 1; }\nlocation /none/ { alias "
          + str(prefix / "html") + "/; max_ranges 0; }")

    status, fields, body = get(port, headers=b"Range: bytes=20000-\r\n")
    assert status == 416
    assert field(fields, "content-range") == "bytes */10000"
    assert field(fields, "content-length") == "197"
    assert len(body) == 197 and body.endswith(TAIL)
    assert b"416 Requested Range Not Satisfiable" in body

    single = ",".join("%d-%d" % (i, i) for i in range(0, 1200, 2))
    cases = [
        (b"bytes=", 200), (b"bytes=abc", 416), (b"bytes=-", 416),
        (b"bytes=5-3", 416), (b"bytes=0-0,", 416),
        (b"bytes=99999999999999999999-", 416),
        (b"bytes=0-99999999999999999999", 416),
        (b"bytes=9223372036854775808-", 416),
        (b"bytes=0-5000,2000-9999,1-9999", 200),     # more than the file
        (b"bytes=" + single.encode(), 200),          # 600 tiny ranges
        (b"chars=0-1", 200),
    ]
    data = content()
    for value, expect in cases:
        status, fields, body = get(port, headers=b"Range: " + value + b"\r\n")
        assert status == expect, value[:40]
        if expect == 200:
            assert field(fields, "accept-ranges") == "bytes"
            assert body == data
            assert field(fields, "content-length") == str(SIZE)

    # max_ranges 1 declines two ranges; 0 turns ranges off
    status, fields, body = get(port, "/one/f.html",
                               b"Range: bytes=0-1,5-6\r\n")
    assert status == 200 and body == data
    status, fields, body = get(port, "/one/f.html", b"Range: bytes=0-1\r\n")
    assert status == 206 and body == data[:2]
    status, fields, body = get(port, "/none/f.html", b"Range: bytes=0-1\r\n")
    assert status == 200 and field(fields, "accept-ranges") is None


@pytest.mark.parametrize("if_range, status", [
    (LM, 206),
    ("Sun, 09 Sep 2001 01:46:41 GMT", 200),
    (None, 206),
    ("etag", 206),
    ("W/etag", 200),
    ('"other"', 200),
    ("not a date", 200),
])
def test_if_range(server, prefix, if_range, status):
    docroot(prefix)
    port = free_port()
    start(server, port, "")
    headers = b"Range: bytes=0-9\r\n"
    if if_range is not None:
        value = if_range.replace("etag", etag())
        headers += b"If-Range: " + value.encode() + b"\r\n"
    got, fields, body = get(port, headers=headers)
    assert got == status
    assert body == (content()[:10] if status == 206 else content())


def test_weakened_etag_never_matches_if_range(server, prefix):
    docroot(prefix)
    port = free_port()
    start(server, port, 'add_header ETag "W/\\"%x-%x\\"";' % (MTIME, SIZE))
    status, fields, body = get(port, headers=b"Range: bytes=0-9\r\n"
                               b"If-Range: W/" + etag().encode() + b"\r\n")
    assert field(fields, "etag") == "W/" + etag()
    assert status == 200 and body == content()


# -- conditional requests ---------------------------------------------------

@pytest.mark.parametrize("headers, status", [
    ("If-Modified-Since: " + LM, 304),
    ("If-Modified-Since: Sun, 09 Sep 2001 01:46:41 GMT", 200),
    ("If-Modified-Since: not a date", 200),
    ("If-None-Match: etag", 304),
    ("If-None-Match: W/etag", 304),
    ('If-None-Match: "x", etag', 304),
    ('If-None-Match: "x",, \t"y"', 200),
    ('If-None-Match: "open', 200),
    ("If-None-Match: *", 304),
    ("If-Match: etag", 200),
    ("If-Match: W/etag", 412),
    ('If-Match: "x"', 412),
    ("If-Unmodified-Since: " + LM, 200),
    ("If-Unmodified-Since: Sun, 09 Sep 2001 01:46:39 GMT", 412),
    ("If-Modified-Since: " + LM + '\r\nIf-None-Match: "x"', 200),
])
def test_conditional_requests(server, prefix, headers, status):
    docroot(prefix)
    port = free_port()
    start(server, port, "")
    got, fields, body = get(port, headers=headers.replace("etag", etag())
                            .encode() + b"\r\n")
    assert got == status
    if status == 304:
        assert field(fields, "last-modified") == LM
        assert field(fields, "etag") == etag()
        for gone in ("content-type", "content-length", "accept-ranges"):
            assert field(fields, gone) is None, gone
        assert body == b""
    elif status == 412:
        assert field(fields, "content-length") == "173"
        assert body.endswith(TAIL)
    else:
        assert body == content()


def test_if_modified_since_before(server, prefix):
    docroot(prefix)
    port = free_port()
    start(server, port, "if_modified_since before;")
    status, _, _ = get(port, headers=b"If-Modified-Since: Sun, 09 Sep 2001 "
                       b"01:46:41 GMT\r\n")
    assert status == 304
    status, _, _ = get(port, headers=b"If-Modified-Since: Sun, 09 Sep 2001 "
                       b"01:46:39 GMT\r\n")
    assert status == 200


# -- gzip and gunzip -----------------------------------------------------------

def test_gzip_of_a_file(server, prefix):
    docroot(prefix)
    port = free_port()
    start(server, port, "gzip on; gzip_http_version 1.0;")
    status, fields, body = get(port, headers=b"Accept-Encoding: gzip\r\n"
                               b"Range: bytes=0-9\r\n")
    assert status == 200
    assert field(fields, "content-encoding") == "gzip"
    assert field(fields, "etag") == "W/" + etag()
    assert field(fields, "accept-ranges") is None
    d = zlib.decompressobj(31)
    assert d.decompress(body) == content()
    assert d.eof and d.unused_data == b""


def gz_files(html):
    one = content(3000)
    (html / "one.html.gz").write_bytes(gzip.compress(one))
    (html / "two.html.gz").write_bytes(gzip.compress(one[:1000])
                                       + gzip.compress(one[1000:]))
    full = gzip.compress(one)
    (html / "cut.html.gz").write_bytes(full[:len(full) // 2])
    (html / "junk.html.gz").write_bytes(full + b"garbage!")
    (html / "bad.html.gz").write_bytes(b"\x1f\x8b\x08\x00" + b"\xff" * 100)
    return one


def test_gunzip_of_precompressed_files(server, prefix):
    html = docroot(prefix)
    one = gz_files(html)
    port = free_port()
    start(server, port, "gzip_static always; gunzip on; gzip_vary on;"
          " gzip_http_version 1.0;")

    for name in ("one", "two"):
        status, fields, body = get(port, "/%s.html" % name)
        assert status == 200, name
        assert field(fields, "content-encoding") is None
        assert field(fields, "content-length") is None
        assert field(fields, "vary") == "Accept-Encoding"
        assert body == one, name

    # a client that takes gzip gets the file as it is
    status, fields, body = get(port, "/two.html",
                               b"Accept-Encoding: gzip\r\n")
    assert field(fields, "content-encoding") == "gzip"
    assert body == (html / "two.html.gz").read_bytes()

    for name, message in (("cut", b"inflate() returned -5 on response end"),
                          ("junk", b"inflate() failed: "),
                          ("bad", b"inflate() failed: ")):
        # the response ends as an error: the connection closes before a
        # whole body (or before anything, when all of it was held back)
        raw = exchange(port, b"GET /%s.html HTTP/1.0\r\n\r\n"
                       % name.encode())
        if raw:
            assert raw.startswith(b"HTTP/1.1 200 "), name
            assert len(raw.partition(b"\r\n\r\n")[2]) < len(one), name
        server.wait_log(message)


def test_precompressed_file_is_not_compressed_twice(server, prefix):
    """gzip and gunzip together: a gzip client gets the file's own gzip
    stream, not one compressed again."""
    html = docroot(prefix)
    one = gz_files(html)
    port = free_port()
    start(server, port, "gzip_static always; gunzip on; gzip on;"
          " gzip_http_version 1.0;")
    status, fields, body = get(port, "/one.html",
                               b"Accept-Encoding: gzip\r\n")
    assert field(fields, "content-encoding") == "gzip"
    assert gzip.decompress(body) == one


# -- expires and trailers -----------------------------------------------------

def test_expires_from_the_modification_time(server, prefix):
    docroot(prefix)
    port = free_port()
    start(server, port, "expires modified +1h;")
    status, fields, _ = get(port)
    assert field(fields, "expires") == "Sun, 09 Sep 2001 02:46:40 GMT"
    assert field(fields, "cache-control") == "no-cache"


def test_add_trailer_bytes(server, prefix):
    docroot(prefix)
    port = free_port()
    start(server, port, "add_trailer X-Trailer done; add_trailer X-Uri $uri;"
          " add_trailer X-Never no always; add_trailer X-Empty \"\";")
    raw = exchange(port, b"GET /f.html HTTP/1.1\r\nHost: a\r\n"
                   b"Connection: close\r\n\r\n")
    head, _, body = raw.partition(b"\r\n\r\n")
    assert b"\r\nTransfer-Encoding: chunked" in head
    assert b"\r\nContent-Length" not in head
    assert body.endswith(b"\r\n0\r\nX-Trailer: done\r\nX-Uri: /f.html\r\n"
                         b"X-Never: no\r\n\r\n")
    # the chunks carry the file
    data, rest = b"", body
    while True:
        size, _, rest = rest.partition(b"\r\n")
        n = int(size, 16)
        if n == 0:
            break
        data += rest[:n]
        rest = rest[n + 2:]
    assert data == content()
