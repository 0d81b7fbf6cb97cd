"""The proxy's rewriting of what an upstream says about itself, end to
end through test_upstream (which carries the same rows): Location,
Refresh and Set-Cookie lines of a real response, and decoded values in a
replacement that must not add header lines."""
import pytest

from rewrite_util import exchange
from test_upstream import start, get, peers  # noqa: F401 (fixture)
from upstream_peers import reply


def lines(resp, name):
    head = resp.partition(b"\r\n\r\n")[0]
    out = []
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == name.lower().encode():
            out.append(v.strip())
    return out


@pytest.mark.each_method
def test_location_refresh_and_cookies_of_a_response(server, peers):
    p = peers(reply(302, b"", headers=[
        "Location: http://up/x/page?q=1",
        "Refresh: 3; url=http://up/x/r",
        "Set-Cookie: s=1;  Path=/x/deep ;HttpOnly",
        "Set-Cookie: o=2;  Path=/elsewhere",
        "Set-Cookie: nameless; Path=/x/",
    ]))
    port = start(server, f"""
        location /a/ {{ test_upstream {p.addr};
            test_upstream_redirect http://up/x/ /a/;
            test_upstream_cookie_path /x/ /a/;
            test_upstream_cookie_flags s secure samesite=strict; }}
        location /keep/ {{ test_upstream {p.addr};
            test_upstream_redirect off; }}
    """)
    r = get(port, "/a/")
    assert lines(r, "Location")[0].endswith(b"/a/page?q=1"), r
    assert lines(r, "Refresh") == [b"3; url=/a/r"]
    assert lines(r, "Set-Cookie") == [
        b"s=1; Path=/a/deep; HttpOnly; Secure; SameSite=Strict",
        b"o=2;  Path=/elsewhere",
        b"nameless; Path=/x/",
    ]

    r = get(port, "/keep/")
    assert lines(r, "Location") == [b"http://up/x/page?q=1"]
    assert lines(r, "Refresh") == [b"3; url=http://up/x/r"]


def test_decoded_captures_in_a_replacement_add_no_header_line(server, peers):
    p = peers(reply(302, b"", headers=["Location: http://up/k",
                                       "Set-Cookie: c=1; Path=/p"]))
    port = start(server, f"""
        location ~ "(?s)^/c/(.*)$" {{ test_upstream {p.addr};
            test_upstream_redirect http://up/ /$1/;
            test_upstream_cookie_path /p /$1; }}
    """)
    r = get(port, "/c/x%0D%0AX-Injected:%20yes%0D%0A")
    head = r.partition(b"\r\n\r\n")[0]
    assert b"X-Injected" not in [h.partition(b":")[0]
                                 for h in head.split(b"\r\n")], r
    assert lines(r, "Location")[0].endswith(
        b"/x%0D%0AX-Injected: yes%0D%0A/k"), r
    assert lines(r, "Set-Cookie") == [
        b"c=1; Path=/x%0D%0AX-Injected: yes%0D%0A"]


def test_proxy_pass_rewrites_by_default_and_as_told(server):
    from test_proxy_request import start as proxy_start
    from proxy_peers import RawPeer, ok

    def answer(req):
        return ok(b"", "302 Found", headers=[
            f"Location: http://{p.addr}/b/next",
            "Refresh: 1; url=http://up/b/r",
            "Set-Cookie: s=1; Domain=.up.internal; Path=/b/",
        ])(req)
    p = RawPeer(answer)
    try:
        port = proxy_start(server, f"""
            location /a/ {{ proxy_pass http://{p.addr}/b/; }}
            location /told/ {{ proxy_pass http://{p.addr}/b/;
                proxy_redirect http://up/b/ /told/;
                proxy_cookie_domain up.internal example.org;
                proxy_cookie_path /b/ /told/; }}
        """)
        # the default: the URL as written becomes the location's name
        r = exchange(port, b"GET /a/x HTTP/1.0\r\nHost: h\r\n\r\n")
        assert lines(r, "Location")[0].endswith(b"/a/next"), r
        assert lines(r, "Refresh") == [b"1; url=http://up/b/r"]
        assert lines(r, "Set-Cookie") == [
            b"s=1; Domain=.up.internal; Path=/b/"]
        r = exchange(port, b"GET /told/x HTTP/1.0\r\nHost: h\r\n\r\n")
        assert lines(r, "Location")[0].startswith(b"http://127.0.0.1:"), r
        assert lines(r, "Refresh") == [b"1; url=/told/r"]
        assert lines(r, "Set-Cookie") == [
            b"s=1; Domain=.example.org; Path=/told/"]
    finally:
        p.close()
