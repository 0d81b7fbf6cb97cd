"""Upstream peers of the gRPC tests: a grpcio server with generic
handlers (no generated code), and a raw HTTP/2 upstream that answers each
request with bytes a test scripts, for the faults grpcio never makes."""
import socket
import struct
import threading
import time
from concurrent import futures

import grpc

from h2peer import frame, hpack_int, settings, HEADERS, DATA, END_STREAM, \
    END_HEADERS

MiB = 1 << 20
BIG = [("grpc.max_receive_message_length", 64 * MiB),
       ("grpc.max_send_message_length", 64 * MiB)]


class GrpcServer:
    """Methods of service t.S: U echoes with the metadata sent back as
    trailers, SS streams N parts, CS sums what it gets, B echoes each
    message, Fail aborts with the code and text asked for, Slow waits for
    its cancel."""

    def __init__(self, creds=None):
        self.cancelled = threading.Event()
        self.seen = []
        self.peers = []
        h = grpc.method_handlers_generic_handler("t.S", {
            "U": grpc.unary_unary_rpc_method_handler(self.unary),
            "SS": grpc.unary_stream_rpc_method_handler(self.server_stream),
            "CS": grpc.stream_unary_rpc_method_handler(self.client_stream),
            "B": grpc.stream_stream_rpc_method_handler(self.bidi),
            "Fail": grpc.unary_unary_rpc_method_handler(self.fail),
            "Slow": grpc.unary_unary_rpc_method_handler(self.slow),
        })
        self.server = grpc.server(futures.ThreadPoolExecutor(8), options=BIG)
        self.server.add_generic_rpc_handlers((h,))
        if creds:
            self.port = self.server.add_secure_port("127.0.0.1:0", creds)
        else:
            self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()

    def unary(self, req, ctx):
        self.peers.append(ctx.peer())
        md = dict(ctx.invocation_metadata())
        self.seen.append(md)
        ctx.set_trailing_metadata((("x-echo", md.get("x-meta", "")),
                                   ("x-bin-bin", b"\x00\x01\xff")))
        return b"echo:" + req

    def server_stream(self, req, ctx):
        for i in range(int(req)):
            yield b"part%d" % i

    def client_stream(self, it, ctx):
        n = 0
        for m in it:
            n += len(m)
        return str(n).encode()

    def bidi(self, it, ctx):
        for m in it:
            yield m

    def fail(self, req, ctx):
        code, _, text = req.decode().partition(":")
        ctx.abort(getattr(grpc.StatusCode, code), text)

    def slow(self, req, ctx):
        ctx.add_callback(self.cancelled.set)
        self.seen.append(dict(ctx.invocation_metadata()))
        deadline = time.monotonic() + 20
        while ctx.is_active() and time.monotonic() < deadline:
            time.sleep(0.02)
        return b"late"

    def close(self):
        self.server.stop(0)


def field(name, value):
    """A literal field without indexing, raw strings."""
    name, value = name.encode(), value.encode() if isinstance(
        value, str) else value
    return (b"\x00" + hpack_int(len(name), 7) + name
            + hpack_int(len(value), 7) + value)


def block(*pairs, status=b"\x88"):
    """:status (200 by its static index unless given) and the fields."""
    return status + b"".join(field(n, v) for n, v in pairs)


def headers(sid, blk, end_stream=False, end_headers=True):
    flags = (END_STREAM if end_stream else 0) | \
        (END_HEADERS if end_headers else 0)
    return frame(HEADERS, flags, sid, blk)


def data(sid, payload, end_stream=False):
    return frame(DATA, END_STREAM if end_stream else 0, sid, payload)


def grpc_message(payload):
    return b"\x00" + struct.pack(">I", len(payload)) + payload


class RawUpstream:
    """A loopback HTTP/2 server: for each connection it reads the preface
    and the request's HEADERS (and DATA up to END_STREAM when asked),
    sends its SETTINGS, then script(conn, sid) sends what a test wants.
    The request bytes seen are kept per connection."""

    def __init__(self, script, wait_body=False, hold=5.0, multi=False):
        self.script = script
        self.wait_body = wait_body
        self.hold = hold
        self.multi = multi
        self.requests = []
        self.streams = []   # (connection number, stream id) per request
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.done = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.done:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self._serve, args=(c,),
                             daemon=True).start()

    def _frames(self, c, buf, seen):
        """Reads frames until the request's HEADERS (END_STREAM when the
        body is awaited); returns the stream id, or None on a close."""
        need_end = self.wait_body
        while True:
            while len(buf[0]) < 9:
                chunk = c.recv(65536)
                if not chunk:
                    return None
                buf[0] += chunk
                seen += chunk
            length = int.from_bytes(buf[0][:3], "big")
            while len(buf[0]) < 9 + length:
                chunk = c.recv(65536)
                if not chunk:
                    return None
                buf[0] += chunk
                seen += chunk
            ftype, flags = buf[0][3], buf[0][4]
            sid = int.from_bytes(buf[0][5:9], "big") & 0x7fffffff
            buf[0] = buf[0][9 + length:]
            if ftype == HEADERS and (not need_end or flags & END_STREAM):
                return sid
            if ftype == DATA and flags & END_STREAM:
                return sid

    def _serve(self, c):
        seen = bytearray()
        self.requests.append(seen)
        try:
            c.settimeout(20)
            data = b""
            while len(data) < 24:
                chunk = c.recv(65536)
                if not chunk:
                    return
                data += chunk
            seen += data
            buf = [data[24:]]
            c.sendall(settings())
            number = len(self.requests) - 1
            while True:
                sid = self._frames(c, buf, seen)
                if sid is None:
                    return
                self.streams.append((number, sid))
                self.script(c, sid)
                if not self.multi:
                    break
            end = time.monotonic() + self.hold
            while time.monotonic() < end:
                c.settimeout(max(0.05, end - time.monotonic()))
                try:
                    if not c.recv(65536):
                        break
                except socket.timeout:
                    break
        except OSError:
            pass
        finally:
            try:
                c.close()
            except OSError:
                pass

    def close(self):
        self.done = True
        self.sock.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass
