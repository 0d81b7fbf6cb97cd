"""A raw HTTP/2 client for the end-to-end tests: it sends frames exactly as
a test builds them (hyperframe, hpack) and reads what the server answers,
so that faults a real client never makes can be put on the wire."""
import socket
import ssl
import struct
import time

import hpack
from hyperframe.frame import Frame

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

# frame types
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, \
    GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)

END_STREAM, ACK, END_HEADERS, PADDED, PRIO = 0x1, 0x1, 0x4, 0x8, 0x20

# error codes
NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR = 0, 1, 2, 3
STREAM_CLOSED, FRAME_SIZE_ERROR, REFUSED_STREAM, CANCEL = 5, 6, 7, 8
COMPRESSION_ERROR, ENHANCE_YOUR_CALM = 9, 11


def http1_up(port):
    """Whether the server answers an HTTP/1.1 request on port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.settimeout(2)
            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n"
                      b"Connection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 ")
    except OSError:
        return False


def frame(ftype, flags=0, sid=0, payload=b""):
    """The bytes of one frame, whatever its payload."""
    return (struct.pack(">I", len(payload))[1:]
            + struct.pack(">BBI", ftype, flags, sid & 0x7fffffff) + payload)


def hpack_int(value, prefix_bits, first=0):
    """An HPACK integer with a prefix of prefix_bits, the first byte's
    upper bits taken from first."""
    top = (1 << prefix_bits) - 1
    if value < top:
        return bytes([first | value])
    out = [first | top]
    value -= top
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def settings(*pairs, ack=False):
    return frame(SETTINGS, ACK if ack else 0, 0,
                 b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def window_update(sid, inc):
    return frame(WINDOW_UPDATE, 0, sid, struct.pack(">I", inc))


def rst(sid, code):
    return frame(RST_STREAM, 0, sid, struct.pack(">I", code))


def priority(sid, depend, weight=16, excl=False):
    return frame(PRIORITY, 0, sid,
                 struct.pack(">IB", depend | (0x80000000 if excl else 0),
                             weight - 1))


def request_headers(path="/", method="GET", authority="localhost",
                    scheme="http", extra=()):
    return [(":method", method), (":scheme", scheme), (":path", path),
            (":authority", authority)] + list(extra)


class Peer:
    """One connection: the preface and an empty SETTINGS are sent at once
    unless raw is set; events() collects what the server sent."""

    def __init__(self, port, raw=False, tls=False, timeout=5.0):
        sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.set_alpn_protocols(["h2"])
            sock = ctx.wrap_socket(sock, server_hostname="localhost")
        self.sock = sock
        self.sock.settimeout(timeout)
        self.enc = hpack.Encoder()
        self.dec = hpack.Decoder()
        self.buf = b""
        self.frames = []
        self.closed = False
        if not raw:
            self.send(PREFACE + settings())

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, data):
        self.sock.sendall(data)

    def block(self, headers, huffman=True):
        return self.enc.encode(headers, huffman=huffman)

    def headers(self, sid, headers, end_stream=True, flags=0):
        self.send(frame(HEADERS, flags | END_HEADERS
                        | (END_STREAM if end_stream else 0), sid,
                        self.block(headers)))

    def data(self, sid, payload, end_stream=True):
        self.send(frame(DATA, END_STREAM if end_stream else 0, sid, payload))

    def _read_some(self, timeout):
        self.sock.settimeout(timeout)
        try:
            chunk = self.sock.recv(65536)
        except (socket.timeout, ssl.SSLWantReadError):
            return False
        except (ConnectionResetError, ssl.SSLError, OSError):
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.buf += chunk
        while len(self.buf) >= 9:
            length = int.from_bytes(self.buf[:3], "big")
            if len(self.buf) < 9 + length:
                break
            f, _ = Frame.parse_frame_header(memoryview(self.buf[:9]))
            f.parse_body(memoryview(self.buf[9:9 + length]))
            self.buf = self.buf[9 + length:]
            self.frames.append(f)
        return True

    def read_until(self, cond, timeout=5.0):
        """Reads until cond(self) is true, the server closes, or timeout
        seconds pass; returns cond's last value."""
        deadline = time.monotonic() + timeout
        while True:
            v = cond(self)
            if v or self.closed:
                return v
            left = deadline - time.monotonic()
            if left <= 0:
                return v
            self._read_some(min(left, 0.5))

    def goaway(self, timeout=5.0):
        """The error code of the server's GOAWAY, or None."""
        f = self.read_until(lambda p: p.find("GoAwayFrame"), timeout)
        return f.error_code if f else None

    def find(self, kind, sid=None):
        for f in self.frames:
            if type(f).__name__ == kind and (sid is None
                                             or f.stream_id == sid):
                return f
        return None

    def rst_code(self, sid, timeout=5.0):
        f = self.read_until(lambda p: p.find("RstStreamFrame", sid), timeout)
        return f.error_code if f else None

    def response(self, sid, timeout=5.0):
        """(headers dict, body bytes) once the stream ended, else None;
        frames are decoded in order so the HPACK table stays in step."""
        def done(p):
            return any(f.stream_id == sid and "END_STREAM" in f.flags
                       for f in p.frames)
        if not self.read_until(done, timeout):
            return None
        headers, body, block = {}, b"", b""
        for f in self.frames:
            if f.stream_id != sid:
                continue
            name = type(f).__name__
            if name in ("HeadersFrame", "ContinuationFrame"):
                block += f.data
                if "END_HEADERS" in f.flags:
                    for k, v in self.dec.decode(block):
                        headers.setdefault(k, v)
                    block = b""
            elif name == "DataFrame":
                body += f.data
        return headers, body

    def status(self, sid, timeout=5.0):
        r = self.response(sid, timeout)
        return int(r[0][":status"]) if r else None
