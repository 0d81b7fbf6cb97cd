"""The rewrite module end to end: rewrite with its flags and argument
joins, redirects and their Locations, the cycle limit, return, if blocks
and conditions, set, file tests, and the guards on values that come from
the client."""
import os
import pathlib
import shutil
import tempfile

import pytest

from rewrite_util import start, get, exchange, status, header, body, curl


def test_rewrites_search_the_location_again_and_join_arguments(server):
    port = start(server, r"""
        rewrite_log on;
        rewrite ^/old/(.*)$ /new/$1 last;
        rewrite ^/drop/(.*)$ /new/$1? last;
        rewrite ^/own/(.*)$ /new/$1?o=1 last;
        rewrite ^/ownq/(.*)$ /new/$1?o=1? last;
        location /new/ { return 200 "new $uri [$args]"; }
    """)
    cases = [
        ("/old/a?x=1", b"new /new/a [x=1]"),
        ("/old/a", b"new /new/a []"),
        ("/drop/a?x=1", b"new /new/a []"),
        ("/own/a?x=1", b"new /new/a [o=1&x=1]"),
        ("/own/a", b"new /new/a [o=1]"),
        ("/ownq/a?x=1", b"new /new/a [o=1]"),
    ]
    for target, want in cases:
        r = get(port, target)
        assert status(r) == 200, (target, r)
        assert body(r) == want, target
    log = server.log_text()
    assert b'"^/old/(.*)$" matches "/old/a"' in log
    assert b'rewritten data: "/new/a", args: "x=1"' in log
    assert b'"^/old/(.*)$" does not match "/drop/a"' in log


def test_redirects_and_their_locations(server):
    port = start(server, r"""
        location /abs/ { rewrite ^/abs/(.*)$ http://example.test/$1; }
        location /tls/ { rewrite ^/tls/(.*)$ https://example.test/$1?; }
        location /sch/ { rewrite ^/sch/(.*)$ $scheme://example.test/$1; }
        location /perm/ { rewrite ^/perm/(.*)$ /p/$1 permanent; }
        location /tmp/ { rewrite ^/tmp/(.*)$ /t/$1?a=b redirect; }
        location /esc/ { rewrite ^/esc/(.*)$ http://example.test/$1; }
    """)
    cases = [
        ("/abs/x?q=1", 302, b"http://example.test/x?q=1"),
        ("/tls/x?q=1", 302, b"https://example.test/x"),
        ("/sch/x", 302, b"http://example.test/x"),
        # relative ones are made absolute with the port
        ("/perm/x", 301, f"http://h:{port}/p/x".encode()),
        ("/tmp/x?q=1", 302, f"http://h:{port}/t/x?a=b&q=1".encode()),
        # the capture is escaped again, and the redirect unescaping
        # leaves a space escaped
        ("/esc/a%20b", 302, b"http://example.test/a%20b"),
    ]
    for target, code, location in cases:
        r = get(port, target)
        assert status(r) == code, (target, r)
        assert header(r, "Location") == location, (target, r)


def test_curl_follows_a_chain_of_redirects(server):
    port = start(server, r"""
        location /one { rewrite ^ /two redirect; }
        location /two { return 301 /three; }
        location /three { return 200 "end of chain"; }
    """)
    url = f"http://127.0.0.1:{port}/one"
    assert curl("-o", "/dev/null", "-w", "%{redirect_url}", url) \
        == f"http://127.0.0.1:{port}/two".encode()
    assert curl("-L", url) == b"end of chain"


def test_break_keeps_the_uri_without_searching_again(server):
    port = start(server, r"""
        rewrite_log on;
        location /b { rewrite ^ /target break; return 200 "not reached"; }
        location /l { rewrite ^ /target last; return 200 "not reached"; }
        location /target { return 200 target; }
        location /stop { break; return 200 "not reached"; }
    """)
    assert body(get(port, "/l")) == b"target"
    r = get(port, "/b")
    assert body(r) not in (b"target", b"not reached"), r
    assert b'rewritten data: "/target", args: ""' in server.log_text()
    assert body(get(port, "/stop")) != b"not reached"


