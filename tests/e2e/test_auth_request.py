"""auth_request end to end against local locations: statuses that grant,
refuse and fail, variables set from the subrequest, bodies left to the
main request, and satisfy any.  (Challenges need a service that sends
them: local locations run no header filters in subrequests.)"""
from access_util import start, get, status, body, headers, exchange

BODY = r"""
    location = /ok { return 204; }
    location = /no401 { return 401; }
    location = /no403 { return 403; }
    location = /gone { return 404; }
    location = /moved { return 302 /elsewhere; }
    location = /boom { return 500; }

    location /a {
        auth_request /ok;
        auth_request_set $where $uri;
        auth_request_set $how $request_method;
        test_value "in:$how:$where:$uri";
        location /a/off { auth_request off; test_value off; }
    }
    location /b { auth_request /no401; test_value b; }
    location /c { auth_request /no403; test_value c; }
    location /d { auth_request /gone; test_value d; }
    location /e { auth_request /moved; test_value e; }
    location /f { auth_request /boom; test_value f; }
    location /post { auth_request /ok; test_body "[$request_body]"; }
    location /sat { satisfy any; allow 127.0.0.2; deny all;
                    auth_request /no401; test_value sat; }
    location /early { test_value "[$never]"; }
    location /late { auth_request /ok; auth_request_set $never ok;
                     test_value "[$never]"; }
"""


def test_statuses(server):
    port = start(server, BODY)
    resp = get(port, "/a")
    assert status(resp) == 200
    # the values are the subrequest's, set in the main request
    assert body(resp) == b"in:GET:/ok:/a"
    assert body(get(port, "/a/off")) == b"off"
    assert status(get(port, "/b")) == 401
    assert status(get(port, "/c")) == 403
    for path, code in [("/d", 404), ("/e", 302), ("/f", 500)]:
        assert status(get(port, path)) == 500, path
        server.wait_log(f"auth request unexpected status: {code}".encode())


def test_body_stays_with_the_main_request(server):
    port = start(server, BODY)
    resp = exchange(port, b"POST /post HTTP/1.0\r\nHost: h\r\n"
                    b"Content-Length: 5\r\n\r\nhello")
    assert status(resp) == 200
    assert body(resp) == b"[hello]"


def test_satisfy_any_and_unset_variables(server):
    port = start(server, BODY)
    assert status(get(port, "/sat", source="127.0.0.2")) == 200
    assert status(get(port, "/sat", source="127.0.0.3")) == 401
    # read before any subrequest has set it, the variable is not found
    assert body(get(port, "/early")) == b"[]"
    assert body(get(port, "/late")) == b"[ok]"


def test_directive_errors(velno, prefix):
    for text, message in [
            ("auth_request_set who x;", b'invalid variable name "who"'),
            ("auth_request /a; auth_request /b;", b"is duplicate")]:
        (prefix / "conf" / "velno.conf").write_text(
            "events { }\nhttp { server { location / { " + text + " } } }\n")
        p = velno("-p", str(prefix), "-t")
        assert p.returncode != 0, text
        assert message in p.stderr, p.stderr
