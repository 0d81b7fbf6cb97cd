"""One worker shares itself out: while clients read huge or expanding
responses as fast as they come (a large file, a gunzipped bomb, a file of
zeros through gzip, pages through SSI and sub_filter), a small request is
still answered at once."""
import os
import socket
import threading
import time
import zlib

import pytest

from httpsite import exchange, start_site
from server import free_port, wait_for

# far more than a download can move while the test runs
HUGE = 64 << 30

# the probe waits at most this long; a worker held by one response makes
# it wait until that response ends, which takes minutes here
BOUND = 1.0


def sparse(path, size=HUGE):
    with open(path, "wb") as f:
        f.truncate(size)


def gzip_bomb(path, members=1024):
    """members gzip members of 16 MiB of zeros each, one after another:
    16 GiB once inflated, from a file of 16 MiB."""
    one = zlib.compressobj(9, zlib.DEFLATED, 31)
    member = one.compress(bytes(16 << 20)) + one.flush()
    with open(path, "wb") as f:
        for _ in range(members // 64):
            f.write(member * 64)


class Reader(threading.Thread):
    """A client that asks for path and reads what comes as fast as it
    can, until told to stop."""

    def __init__(self, port, path):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        # a client that takes gzip for the compressed location only: the
        # gunzip one inflates for those that do not
        coding = b"Accept-Encoding: gzip\r\n" if path.startswith(b"/z/") \
            else b""
        self.sock.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n"
                          + coding + b"\r\n")
        self.got = 0
        self.error = None
        self.stop = False

    def run(self):
        buf = bytearray(1 << 20)
        try:
            while not self.stop:
                n = self.sock.recv_into(buf)
                if n == 0:
                    self.error = "closed"
                    return
                self.got += n
        except OSError as e:
            if not self.stop:
                self.error = repr(e)


def probe(port):
    """Seconds until a small request on a new connection is answered."""
    t = time.monotonic()
    data = exchange(port, b"GET /up HTTP/1.0\r\n\r\n", timeout=30)
    assert data.endswith(b"\r\n\r\nxx"), data[:200]
    return time.monotonic() - t


@pytest.mark.parametrize("load", [
    "files", "gunzip", "gzip", "ssi", "sub", "mixed",
])
def test_probe_is_answered_while_clients_read_huge_responses(server, prefix,
                                                             load):
    html = prefix / "html"
    html.mkdir()
    sparse(html / "big.bin")
    sparse(html / "big.html")
    if load in ("gunzip", "mixed"):
        gzip_bomb(html / "bomb.txt.gz")
    port = free_port()
    start_site(server, port,
               f"root {html};\n"
               "location /gz/ { alias " + str(html) + "/;"
               " gzip_static always; gunzip on; }\n"
               "location /z/ { alias " + str(html) + "/; gzip on;"
               " gzip_types *; }\n"
               "location /ssi/ { alias " + str(html) + "/; ssi on;"
               " ssi_types *; }\n"
               "location /sub/ { alias " + str(html) + "/;"
               " sub_filter_types *; sub_filter x y; }\n",
               http="default_type text/html;")

    paths = {
        "files": [b"/big.bin"] * 4,
        "gunzip": [b"/gz/bomb.txt"] * 4,
        # zeros: a pass sends little, but must not read the whole file
        "gzip": [b"/z/big.html"] * 4,
        "ssi": [b"/ssi/big.html"] * 4,
        "sub": [b"/sub/big.html"] * 4,
        "mixed": [b"/big.bin"] * 4 + [b"/gz/bomb.txt"],
    }[load]
    readers = [Reader(port, p) for p in paths]
    try:
        for r in readers:
            r.start()
        # every response is under way before the probes
        wait_for(lambda: all(r.got > (1 << 20) for r in readers),
                 timeout=30, what="every response under way")

        waits = [probe(port) for _ in range(5)]

        # the big responses went on meanwhile: the probes did not come
        # between responses that had ended
        before = [r.got for r in readers]
        wait_for(lambda: all(r.got > b for r, b in zip(readers, before)),
                 timeout=30, what="the responses going on")
        assert [r.error for r in readers] == [None] * len(readers)
        assert max(waits) < BOUND, waits
    finally:
        for r in readers:
            r.stop = True
            r.sock.close()
        for r in readers:
            r.join(10)