def test_ten_uri_changes_then_the_cycle_error(server):
    # from /c1 to /c11 are ten changes, which still answer; from /c0 the
    # eleventh is refused
    chain = "\n".join(f"location = /c{i} {{ rewrite ^ /c{i + 1} last; }}"
                      for i in range(11))
    port = start(server, chain + r"""
        location = /c11 { return 200 eleven; }
        location /loop { rewrite ^ /loop last; }
    """)
    assert body(get(port, "/c1")) == b"eleven"
    r = get(port, "/c0")
    assert status(r) == 500
    assert (b'rewrite or internal redirection cycle while processing "/c11"'
            in server.log_text())
    assert status(get(port, "/loop")) == 500


def test_a_zero_length_uri_is_an_error(server):
    port = start(server, r"""
        location /z { rewrite ^ $arg_to last; }
        location /target { return 200 target; }
    """)
    assert body(get(port, "/z?to=/target")) == b"target"
    assert status(get(port, "/z")) == 500
    assert b"the rewritten URI has a zero length" in server.log_text()


def test_return_forms(server):
    port = start(server, r"""
        location /x.html { return 200 "<b>ok</b>"; }
        location /plain { return 200 ok; }
        location /v { return 200 "$uri+$arg_a"; }
        location /nf { return 404; }
        location /nft { return 404 "gone"; }
        location /empty { return 204; }
        location /to { return https://example.test$uri; }
        location /s303 { return 303 /other; }
        location /s307 { return 307 "http://e.test/$arg_a"; }
        location /s308 { return 308 http://e.test/; }
        location /close { return 444; }
    """)
    r = get(port, "/x.html")
    assert (status(r), header(r, "Content-Type"), body(r)) == \
        (200, b"text/html", b"<b>ok</b>")
    r = get(port, "/plain")
    assert header(r, "Content-Type") == b"text/plain"
    assert header(r, "Content-Length") == b"2"
    assert body(get(port, "/v?a=1")) == b"/v+1"
    r = get(port, "/nf")
    assert status(r) == 404 and b"<title>404 Not Found</title>" in body(r)
    r = get(port, "/nft")
    assert (status(r), body(r)) == (404, b"gone")
    r = get(port, "/empty")
    assert status(r) == 204 and body(r) == b""
    for target, code, loc in [("/to/a", 302, b"https://example.test/to/a"),
                              ("/s303", 303, f"http://h:{port}/other".encode()),
                              ("/s307?a=q", 307, b"http://e.test/q"),
                              ("/s308", 308, b"http://e.test/")]:
        r = get(port, target)
        assert (status(r), header(r, "Location")) == (code, loc), target
    assert get(port, "/close") == b""


def test_evaluated_locations_never_split_the_header(server):
    port = start(server, r"""
        location /r { return 302 http://h$uri; }
        location /w { rewrite ^ http://h$uri; }
        location /a { return 301 "http://h/?$arg_x"; }
    """)
    for target in ["/r/a%0D%0ASet-Cookie:%20x=1",
                   "/w/a%0D%0ASet-Cookie:%20x=1",
                   "/a?x=%0D%0ASet-Cookie:%20x=1"]:
        r = get(port, target)
        head = r.partition(b"\r\n\r\n")[0]
        assert b"\r\nSet-Cookie" not in head, (target, r)
        loc = header(r, "Location")
        assert loc is not None and all(0x20 <= c < 0x7f for c in loc), r
    # the bytes are sent escaped, not dropped
    assert header(get(port, "/r/a%0D%0Ab"), "Location") == b"http://h/r/a%0D%0Ab"
    assert header(get(port, "/r/a%7Fb"), "Location") == b"http://h/r/a%7Fb"


