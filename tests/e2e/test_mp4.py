"""MP4 pseudo-streaming on files ffmpeg makes at test time: crops checked
by ffprobe, whole files, ranges, hostile and truncated files."""
import os
import shutil
import socket
import struct
import subprocess

import pytest

from server import free_port
from test_static import get, header, start, status_of
from test_http_response import split

pytestmark = pytest.mark.skipif(shutil.which("ffmpeg") is None,
                                reason="ffmpeg")

FRAME = 0.04     # 25 frames a second


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    d = tmp_path_factory.mktemp("media")
    subprocess.run(["ffmpeg", "-v", "error", "-y",
                    "-f", "lavfi", "-i",
                    "testsrc=duration=20:size=160x120:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:duration=20",
                    "-c:v", "libx264", "-g", "50", "-preset", "ultrafast",
                    "-c:a", "aac", "-shortest", str(d / "tail.mp4")],
                   check=True, timeout=120)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", str(d / "tail.mp4"),
                    "-c", "copy", "-movflags", "+faststart",
                    str(d / "front.mp4")], check=True, timeout=60)
    return d


def serve(server, prefix, media):
    html = prefix / "html"
    html.mkdir()
    for n in ["tail.mp4", "front.mp4"]:
        shutil.copy(media / n, html / n)
    port = free_port()
    start(server, port,
          "location / { mp4; }\n"
          "location /k/ { alias " + str(html) + "/; mp4;"
          " mp4_start_key_frame on; }\n"
          "location /small/ { alias " + str(html) + "/; mp4;"
          " mp4_buffer_size 1k; mp4_max_buffer_size 4k; }\n")
    return port, html


def probe(prefix, data):
    path = prefix / "got.mp4"
    path.write_bytes(data)
    dur = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "format=duration", "-of", "csv=p=0", str(path)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         timeout=60)
    assert dur.stderr == b"", dur.stderr
    dec = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f",
                          "null", "-"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=60)
    return float(dur.stdout), dec.stderr


def test_crops(server, prefix, media):
    port, html = serve(server, prefix, media)
    for name in [b"tail.mp4", b"front.mp4"]:
        for q, want in [(b"start=5&end=10", 5.0), (b"start=5", 15.0),
                        (b"end=3", 3.0), (b"start=10&end=5", 10.0),
                        (b"start=2.5&end=4.75", 2.25)]:
            got = get(port, b"/k/" + name + b"?" + q)
            assert status_of(got) == 200, (name, q)
            body = split(got)[1]
            assert int(header(got, b"Content-Length")) == len(body)
            dur, errors = probe(prefix, body)
            # from the key frame before the start: up to 2 s longer
            assert want - FRAME <= dur <= want + 2 + FRAME, (name, q, dur)
            assert errors == b"", (name, q, errors)

        # without the key-frame option the span is exact
        got = get(port, b"/" + name + b"?start=4&end=9")
        dur, _ = probe(prefix, split(got)[1])
        assert abs(dur - 5.0) <= FRAME, (name, dur)


def test_whole_files(server, prefix, media):
    port, html = serve(server, prefix, media)
    front = (html / "front.mp4").read_bytes()
    for q in [b"", b"?start=0", b"?start=abc", b"?other=1"]:
        got = get(port, b"/front.mp4" + q)
        assert split(got)[1] == front, q
    # moov after mdat: start=0 rebuilds it with moov in front
    got = get(port, b"/tail.mp4?start=0")
    body = split(got)[1]
    assert body[4:8] == b"ftyp" and body.find(b"moov") < body.find(b"mdat")
    dur, errors = probe(prefix, body)
    assert abs(dur - 20.0) <= FRAME and errors == b""
    assert split(get(port, b"/tail.mp4?start=abc"))[1] == \
        (html / "tail.mp4").read_bytes()


