"""Directory listings: the four formats parsed by real parsers, names
that need escaping, hidden names, names Linux allows and Windows does
not, HEAD, callbacks and a large directory."""
import json
import os
import xml.etree.ElementTree as ET

from server import free_port
from test_static import MIME_TYPES, get, header, start, status_of
from test_http_response import split

ODD = ["a<b", "x&y", 'q"t', "p%20c", "sp ace", "\u00e9t\u00e9",
       "ctl\x01x"]


def tree(prefix, many=0):
    html = prefix / "html"
    d = html / "list"
    d.mkdir(parents=True)
    for n in ODD:
        (d / n).write_bytes(b"12345")
    (d / ".hidden").write_bytes(b"h")
    (d / "sub").mkdir()
    (d / "zz").mkdir()
    # a name that is not UTF-8 is left out
    os.close(os.open(os.fsencode(str(d)) + b"/bad\xff",
                     os.O_CREAT | os.O_WRONLY, 0o644))
    os.symlink("sub", d / "link")
    (html / "empty").mkdir()
    big = html / "big"
    big.mkdir()
    for i in range(many):
        (big / f"f{i:05d}").write_bytes(b"")
    return html


CONF = ("location /list/ { autoindex on; }\n"
        "location /empty/ { autoindex on; }\n"
        "location /big/ { autoindex on; autoindex_format json; }\n"
        "location /j/ { alias {html}/list/; autoindex on; "
        "autoindex_format json; }\n"
        "location /p/ { alias {html}/list/; autoindex on; "
        "autoindex_format jsonp; }\n"
        "location /x/ { alias {html}/list/; autoindex on; "
        "autoindex_format xml; }\n"
        "location /e/ { alias {html}/empty/; autoindex on; "
        "autoindex_format xml; }\n"
        "location /none/ { autoindex on; }\n")


def run(server, prefix, many=0):
    html = tree(prefix, many)
    port = free_port()
    start(server, port, CONF.replace("{html}", str(html)),
          extra="charset utf-8;")
    return port


def test_listings_in_every_format(server, prefix):
    port = run(server, prefix)
    expected = sorted(["sub", "zz"]) + sorted(ODD + ["link"])

    # JSON: parsed by the standard parser, directories first
    got = get(port, b"/j/")
    assert header(got, b"Content-Type") == b"application/json"
    items = json.loads(split(got)[1])
    assert [i["name"] for i in items] == expected
    kinds = {i["name"]: i["type"] for i in items}
    assert kinds["sub"] == "directory" and kinds["link"] == "file"
    assert all(i["size"] == 5 for i in items if i["name"] in ODD)

    # JSONP, and JSON without a callback
    got = get(port, b"/p/?callback=my.cb_1")
    assert header(got, b"Content-Type").startswith(b"application/javascript")
    text = split(got)[1]
    assert text.startswith(b"/* callback */\r\nmy.cb_1([")
    assert text.endswith(b"]);")
    assert json.loads(text[len(b"/* callback */\r\nmy.cb_1("):-2]) == items
    got = get(port, b"/p/")
    assert header(got, b"Content-Type") == b"application/json"
    for cb in [b"a(b", b"c" * 129, b"x%3Bb"]:
        assert status_of(get(port, b"/p/?callback=" + cb)) == 400, cb
    assert status_of(get(port, b"/p/?callback=" + b"c" * 128)) == 200
    log = server.log.read_bytes()
    assert b'client sent invalid callback name: "a(b"' in log
    assert b"client sent too long callback name" in log

    # XML: well-formed even with a control byte in a name
    got = get(port, b"/x/")
    assert header(got, b"Content-Type") == b"text/xml; charset=utf-8"
    root = ET.fromstring(split(got)[1])
    names = [(e.tag, e.text) for e in root]
    want = [("directory", n) for n in ["sub", "zz"]] + \
        [("file", n.replace("\x01", "\ufffd")) for n in sorted(ODD + ["link"])]
    assert names == want
    assert root[0].get("mtime").endswith("Z")
    assert ET.fromstring(split(get(port, b"/e/"))[1]).tag == "list"


def test_html_lines(server, prefix):
    port = run(server, prefix)
    got = get(port, b"/list/")
    assert status_of(got) == 200
    assert header(got, b"Content-Type") == b"text/html; charset=utf-8"
    assert header(got, b"Content-Length") is None
    lines = split(got)[1].split(b"\r\n")
    assert lines[:4] == [b"<html>", b"<head><title>Index of /list/</title>"
                         b"</head>", b"<body>",
                         b'<h1>Index of /list/</h1><hr><pre><a href="../">'
                         b"../</a>"]
    rows = lines[4:-3]
    assert lines[-3:] == [b"</pre><hr></body>", b"</html>", b""]
    hrefs = [r.split(b'"')[1] for r in rows]
    assert hrefs == [b"sub/", b"zz/", b"a%3Cb", b"ctl%01x", b"link",
                     b"p%2520c", b"q%22t", b"sp%20ace", b"x%26y",
                     b"%C3%A9t%C3%A9"]
    by = dict(zip(hrefs, rows))
    assert by[b"sub/"].startswith(b'<a href="sub/">sub/</a>' + b" " * 46 + b" ")
    assert by[b"sub/"].endswith(b" " * 18 + b"-")
    assert by[b"a%3Cb"].startswith(b'<a href="a%3Cb">a&lt;b</a>' + b" " * 47)
    assert by[b"q%22t"].startswith(b'<a href="q%22t">q&quot;t</a>')
    # padded by characters: a two-letter accented name is 3 characters
    assert by[b"%C3%A9t%C3%A9"].startswith(
        '<a href="%C3%A9t%C3%A9">\u00e9t\u00e9</a>'.encode() + b" " * 47 + b" ")
    assert all(r.endswith(b" " * 18 + b"5") for r in rows[2:] if b"link" not in r)
    assert b".hidden" not in got and b"bad" not in got

    # HEAD: the header only
    got = get(port, b"/list/", method=b"HEAD")
    assert status_of(got) == 200 and split(got)[1] == b""
    # empty: the parent line only
    body = split(get(port, b"/empty/"))[1]
    assert body.count(b"<a href") == 1
    assert status_of(get(port, b"/none/")) == 404


def test_a_large_directory(server, prefix):
    port = run(server, prefix, 10000)
    items = json.loads(split(get(port, b"/big/"))[1])
    assert len(items) == 10000
    assert [i["name"] for i in items] == [f"f{i:05d}" for i in range(10000)]
