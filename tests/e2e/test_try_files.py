"""try_files and mirror end to end: files, directories, codes, fallback
URIs with and without their own arguments, named locations, alias, names
from variables that climb out, and background mirrors with the body."""
from access_util import start, get, status, body, headers, exchange
from server import wait_for

BODY = r"""
    root html;
    location / { try_files $uri $uri/ =404; }
    location /fb { try_files /nothing /show; }
    location /fba { try_files /nothing /show?$args&more=1; }
    location /named { try_files /nothing @back; }
    location @back { test_value "back:$uri"; }
    location = /show { test_value "show:$uri:$args"; }
    location /last { try_files /nothing /a.txt; }
    location = /a.txt { test_value redirected; }
    location /al/ { alias html/f/; try_files $uri =404; }
    location /up/ { try_files /f/$arg_p =404; }
    location /upfb { try_files /nothing /f/$arg_p; }
"""


def site(prefix):
    html = prefix / "html"
    (html / "dir").mkdir(parents=True)
    (html / "f").mkdir()
    (html / "b.txt").write_text("bee")
    (html / "f" / "x.txt").write_text("ex")
    (prefix / "secret.txt").write_text("secret")


def test_files_dirs_and_fallbacks(server, prefix):
    site(prefix)
    port = start(server, BODY)
    assert body(get(port, "/b.txt")) == b"bee"
    # a directory without its slash: found by "$uri/", answered with 301
    resp = get(port, "/dir")
    assert status(resp) == 301
    assert headers(resp, "Location")[0].endswith(b"/dir/")
    assert status(get(port, "/nope")) == 404
    # the fallback URI keeps only the arguments it carries
    assert body(get(port, "/fb?x=1")) == b"show:/show:"
    assert body(get(port, "/fba?x=1")) == b"show:/show:x=1&more=1"
    assert body(get(port, "/named/q")) == b"back:/named/q"
    # the last parameter is a URI, never tested as a file
    assert body(get(port, "/last")) == b"redirected"
    assert body(get(port, "/al/x.txt")) == b"ex"
    assert status(get(port, "/al/y.txt")) == 404


def test_names_from_variables_do_not_climb_out(server, prefix):
    site(prefix)
    port = start(server, BODY)
    assert body(get(port, "/up/?p=x.txt")) == b"ex"
    for p in ["../../secret.txt", "../secret.txt", "..%2F..%2Fsecret.txt",
              "a/../../../secret.txt"]:
        resp = get(port, "/up/?p=" + p)
        assert status(resp) == 404, p
        assert b"secret" not in body(resp)
    server.wait_log(b"unsafe URI")
    assert status(get(port, "/upfb?p=../../secret.txt")) == 400


def test_configuration_errors(velno, prefix):
    for text, message in [
            ("try_files a =1000;", b'invalid code "=1000"'),
            ("try_files a =x;", b'invalid code "=x"'),
            ("try_files a b; try_files c d;", b"is duplicate"),
            ("mirror off; mirror /m;", b"is duplicate"),
            ("mirror /m; mirror off;", b"is duplicate")]:
        (prefix / "conf" / "velno.conf").write_text(
            "events { }\nhttp { server { location / { " + text + " } } }\n")
        p = velno("-p", str(prefix), "-t")
        assert p.returncode != 0, text
        assert message in p.stderr, p.stderr


MIRROR = r"""
    location /m {
        mirror /mirror1;
        mirror /mirror2;
        mirror /missing;
        test_body "main:$request_body";
        location /m/off { mirror off; test_value off; }
        location /m/nobody { mirror_request_body off; test_body "nb"; }
    }
    location = /mirror1 {
        rewrite_log on;
        set $b $request_body;
        rewrite ^ /seen1-$request_method-$b break;
        return 204;
    }
    location = /mirror2 {
        rewrite_log on;
        rewrite ^ /seen2-$args break;
        return 204;
    }
"""


def test_mirrors(server):
    port = start(server, MIRROR, level="notice")
    resp = exchange(port, b"POST /m?q=1 HTTP/1.0\r\nHost: h\r\n"
                    b"Content-Length: 5\r\n\r\nhello")
    assert status(resp) == 200
    # the body was read once, for the main request and the mirrors
    assert body(resp) == b"main:hello"
    server.wait_log(b'rewritten data: "/seen1-POST-hello"')
    server.wait_log(b'rewritten data: "/seen2-q=1"')
    assert status(get(port, "/m/off")) == 200
    # a request without a body is mirrored as well
    resp = get(port, "/m?g=1")
    assert status(resp) == 200 and body(resp) == b"main:"
    server.wait_log(b'rewritten data: "/seen2-g=1"')
    resp = exchange(port, b"POST /m/nobody HTTP/1.0\r\nHost: h\r\n"
                    b"Content-Length: 3\r\n\r\nabc")
    assert body(resp) == b"nb"
    wait_for(lambda: server.log_text().count(b"/seen1-POST") >= 2,
             what="the mirror without the body")
