"""HTTP/2 clients through the HTTP proxy: a request body passed on as it
arrives (`proxy_request_buffering off`), chunked or with its length, and
103 early hints from the upstream relayed as an HTTP/2 HEADERS frame
before the final response."""
import socket
import threading

import hpack
import pytest

from h2peer import Peer
from server import free_port, wait_for
from rewrite_util import exchange


class Recorder:
    """A backend reading one request (head and body as they come) per
    connection; go() releases the answer, which echoes the body bytes
    received on the wire."""

    def __init__(self, answer_head=b""):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.answer_head = answer_head
        self.wire = b""
        self.lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(c,), daemon=True).start()

    def _one(self, c):
        c.settimeout(10)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = c.recv(65536)
                if not chunk:
                    return
                data += chunk
                with self.lock:
                    self.wire = data
            head, _, rest = data.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                k, _, v = line.partition(b":")
                if k.strip().lower() == b"content-length":
                    length = int(v)
                if k.strip().lower() == b"transfer-encoding":
                    length = None
            while not (rest.endswith(b"0\r\n\r\n") if length is None
                       else len(rest) >= length):
                chunk = c.recv(65536)
                if not chunk:
                    return
                rest += chunk
                with self.lock:
                    self.wire = head + b"\r\n\r\n" + rest
            out = rest
            c.sendall(self.answer_head + b"HTTP/1.1 200 OK\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(out) + out)
        except OSError:
            pass
        finally:
            c.close()

    def seen(self):
        with self.lock:
            return self.wire


def start(server, backend, extra=""):
    port = free_port()
    server.start(f"""error_log logs/error.log info;
events {{ }}
http {{
    server {{
        listen 127.0.0.1:{port};
        http2 on;
        location = /__ready {{ return 200 ready; }}
        location / {{ proxy_pass http://127.0.0.1:{backend.port};
                      proxy_request_buffering off; {extra} }}
    }}
}}
""")
    wait_for(lambda: _ready(port), what="a first answer")
    return port


def _ready(port):
    try:
        return exchange(port, b"GET /__ready HTTP/1.0\r\n\r\n").endswith(
            b"ready")
    except OSError:
        return False


def header_blocks(peer, sid):
    """The decoded header blocks of a stream, in order (a decoder of its
    own, reading every block of the connection to keep the table)."""
    dec, out = hpack.Decoder(), []
    for f in peer.frames:
        if type(f).__name__ == "HeadersFrame":
            block = dict(dec.decode(f.data))
            if f.stream_id == sid:
                out.append(block)
    return out


@pytest.mark.parametrize("length", [None, 10])
def test_a_request_body_goes_upstream_as_it_arrives(server, length):
    backend = Recorder()
    port = start(server, backend)
    p = Peer(port)
    headers = [(":method", "POST"), (":scheme", "http"), (":path", "/up"),
               (":authority", "localhost")]
    if length is not None:
        headers.append(("content-length", str(length)))
    p.headers(1, headers, end_stream=False)
    p.data(1, b"first", end_stream=False)
    # the first part is upstream before the client sent the rest
    wait_for(lambda: b"first" in backend.seen(), what="the first part")
    wire = backend.seen()
    if length is None:
        assert b"\r\nTransfer-Encoding: chunked\r\n" in wire, wire
        assert wire.endswith(b"\r\n\r\n5\r\nfirst\r\n"), wire
    else:
        assert b"\r\nContent-Length: 10\r\n" in wire, wire
    p.data(1, b"later", end_stream=True)
    r = p.response(1, timeout=10)
    assert r is not None
    expected = (b"5\r\nfirst\r\n5\r\nlater\r\n0\r\n\r\n" if length is None
                else b"firstlater")
    assert r[1] == expected, r
    p.close()


def test_early_hints_reach_an_http2_client_first(server):
    backend = Recorder(b"HTTP/1.1 103 Early Hints\r\n"
                       b"Link: </style.css>; rel=preload\r\n\r\n")
    port = start(server, backend, "early_hints 1;")
    p = Peer(port)
    p.headers(1, [(":method", "GET"), (":scheme", "http"), (":path", "/h"),
                  (":authority", "localhost")])
    r = p.response(1, timeout=10)
    assert r is not None
    blocks = header_blocks(p, 1)
    assert [b[":status"] for b in blocks] == ["103", "200"], blocks
    assert blocks[0]["link"] == "</style.css>; rel=preload"
    p.close()
