"""WebDAV: PUT, DELETE, MKCOL, COPY and MOVE with their statuses and
messages, Destinations that must stay on this server and inside the
tree, links that must not let a request reach outside it, large trees,
and Debian's litmus."""
import os
import re
import shutil
import socket
import subprocess

import pytest

from server import free_port
from test_static import get, header, start, status_of
from test_http_response import exchange, split

CONF = ("location /dav/ { dav_methods put delete mkcol copy move;\n"
        "  dav_access group:rw all:r; client_body_temp_path {t}; }\n"
        "location /full/ { alias {html}/dav/; dav_methods put;\n"
        "  create_full_put_path on; client_body_temp_path {t}; }\n"
        "location /deep/ { dav_methods delete; min_delete_depth 3; }\n"
        "location /ro/ { dav_methods put; }\n")


def run(server, prefix):
    html = prefix / "html"
    (html / "dav").mkdir(parents=True)
    (html / "deep" / "a").mkdir(parents=True)
    (html / "deep" / "a" / "b").write_bytes(b"b")
    (html / "ro").mkdir()
    (html / "ro" / "f").write_bytes(b"ro")
    temp = prefix / "bodies"
    temp.mkdir()
    port = free_port()
    start(server, port, CONF.replace("{html}", str(html))
          .replace("{t}", str(temp)))
    return port, html / "dav", temp


def req(port, method, path, headers=b"", body=b"", host=b"127.0.0.1"):
    h = b"Host: " + host + b"\r\n" if host is not None else b""
    if body or method == b"PUT":
        h += b"Content-Length: %d\r\n" % len(body)
    return exchange(port, method + b" " + path + b" HTTP/1.0\r\n" + h
                    + headers + b"\r\n" + body)


def st(got):
    return status_of(got)


def test_put(server, prefix):
    port, dav, temp = run(server, prefix)
    got = req(port, b"PUT", b"/dav/new%20file.txt", body=b"hello")
    assert st(got) == 201
    assert header(got, b"Location").endswith(b"/dav/new%20file.txt")
    assert header(got, b"Content-Length") == b"0"
    assert (dav / "new file.txt").read_bytes() == b"hello"
    assert (os.stat(dav / "new file.txt").st_mode & 0o777) == 0o664

    got = req(port, b"PUT", b"/dav/new%20file.txt", body=b"again",
              headers=b"Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n")
    assert st(got) == 204
    assert (dav / "new file.txt").read_bytes() == b"again"
    assert int(os.stat(dav / "new file.txt").st_mtime) == 784111777

    (dav / "adir").mkdir()
    for path, headers, status in [
            (b"/dav/", b"", 409),
            (b"/dav/adir", b"", 409),
            (b"/dav/x", b"Content-Range: bytes 0-1/5\r\n", 501),
            (b"/dav/missing/dir/f", b"", 500)]:
        assert st(req(port, b"PUT", path, headers=headers, body=b"zz")) \
            == status, path
    assert os.listdir(temp) == [] or all(
        not os.listdir(os.path.join(temp, d)) for d in os.listdir(temp))

    # create_full_put_path makes the directories
    assert st(req(port, b"PUT", b"/full/m/n/f", body=b"deep")) == 201
    assert (dav / "m" / "n" / "f").read_bytes() == b"deep"

    # methods not enabled pass on to the static handler
    assert st(req(port, b"DELETE", b"/ro/f")) == 405
    assert (prefix / "html" / "ro" / "f").exists()


def test_put_keeps_a_reader_on_the_old_bytes(server, prefix):
    port, dav, temp = run(server, prefix)
    # larger than the socket buffers hold: the server is mid-file when
    # the PUT replaces it
    old = os.urandom(24 << 20)
    (dav / "big").write_bytes(old)
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /dav/big HTTP/1.0\r\n\r\n")
    first = s.recv(1024)
    assert first.startswith(b"HTTP/1.1 200")
    assert st(req(port, b"PUT", b"/dav/big", body=b"new")) == 204
    rest = first
    while True:
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        rest += chunk
    s.close()
    assert split(rest)[1] == old