def test_ranges_apply_to_the_cropped_body(server, prefix, media):
    port, html = serve(server, prefix, media)
    whole = split(get(port, b"/front.mp4?start=5&end=10"))[1]
    got = get(port, b"/front.mp4?start=5&end=10",
              headers=b"Range: bytes=100-4099\r\n")
    assert status_of(got) == 206
    assert split(got)[1] == whole[100:4100]


def test_refusals(server, prefix, media):
    port, html = serve(server, prefix, media)
    tail = (html / "tail.mp4").read_bytes()
    # a truncated copy: the moov is cut short
    (html / "cut.mp4").write_bytes(tail[:len(tail) - 3000])
    # a cmov in the moov
    i = tail.find(b"mvhd")
    (html / "cmov.mp4").write_bytes(tail[:i] + b"cmov" + tail[i + 4:])
    # an atom larger than its parent
    j = tail.find(b"trak") - 4
    big = bytearray(tail)
    big[j:j + 4] = struct.pack(">I", 0x7ffffff0)
    (html / "big.mp4").write_bytes(bytes(big))
    # a 64-bit atom size below 16
    k = tail.find(b"udta") - 4
    small = bytearray(tail)
    small[k:k + 4] = struct.pack(">I", 1)
    small[k + 8:k + 16] = struct.pack(">Q", 8)
    (html / "small.mp4").write_bytes(bytes(small))

    for uri, line in [
            (b"/tail.mp4?start=100", b"mp4 start time exceeds file duration"),
            (b"/small/tail.mp4?start=1",
             b"you may want to increase mp4_max_buffer_size"),
            (b"/cut.mp4?start=1", b"mp4 atom too large"),
            (b"/cmov.mp4?start=1", b"mp4 compressed moov atom (cmov) is "
             b"not supported"),
            (b"/big.mp4?start=1", b"mp4 atom too large"),
            (b"/small.mp4?start=1", b"mp4 atom is too small:8")]:
        got = get(port, uri)
        assert status_of(got) == 500, uri
        assert line in server.log.read_bytes(), (uri, line)
    # the next request is served
    assert status_of(get(port, b"/front.mp4?start=1&end=2")) == 200
    assert status_of(get(port, b"/none.mp4?start=1")) == 404
    assert status_of(get(port, b"/front.mp4", method=b"POST",
                         headers=b"Content-Length: 0\r\n")) == 405


def pipelined(port, first):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.settimeout(10)
        s.sendall(first + b"GET /up HTTP/1.1\r\nHost: x\r\n\r\n")
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            out += chunk
    return out


def test_files_cut_short_while_served_close_the_connection(server, prefix,
                                                           media):
    html = prefix / "html"
    html.mkdir()
    shutil.copy(media / "front.mp4", html / "m.mp4")
    (html / "v.flv").write_bytes(b"F" * 300000)
    port = free_port()
    start(server, port,
          "open_file_cache max=10; open_file_cache_valid 60s;\n"
          "keepalive_timeout 30s;\n"
          "location = /up { return 200 'second'; }\n"
          "location ~ \\.flv$ { flv; }\n"
          # the index is read in one piece before the cut
          "location ~ \\.mp4$ { mp4; mp4_buffer_size 32k; }\n")
    size = (html / "m.mp4").stat().st_size
    # the sizes are cached, then the files shrink
    for uri in [b"/m.mp4?start=1", b"/v.flv?start=10"]:
        assert status_of(get(port, uri)) == 200
    os.truncate(html / "m.mp4", size // 2)
    os.truncate(html / "v.flv", 1000)

    for uri, name in [(b"/v.flv?start=10", b"v.flv"),
                      (b"/m.mp4?start=1", b"m.mp4")]:
        out = pipelined(port, b"GET " + uri + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        # never a second answer after a short body on the same connection
        assert b"second" not in out, uri
        assert out.count(b"HTTP/1.1 200") <= 1
        if out:
            head, _, body = out.partition(b"\r\n\r\n")
            assert len(body) < int(header(out, b"Content-Length"))
        server.wait_log(b"ReadFile() read only")
        assert name in server.log.read_bytes()
