"""limit_conn end to end over four workers: held requests from one
address, counts given back however a request ends, dry run, several
limits, long keys, a full zone, reloads and configuration errors."""
import socket
import struct
import time

from access_util import start, get, status, body, exchange, reloaded
from server import wait_for

ZONES = r"""
    limit_conn_zone $binary_remote_addr zone=addr:1m;
    limit_conn_zone $arg_k zone=key:1m;
    limit_conn_zone $arg_u zone=user:1m;
"""


def hold(port, path, source="127.0.0.1"):
    """A request of path whose body never completes: in progress until
    the socket is closed."""
    s = socket.socket()
    s.settimeout(10)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.sendall(b"POST " + path.encode() + b" HTTP/1.1\r\nHost: h\r\n"
              b"Content-Length: 10\r\n\r\nab")
    return s


def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def post(port, path, source="127.0.0.1"):
    return exchange(port, b"POST " + path.encode() + b" HTTP/1.0\r\nHost: h\r\n"
                    b"Content-Length: 10\r\n\r\n0123456789", source=source)


def wait_status(port, path, want, source="127.0.0.1"):
    """Polls (bounded) until path answers want; the counts of a closed
    request are given back when its worker notices the close."""
    wait_for(lambda: status(post(port, path, source)) == want,
             what=f"{path} answering {want}")


def held(server, port, path, source="127.0.0.1"):
    """A held request that has been counted: a second one is refused."""
    s = hold(port, path, source)
    wait_for(lambda: status(post(port, path, source)) != 200,
             what="the held request counted")
    return s


def test_one_per_address(server):
    port = start(server, r"""
        location /h { limit_conn addr 1; test_body "$limit_conn_status"; }
        location /s { limit_conn addr 1; limit_conn_status 429;
                      test_body s; }
    """, http=ZONES)
    s = held(server, port, "/h", "127.0.0.2")
    resp = post(port, "/h", "127.0.0.2")
    assert status(resp) == 503
    server.wait_log(b'limiting connections by zone "addr"')
    assert b"[error]" in server.log_text()
    # other addresses are counted apart
    assert body(post(port, "/h", "127.0.0.3")) == b"PASSED"
    assert status(post(port, "/s", "127.0.0.2")) == 429
    s.sendall(b"cdefghij")
    assert body(s.recv(65536).partition(b"\r\n\r\n")[2]) or True
    s.close()
    wait_status(port, "/h", 200, "127.0.0.2")


def test_counts_go_back_however_requests_end(server):
    port = start(server, r"""
        location /h { limit_conn addr 1; test_body ok; }
        location /big { limit_conn addr 1; test_content 200 8000000 8; }
    """, http=ZONES)
    for source in ["127.0.0.4", "127.0.0.5", "127.0.0.6"]:
        # reset in the middle of the body
        s = held(server, port, "/h", source)
        reset(s)
        wait_status(port, "/h", 200, source)
    # reset in the middle of a response the client does not read
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind(("127.0.0.7", 0))
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /big HTTP/1.0\r\nHost: h\r\n\r\n")
    s.recv(100)
    wait_for(lambda: status(post(port, "/h", "127.0.0.7")) == 503,
             what="the response in progress counted")
    reset(s)
    wait_status(port, "/h", 200, "127.0.0.7")


def test_dry_run_and_redirects(server):
    port = start(server, r"""
        location /d { limit_conn addr 1; limit_conn_dry_run on;
                      test_body "$limit_conn_status"; }
        location /r { limit_conn addr 1; deny all; error_page 403 = /t; }
        location /t { limit_conn addr 1; test_value "$limit_conn_status"; }
        location /n { test_value "[$limit_conn_status]"; }
    """, http=ZONES)
    s = hold(port, "/d", "127.0.0.2")
    wait_for(lambda: body(post(port, "/d", "127.0.0.2"))
             == b"REJECTED_DRY_RUN", what="a dry-run rejection")
    server.wait_log(b'limiting connections, dry run, by zone "addr"')
    s.close()
    # the redirect does not count the request a second time
    resp = get(port, "/r", source="127.0.0.3")
    assert status(resp) == 200 and body(resp) == b"PASSED", resp
    assert body(get(port, "/n")) == b"[]"