def test_delete_and_mkcol(server, prefix):
    port, dav, temp = run(server, prefix)
    (dav / "d" / "e").mkdir(parents=True)
    (dav / "d" / "e" / "f").write_bytes(b"f")
    (dav / "file").write_bytes(b"x")
    for method, path, headers, status in [
            (b"DELETE", b"/dav/d", b"", 409),
            (b"DELETE", b"/dav/d/", b"Depth: 0\r\n", 400),
            (b"DELETE", b"/dav/file", b"Depth: 1\r\n", 400),
            (b"DELETE", b"/dav/none", b"", 404),
            (b"DELETE", b"/dav/none/x", b"", 409),
            (b"DELETE", b"/dav/file/", b"", 409),
            (b"DELETE", b"/dav/file", b"Content-Length: 1\r\n\r\nx", 415),
            (b"DELETE", b"/dav/file", b"Depth: Infinity\r\n", 400),
            (b"MKCOL", b"/dav/d/", b"", 405),
            (b"MKCOL", b"/dav/x/y/", b"", 409),
            (b"MKCOL", b"/dav/nodir", b"", 409),
            (b"MKCOL", b"/dav/c/", b"Content-Length: 1\r\n\r\nx", 415),
            (b"DELETE", b"/deep/a/", b"", 409),
            (b"DELETE", b"/deep/a/b", b"", 204),
            (b"DELETE", b"/dav/d/", b"", 204),
            (b"DELETE", b"/dav/file", b"Depth: 0\r\n", 204),
            (b"MKCOL", b"/dav/c/", b"", 201)]:
        got = req(port, method, path, headers=headers)
        assert st(got) == status, (method, path, got[:100])
    assert not (dav / "d").exists() and not (dav / "file").exists()
    assert (dav / "c").is_dir()
    log = server.log.read_bytes()
    assert b"insufficient URI depth:3 to DELETE" in log
    assert b'"Depth" header must be infinity' in log
    assert b'client sent invalid "Depth" header: "Infinity"' in log


def test_delete_of_a_link_removes_the_link_only(server, prefix):
    port, dav, temp = run(server, prefix)
    outside = prefix / "outside"
    outside.mkdir()
    (outside / "keep").write_bytes(b"keep")
    os.symlink(outside, dav / "link")
    os.symlink(outside / "keep", dav / "flink")
    assert st(req(port, b"DELETE", b"/dav/link/")) == 204
    assert st(req(port, b"DELETE", b"/dav/flink")) == 204
    assert not os.path.lexists(dav / "link")
    assert not os.path.lexists(dav / "flink")
    assert (outside / "keep").read_bytes() == b"keep"

    # an Overwrite that replaces a link replaces the link, not its target
    os.symlink(outside, dav / "l2")
    (dav / "src").mkdir()
    (dav / "src" / "s").write_bytes(b"s")
    got = req(port, b"COPY", b"/dav/src/",
              headers=b"Destination: /dav/l2/\r\n")
    assert st(got) == 201
    assert (outside / "keep").read_bytes() == b"keep"
    assert (dav / "l2").is_dir() and not (dav / "l2").is_symlink()
    os.symlink(outside / "keep", dav / "fl2")
    (dav / "f").write_bytes(b"new")
    assert st(req(port, b"COPY", b"/dav/f",
                  headers=b"Destination: /dav/fl2\r\n")) == 204
    assert (outside / "keep").read_bytes() == b"keep"
    assert (dav / "fl2").read_bytes() == b"new"


def copy(port, method, src, dest, more=b"", host=b"127.0.0.1"):
    return req(port, method, src, headers=b"Destination: " + dest + b"\r\n"
               + more, host=host)


