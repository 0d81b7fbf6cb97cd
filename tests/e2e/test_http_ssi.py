"""Server-side includes on the wire: static pages read in small output
buffers, so that commands fall across buffers, with echo and its
encodings, set, conditions with captures, errors and their texts,
includes."""
import re

import pytest

from server import Server, free_port, request, wait_for

ERR = b"[an error occurred while processing the directive]"


@pytest.fixture
def server(prefix):
    s = Server(prefix)
    yield s
    s.kill()


def start(server, prefix, extra=""):
    port = free_port()
    (prefix / "html").mkdir(exist_ok=True)
    (prefix / "html" / "probe.txt").write_bytes(b"ok")
    server.start("error_log logs/error.log info;\nmaster_process off;\n"
                 "events { }\nhttp {\n"
                 f"server {{\nlisten 127.0.0.1:{port};\nroot html;\n"
                 f"ssi on; output_buffers 1 5;\n{extra}\n}}\n}}\n")
    wait_for(lambda: get(port, "/probe.txt").startswith(b"HTTP/1.1 200"),
             what="a first answer")
    return port


def get(port, path, timeout=5.0):
    try:
        return request(port, f"GET {path} HTTP/1.0\r\n\r\n".encode(),
                       timeout=timeout)
    except OSError:
        return b""


def page(prefix, port, name, text):
    """The head and body of name holding text.  A page of thousands of
    includes takes seconds under the sanitizers on a loaded machine: the
    wait is generous, the answer is still checked whole."""
    (prefix / "html" / name).write_bytes(text)
    head, body = get(port, "/" + name, timeout=60.0).split(b"\r\n\r\n", 1)
    return head, body


def test_commands_across_small_buffers(server, prefix):
    port = start(server, prefix)

    head, body = page(prefix, port, "a.html",
                      b'<p><!--#set var="who" value="<b>W&amp;</b>" -->'
                      b'[<!--#echo var="who" -->]'
                      b'[<!--#echo var="who" encoding="none" -->]'
                      b'[<!--#echo var="who" -->]'
                      b'[<!--#echo var="nobody" -->]'
                      b'[<!--#echo var="nobody" default="" -->]'
                      b'[<!--#echo var="uri" -->]</p>')
    assert body == (b"<p>[&lt;b&gt;W&amp;amp;&lt;/b&gt;][<b>W&amp;</b>]"
                    b"[<b>W&amp;</b>][(none)][][/a.html]</p>")
    # the length and validators of the file no longer hold
    assert b"Content-Length" not in head
    assert b"Last-Modified" not in head
    assert b"ETag" not in head
    assert b"Accept-Ranges" not in head


def test_conditions_and_captures(server, prefix):
    port = start(server, prefix)

    _, body = page(prefix, port, "if.html",
                   b'<!--#set var="v" value="item42" -->'
                   b'<!--#if expr="$v = /^([a-z]+)(?<num>[0-9]+)\\$/" -->'
                   b'<!--#echo var="1" -->:<!--#echo var="num" -->'
                   b'<!--#elif expr="$v" -->no'
                   b'<!--#else -->never<!--#endif -->'
                   b'|<!--#if expr="$v != item42" -->x<!--#else -->y'
                   b'<!--#endif -->')
    assert body == b"item:42|y"


def test_errors_and_their_texts(server, prefix):
    port = start(server, prefix,
                 "location /quiet/ { ssi_silent_errors on; }")
    (prefix / "html" / "quiet").mkdir()

    doc = (b"a<!--#nosuch -->b<!--#else -->c<!--#" + b"n" * 33 + b" -->d"
           b'<!--#echo var="' + b"v" * 256 + b'" -->e')
    _, body = page(prefix, port, "e.html", doc)
    assert body == b"a" + ERR + b"b" + ERR + b"c" + ERR + b"d" + ERR + b"e"

    _, body = page(prefix, port, "quiet/e.html", doc)
    assert body == b"abcde"

    server.wait_log(b'invalid SSI command: "nosuch"')
    server.wait_log(b'invalid context of SSI command: "else"')

    # errmsg replaces the text; a "<!-" at the end is text
    _, body = page(prefix, port, "m.html",
                   b'<!--#config errmsg="[oops]" --><!--#bad -->tail<!-')
    assert body == b"[oops]tail<!-"


def test_dates(server, prefix):
    port = start(server, prefix)

    _, body = page(prefix, port, "d.html",
                   b'<!--#config timefmt="%s" --><!--#echo var="date_gmt" -->'
                   b'|<!--#config timefmt="%Y" --><!--#echo var="date_local" -->')
    secs, year = body.split(b"|")
    import time
    assert abs(int(secs) - time.time()) <= 2
    assert re.fullmatch(rb"20[0-9]{2}", year)


def test_includes_in_place_and_self_inclusion(server, prefix):
    port = start(server, prefix)
    (prefix / "html" / "dir").mkdir()
    (prefix / "html" / "dir" / "b.html").write_bytes(b"<B>")

    _, body = page(prefix, port, "dir/a.html",
                   b'a<!--#include virtual="b.html" -->z'
                   b'<!--#include virtual="b.html" set="v" -->'
                   b'[<!--#echo var="v" -->]')
    assert body == b"a<B>z[&lt;B&gt;]"

    # a page that includes itself stops at the subrequest depth
    (prefix / "html" / "self.html").write_bytes(
        b'x<!--#include virtual="self.html" -->')
    _, body = page(prefix, port, "self.html",
                   (prefix / "html" / "self.html").read_bytes())
    assert body.startswith(b"x" * 50)
    server.wait_log(b'subrequests cycle while processing "/self.html"')


def test_a_page_that_includes_itself_four_times(server, prefix):
    """4096 includes run; each of the thousands after them is refused
    with the error text, and the log says so once."""
    port = start(server, prefix,
                 "location = /four.html { output_buffers 2 32k; }")
    text = b"x" + b'<!--#include virtual="four.html" -->' * 4
    _, body = page(prefix, port, "four.html", text)
    assert body.count(b"x") == 4097
    assert body.count(ERR) > 12000
    log = server.log_text()
    assert log.count(b"too many SSI includes") == 1
    assert (b'too many SSI includes while processing "/four.html", '
            b'the rest are refused') in log
    assert get(port, "/probe.txt").endswith(b"\r\n\r\nok")