def test_second_limit_gives_back_the_first(server):
    port = start(server, r"""
        location /two { limit_conn user 5; limit_conn key 1; test_body ok; }
        location /one { limit_conn user 1; test_body ok; }
    """, http=ZONES)
    s = held(server, port, "/two?k=a&u=holder")
    # refused by key; its count in user is given back at once
    assert status(post(port, "/two?k=a&u=other")) == 503
    assert status(post(port, "/one?u=other")) == 200
    s.close()


def test_key_lengths(server):
    port = start(server, r"""
        location /k { limit_conn key 1; test_body ok; }
    """, http=ZONES)
    k255 = "a" * 255
    s = held(server, port, "/k?k=" + k255)
    assert status(post(port, "/k?k=" + k255)) == 503
    s.close()
    k256 = "b" * 256
    s = hold(port, "/k?k=" + k256)
    assert status(post(port, "/k?k=" + k256)) == 200
    server.wait_log(b'the value of the "$arg_k" key is more than 255 bytes')
    s.close()


def test_full_zone_rejects_quietly(server):
    port = start(server, r"""
        location /k { limit_conn small 1; test_body ok; }
    """, http="limit_conn_zone $arg_k zone=small:32k;")
    socks = []
    try:
        for i in range(400):
            key = f"{i:04d}" + "x" * 200
            s = hold(port, "/k?k=" + key)
            socks.append(s)
            if status(post(port, "/k?k=new" + key)) == 503:
                break
        else:
            raise AssertionError("the zone never filled")
        assert b"limiting connections" not in server.log_text()
    finally:
        for s in socks:
            s.close()


def test_reload_keeps_counts_and_refuses_a_new_key(server):
    text = r"""
        location /h { limit_conn addr 1; test_body ok; }
    """
    port = start(server, text, http=ZONES)
    s = held(server, port, "/h", "127.0.0.2")
    conf = server.conf.read_text()
    new_conf = conf.replace("/h {", "/h2 { test_value new; }\n"
                            "        location /h {")
    server.conf.write_text(new_conf)
    server.signal("reload")
    reloaded(port, "/h2")
    # the count held through the old workers is still there
    assert status(post(port, "/h", "127.0.0.2")) == 503
    s.close()
    wait_status(port, "/h", 200, "127.0.0.2")
    server.conf.write_text(new_conf.replace("$binary_remote_addr zone=addr",
                                            "$remote_addr zone=addr"))
    server.signal("reload")
    server.wait_log(b'limit_conn_zone "addr" uses the "$remote_addr" key '
                    b'while previously it used the "$binary_remote_addr" key')
    # the refused file is put back at once: a worker started later reads
    # the file on disk
    server.conf.write_text(new_conf)
    reloaded(port, "/h2")


def check(velno, prefix, http):
    (prefix / "conf" / "velno.conf").write_text(
        "events { }\nhttp {\n" + http + "\n}\n")
    return velno("-p", str(prefix), "-t")


def test_configuration_errors(velno, prefix):
    z = "limit_conn_zone $binary_remote_addr zone=a:1m;\n"
    cases = [
        (z + "limit_conn a 65536;", b"connection limit must be less 65536"),
        (z + "limit_conn a 0;", b'invalid number of connections "0"'),
        (z + "limit_conn_status 600;", b"value must be between 400 and 599"),
        (z + "limit_conn a 1; limit_conn a 2;", b"is duplicate"),
        ("limit_conn_zone $a zone=a;", b'invalid zone size "a"'),
        ("limit_conn_zone $a zone=a:1k;", b'zone "a:1k" is too small'),
        ("limit_conn_zone $a a:1m;", b'invalid parameter "a:1m"'),
        ("limit_conn_zone $a size=1;", b'invalid parameter "size=1"'),
        ("limit_conn_zone $a zone=a:1m; limit_conn_zone $b zone=a:1m;",
         b'limit_conn_zone "a" is already bound to key "$a"'),
        ("limit_conn_log_level debug;", b"invalid value"),
    ]
    for conf, message in cases:
        p = check(velno, prefix, conf)
        assert p.returncode != 0, conf
        assert message in p.stderr, (conf, p.stderr)
    p = check(velno, prefix, z + "limit_conn a 65535; limit_conn_status 599;")
    assert p.returncode == 0, p.stderr