def test_rewrites_to_parent_segments_are_refused(server, prefix):
    (prefix / "html").mkdir()
    port = start(server, r"""
        location /u { rewrite ^ /$arg_p last; }
        location /c { rewrite ^/c/(.*)$ /d/$1 last; }
        location / { return 200 "at $uri"; }
    """)
    r = get(port, "/u?p=../../etc/passwd")
    assert status(r) == 400
    assert b'unsafe URI "/../../etc/passwd" was detected' in server.log_text()
    assert body(get(port, "/u?p=a..b/c")) == b"at /a..b/c"
    # escaped dots are resolved by the request parser before any rewrite
    assert body(get(port, "/c/x/%2E%2E/y")) == b"at /d/y"
    assert body(get(port, "/u?p=ok")) == b"at /ok"


def test_if_blocks_and_conditions(server):
    port = start(server, r"""
        location /if {
            set $zero 0;
            if ($arg_a) { return 200 "a is $arg_a"; }
            if ($zero) { return 200 "zero is true"; }
            if ($arg_b = $arg_c) { return 200 "b equals c"; }
            return 200 fallthrough;
        }
        location /ne { if ($arg_a != x) { return 200 "not x"; } return 200 x; }
        location /m {
            if ($arg_a ~ ^(\d+)-(\d+)$) { return 200 "$2 then $1"; }
            if ($arg_a ~* ^ABC) { return 200 caseless; }
            if ($arg_a !~ ^q) { return 200 "no q"; }
            return 200 q;
        }
        location /blk { if ($arg_t) { rewrite ^ /blk2 last; } return 200 outside; }
        location /blk2 { return 200 inside; }
    """)
    cases = [
        ("/if?a=1", b"a is 1"),
        ("/if?a=0&b=1", b"fallthrough"),
        ("/if", b"b equals c"),          # both empty: equal
        ("/if?b=1&c=1", b"b equals c"),
        ("/ne?a=y", b"not x"),
        ("/ne?a=x", b"x"),
        ("/m?a=12-34", b"34 then 12"),
        ("/m?a=abcd", b"caseless"),
        ("/m?a=zz", b"no q"),
        ("/m?a=qq", b"q"),
        ("/blk?t=1", b"inside"),
        ("/blk", b"outside"),
    ]
    for target, want in cases:
        assert body(get(port, target)) == want, target


def test_if_in_a_server_and_the_location_program(server):
    port = start(server, r"""
        if ($arg_s) { rewrite ^ /from-server last; }
        location /from-server { return 200 "server if"; }
        location /p { return 200 "location $uri"; }
    """)
    assert body(get(port, "/p?s=1")) == b"server if"
    assert body(get(port, "/p")) == b"location /p"


def test_set_and_uninitialized_variables(server):
    port = start(server, r"""
        location /s { set $x 5; set $y "$x-$arg_a"; return 200 "$x $y"; }
        location /u { return 200 "[$x]"; }
        location /q { uninitialized_variable_warn off; return 200 "[$y]"; }
    """)
    assert body(get(port, "/s?a=b")) == b"5 5-b"
    assert body(get(port, "/u")) == b"[]"
    server.wait_log(b'using uninitialized "x" variable')
    assert body(get(port, "/q")) == b"[]"
    assert b'using uninitialized "y" variable' not in server.log_text()