def test_copy_and_move(server, prefix):
    port, dav, temp = run(server, prefix)
    (dav / "a" / "b").mkdir(parents=True)
    (dav / "a" / "b" / "x").write_bytes(b"x")
    (dav / "f").write_bytes(b"file")
    (dav / "g").write_bytes(b"g")
    base = b"http://127.0.0.1:%d" % port
    for method, src, dest, more, status in [
            (b"COPY", b"/dav/a/", b"/dav/a/b/", b"", 403),
            (b"MOVE", b"/dav/a/b/", b"/dav/a/", b"", 403),
            (b"COPY", b"/dav/f", b"/dav/f", b"", 403),
            (b"COPY", b"/dav/f", b"/dav//f", b"", 403),
            (b"COPY", b"/dav/f", b"/dav/g", b"Overwrite: F\r\n", 412),
            (b"COPY", b"/dav/f", b"/dav/g", b"Overwrite: TT\r\n", 400),
            (b"COPY", b"/dav/f", b"/dav/g", b"Depth: 1\r\n", 400),
            (b"MOVE", b"/dav/f", b"/dav/g", b"Depth: 0\r\n", 400),
            (b"COPY", b"/dav/f", b"/dav/a/", b"", 409),
            (b"COPY", b"/dav/a", b"/dav/z", b"", 400),
            (b"COPY", b"/dav/none", b"/dav/z", b"", 404),
            (b"COPY", b"/dav/f", b"/dav/../etc", b"", 400),
            (b"COPY", b"/dav/f", b"/dav/%2e%2e/x", b"", 400),
            (b"COPY", b"/dav/f", b"/dav/a%00b", b"", 400),
            (b"COPY", b"/dav/f", b"ftp://127.0.0.1/dav/z", b"", 400),
            (b"COPY", b"/dav/f", b"https://127.0.0.1/dav/z", b"", 400),
            (b"COPY", b"/dav/f", b"http://other.test/dav/z", b"", 400),
            (b"COPY", b"/dav/f", b"http://127.0.0.1.evil.test/dav/z", b"",
             400),
            (b"COPY", b"/dav/f", b"http://127.0.0.1", b"", 400),
            (b"COPY", b"/dav/f", base + b"/dav/h", b"", 204),
            (b"COPY", b"/dav/a/", b"/dav/c/", b"", 201),
            (b"MOVE", b"/dav/c/", b"/dav/m/", b"", 201),
            (b"MOVE", b"/dav/h", b"/dav/h2", b"", 204)]:
        got = copy(port, method, src, dest, more)
        assert st(got) == status, (method, src, dest, more, got[:120])
    assert (dav / "h2").read_bytes() == b"file" and not (dav / "h").exists()
    assert (dav / "m" / "b" / "x").read_bytes() == b"x"
    assert not (dav / "c").exists()
    assert (dav / "g").read_bytes() == b"g"
    log = server.log.read_bytes()
    assert b"is handled by different repository than the source URI" in log
    assert b'client sent invalid "Overwrite" header: "TT"' in log
    assert b"point to the same location" in log

    # an absolute Destination needs a Host to compare with
    got = copy(port, b"COPY", b"/dav/f", base + b"/dav/q", host=None)
    assert st(got) == 400
    assert b'client sent no "Host" header' in server.log.read_bytes()


def test_links_cannot_reach_the_source(server, prefix):
    port, dav, temp = run(server, prefix)
    (dav / "src" / "in").mkdir(parents=True)
    (dav / "src" / "in" / "f").write_bytes(b"data")
    os.symlink("src", dav / "alias")
    os.link(dav / "src" / "in" / "f", dav / "hard")
    for method, src, dest, status in [
            # the same directory by another name
            (b"COPY", b"/dav/src/", b"/dav/alias/", 403),
            (b"MOVE", b"/dav/alias/", b"/dav/src/", 403),
            # into itself through the link
            (b"COPY", b"/dav/src/", b"/dav/alias/in/new/", 403),
            (b"MOVE", b"/dav/alias/in/", b"/dav/src/", 403),
            # a file onto its own hard link
            (b"COPY", b"/dav/hard", b"/dav/src/in/f", 403),
            (b"MOVE", b"/dav/src/in/f", b"/dav/hard", 403)]:
        got = copy(port, method, src, dest)
        assert st(got) == status, (method, src, dest, got[:100])
    assert (dav / "src" / "in" / "f").read_bytes() == b"data"
    assert (dav / "hard").read_bytes() == b"data"


