"""Charset conversion on the wire: static files recoded through maps that
iconv generates, read in small output buffers so that characters fall
across buffers, and compared with iconv's own output; the charset
parameter of the type."""
import subprocess

import pytest

from server import Server, free_port, request, wait_for


@pytest.fixture
def server(prefix):
    s = Server(prefix)
    yield s
    s.kill()


def iconv(data, src, dst):
    return subprocess.run(["iconv", "-f", src, "-t", dst], input=data,
                          stdout=subprocess.PIPE, check=True,
                          timeout=10).stdout


def map_block(src_name, iconv_name, dst_name):
    """A charset_map block of the bytes 0x80-0xFF iconv can convert."""
    lines = []
    for c in range(0x80, 0x100):
        try:
            out = iconv(bytes([c]), iconv_name,
                        "UTF-8" if dst_name == "utf-8" else dst_name)
        except subprocess.CalledProcessError:
            continue
        lines.append(f"{c:02X} {out.hex().upper()};")
    return (f"charset_map {src_name} {dst_name} {{\n" + "\n".join(lines)
            + "\n}\n")


def start(server, prefix, locations):
    port = free_port()
    (prefix / "html").mkdir(exist_ok=True)
    maps = (map_block("koi8-r", "KOI8-R", "utf-8")
            + map_block("windows-1251", "CP1251", "utf-8"))
    server.start("error_log logs/error.log info;\nmaster_process off;\n"
                 f"events {{ }}\nhttp {{\n{maps}\n"
                 f"server {{\nlisten 127.0.0.1:{port};\nroot html;\n"
                 f"output_buffers 1 7;\n{locations}\n}}\n}}\n")
    (prefix / "html" / "probe.txt").write_bytes(b"ok")
    wait_for(lambda: get(port, "/probe.txt").startswith(b"HTTP/1.1 200"),
             what="a first answer")
    return port


def get(port, path):
    try:
        return request(port, f"GET {path} HTTP/1.0\r\n\r\n".encode())
    except OSError:
        return b""


def split(reply):
    head, body = reply.split(b"\r\n\r\n", 1)
    return head, body


TEXT = ("Съешь же ещё этих мягких французских булок, да выпей чаю. "
        "ЁЖИК В ТУМАНЕ. 0123456789 <b>&amp;</b>\n") * 5


@pytest.mark.parametrize("charset,iconv_name", [
    ("koi8-r", "KOI8-R"),
    ("windows-1251", "CP1251"),
])
def test_single_byte_to_utf8(server, prefix, charset, iconv_name):
    port = start(server, prefix,
                 f"location / {{ charset utf-8; source_charset {charset}; }}")
    data = TEXT.encode(iconv_name.replace("CP", "cp"))
    (prefix / "html" / "page.html").write_bytes(data)

    head, body = split(get(port, "/page.html"))
    assert b"\r\nContent-Type: text/html; charset=utf-8" in head
    assert b"Content-Length" not in head
    assert body == iconv(data, iconv_name, "UTF-8")


def test_utf8_to_single_byte_with_references(server, prefix):
    port = start(server, prefix,
                 "location / { charset koi8-r; source_charset utf-8; }")
    text = TEXT + "€ 中 😀 end"
    (prefix / "html" / "page.html").write_bytes(text.encode())

    head, body = split(get(port, "/page.html"))
    assert b"charset=koi8-r" in head
    want = iconv(TEXT.encode(), "UTF-8", "KOI8-R") + \
        b"&#8364; &#20013; &#128512; end"
    assert body == want


def test_invalid_utf8_and_a_cut_end(server, prefix):
    port = start(server, prefix,
                 "location / { charset koi8-r; source_charset utf-8; }")
    (prefix / "html" / "bad.html").write_bytes(
        b"a\xc0\x80b\xf8c\x80d\xd0")

    head, body = split(get(port, "/bad.html"))
    assert body == b"a??b?c?d?"


def test_charset_parameter_by_type(server, prefix):
    port = start(server, prefix, "location / { charset utf-8; }")
    (prefix / "html" / "img.gif").write_bytes(b"GIF89a")
    (prefix / "html" / "page.html").write_bytes(b"plain")

    head, body = split(get(port, "/page.html"))
    assert b"Content-Type: text/html; charset=utf-8\r\n" in head
    assert body == b"plain"

    head, _ = split(get(port, "/img.gif"))
    assert b"charset" not in head