def test_file_tests(server, prefix):
    d = prefix / "files"
    (d / "sub").mkdir(parents=True)
    (d / "f.txt").write_text("x")
    (d / "run.sh").write_text("#!/bin/sh\n")
    os.chmod(d / "run.sh", 0o755)
    port = start(server, rf"""
        location /t {{
            if (-f {d}/$arg_n) {{ return 200 file; }}
            if (-d {d}/$arg_n) {{ return 200 dir; }}
            if (-e {d}/$arg_n) {{ return 200 exists; }}
            return 200 none;
        }}
        location /n {{ if (!-e {d}/$arg_n) {{ return 200 missing; }}
                       if (!-f {d}/$arg_n) {{ return 200 notfile; }}
                       return 200 plain; }}
        location /x {{ if (-x {d}/$arg_n) {{ return 200 exec; }}
                       if (!-x {d}/$arg_n) {{ return 200 notexec; }} }}
    """)
    cases = [("/t?n=f.txt", b"file"), ("/t?n=sub", b"dir"),
             ("/t?n=nope", b"none"), ("/t?n=nope/deeper", b"none"),
             ("/n?n=nope", b"missing"), ("/n?n=sub", b"notfile"),
             ("/n?n=f.txt", b"plain"),
             # executable bits are not known here: -x never holds
             ("/x?n=run.sh", b"notexec")]
    for target, want in cases:
        assert body(get(port, target)) == want, target
    # a path of client values that climbs out is never looked up
    assert body(get(port, "/t?n=../files/f.txt")) == b"none"
    assert b'unsafe path "' in server.log_text()
    assert b"failed" not in server.log_text().split(b"unsafe path")[0] \
        .split(b"\n")[-1]


def as_nobody():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


@pytest.mark.skipif(os.geteuid() != 0,
                    reason="an unreadable directory needs the server to run "
                           "as a user other than the owner, which takes root")
def test_file_test_of_an_unreadable_directory_is_crit():
    from server import Server
    # the pytest directories are private to root: a prefix of its own
    top = tempfile.mkdtemp(prefix="vln-rw-", dir="/tmp")
    try:
        os.chmod(top, 0o755)
        for sub in ["conf", "logs", "temp"]:
            os.mkdir(os.path.join(top, sub))
            os.chmod(os.path.join(top, sub), 0o777)
        locked = os.path.join(top, "locked")
        os.makedirs(os.path.join(locked, "inner"))
        open(os.path.join(locked, "inner", "f"), "w").close()
        os.chmod(locked, 0o700)
        server = Server(pathlib.Path(top))
        server.preexec = as_nobody
        try:
            port = start(server, rf"""
                location /t {{ if (-e {locked}/inner/f) {{ return 200 yes; }}
                               return 200 no; }}
                location /m {{ if (-e {top}/nope) {{ return 200 yes; }}
                               return 200 no; }}
            """, preexec=as_nobody)
            assert body(get(port, "/m")) == b"no"
            assert b"[crit]" not in server.log_text()
            assert body(get(port, "/t")) == b"no"
            server.wait_log(b"[crit]")
            assert (f'"{locked}/inner/f" failed (5: '.encode()
                    in server.log_text()), server.log_text()
        finally:
            server.kill()
    finally:
        shutil.rmtree(top, ignore_errors=True)


def test_a_location_of_200_rules_runs_right(server):
    rules = "\n".join(f"rewrite ^/many/r{i}$ /hit/{i} last;"
                      for i in range(200))
    conds = "\n".join(f"if ($arg_k = k{i}) {{ return 200 cond{i}; }}"
                      for i in range(0, 200, 40))
    port = start(server, f"location /many/ {{\n{rules}\n{conds}\n"
                         f"return 200 none; }}\n"
                         f"location /hit/ {{ return 200 \"hit $uri\"; }}")
    for i in [0, 1, 99, 199]:
        assert body(get(port, f"/many/r{i}")) == f"hit /hit/{i}".encode()
    assert body(get(port, "/many/zz?k=k160")) == b"cond160"
    assert body(get(port, "/many/zz")) == b"none"


def test_long_and_odd_client_values(server):
    port = start(server, r"""
        location /c { rewrite ^/c/(.*)$ /d/$1 last; }
        location /d { return 200 "[$uri]"; }
        location /v { set $v "$arg_v$arg_v"; return 200 $v; }
    """)
    long_seg = "a" * 8000
    assert body(get(port, "/c/" + long_seg)) == f"[/d/{long_seg}]".encode()
    assert body(get(port, "/v?v=" + "b" * 4000)) == b"b" * 8000
    # a NUL never reaches a rewrite: the request is refused first
    assert status(get(port, "/c/%00x")) == 400