def test_large_trees(server, prefix):
    port, dav, temp = run(server, prefix)
    wide = dav / "wide"
    wide.mkdir()
    for i in range(5000):
        (wide / f"f{i}").write_bytes(b"%d" % i)
    chain = dav / "chain"
    p = chain
    for i in range(300):
        p = p / "d"
    p.mkdir(parents=True)
    (p / "leaf").write_bytes(b"leaf")

    assert st(copy(port, b"COPY", b"/dav/wide/", b"/dav/wide2/")) == 201
    assert len(os.listdir(dav / "wide2")) == 5000
    assert (dav / "wide2" / "f4999").read_bytes() == b"4999"
    assert st(copy(port, b"COPY", b"/dav/chain/", b"/dav/chain2/")) == 201
    assert (dav / "chain2" / os.path.relpath(p, chain) / "leaf") \
        .read_bytes() == b"leaf"
    for d in [b"wide", b"wide2", b"chain", b"chain2"]:
        assert st(req(port, b"DELETE", b"/dav/" + d + b"/")) == 204, d
    assert os.listdir(dav) == []


@pytest.mark.skipif(shutil.which("litmus") is None, reason="litmus")
def test_litmus(server, prefix):
    port, dav, temp = run(server, prefix)
    env = dict(os.environ, TESTS="basic copymove http")
    got = subprocess.run(["litmus", "-k", f"http://127.0.0.1:{port}/dav/"],
                         env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=120,
                         cwd=str(prefix))
    out = got.stdout.decode(errors="replace")
    failed, name = set(), None
    for m in re.finditer(r"\d+\. (\w+)\.|FAIL", out):
        if m.group(1):
            name = m.group(1)
        else:
            failed.add(name)
    # without OPTIONS' DAV header, and with a file over a collection (and
    # back) refused with 409, these four fail by design
    assert failed == {"options", "copy_overwrite", "move", "move_coll"}, out
    assert "summary for `basic': of 16 tests run: 15 passed" in out, out
    assert "summary for `copymove': of 13 tests run: 10 passed" in out, out
    assert "summary for `http': of 4 tests run: 4 passed" in out, out


MULTISTATUS = ('<?xml version="1.0" encoding="utf-8"?><D:multistatus '
               'xmlns:D="DAV:"><D:response><D:href>/dav/</D:href>'
               '<D:propstat><D:prop><D:resourcetype><D:collection/>'
               '</D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK'
               '</D:status></D:propstat></D:response></D:multistatus>')


@pytest.mark.skipif(shutil.which("cadaver") is None, reason="cadaver")
def test_cadaver_session(server, prefix):
    html = prefix / "html"
    (html / "dav").mkdir(parents=True)
    port = free_port()
    # cadaver opens a collection only after OPTIONS and PROPFIND succeed
    start(server, port,
          "location /dav/ { dav_methods put delete mkcol copy move;\n"
          "  if ($request_method = OPTIONS) { return 200; }\n"
          "  if ($request_method = PROPFIND) { return 207 '"
          + MULTISTATUS + "'; } }\n")
    (prefix / "up.txt").write_bytes(b"hello cadaver\n")
    script = (b"mkcol sub\nput up.txt sub/a.txt\nget sub/a.txt got.txt\n"
              b"copy sub/a.txt sub/b.txt\nmove sub/b.txt sub/c.txt\n"
              b"delete sub/a.txt\nquit\n")
    got = subprocess.run(["cadaver", f"http://127.0.0.1:{port}/dav/"],
                         input=script, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=60,
                         cwd=str(prefix))
    out = got.stdout
    assert out.count(b"succeeded.") == 6, out
    assert (prefix / "got.txt").read_bytes() == b"hello cadaver\n"
    assert sorted(os.listdir(html / "dav" / "sub")) == ["c.txt"]
    assert (html / "dav" / "sub" / "c.txt").read_bytes() == b"hello cadaver\n"
