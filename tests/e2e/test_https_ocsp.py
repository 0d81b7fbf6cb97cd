"""OCSP in HTTP servers: the staple of an HTTPS server seen by openssl
s_client -status, and client certificates checked against a responder
(openssl ocsp behind the small HTTP/1.0 front of ocsp_peers), refused
with 495 when the verdict is not good."""
import socket
import ssl

import pytest

from server import Server, free_port, read_all, wait_for
from test_ocsp import _serves, pki, responder, stapled, status  # noqa: F401

# every test here runs under each event method
pytestmark = pytest.mark.each_method

BODY_495 = (b"<html>\r\n<head><title>400 The SSL certificate error</title>"
            b"</head>\r\n<body>\r\n<center><h1>400 Bad Request</h1></center>"
            b"\r\n<center>The SSL certificate error</center>\r\n<hr><center>"
            b"velno/1.31.2</center>\r\n</body>\r\n</html>\r\n")


@pytest.fixture
def server(prefix):
    s = Server(prefix)
    yield s
    s.kill()


def start(server, d, lines, workers=1):
    port = free_port()
    server.start(f"error_log logs/error.log info;\n"
                 f"worker_processes {workers};\nevents {{ }}\nhttp {{\n"
                 f"server {{ listen 127.0.0.1:{port} ssl;\n"
                 f"  ssl_certificate {d}/srv.crt;\n"
                 f"  ssl_certificate_key {d}/srv.key;\n"
                 f"  ssl_trusted_certificate {d}/root.crt;\n"
                 f"  {lines}\n"
                 f"  location / {{ test_vars ssl_client_verify; }}\n"
                 f"}} }}\n")
    wait_for(lambda: _serves(port), what="the listener")
    return port


def fetch(port, d, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.load_cert_chain(f"{d}/{name}.chain", f"{d}/{name}.key")
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    with ctx.wrap_socket(raw) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        got = read_all(s)
    head, _, body = got.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body


def test_https_server_staples_after_the_first_handshake(server, pki,
                                                         responder):
    d, _ = pki
    port = start(server, d, "ssl_stapling on; ssl_stapling_verify on;")
    assert "OCSP response: no response sent" in status(port, d)
    wait_for(lambda: stapled(port, d), what="a staple")
    assert responder.count == 1


def test_stapling_off_sends_none(server, pki, responder):
    d, _ = pki
    port = start(server, d, "")
    for _ in range(2):
        assert "OCSP response: no response sent" in status(port, d)
    assert responder.count == 0


CLIENT = ("ssl_verify_client {verify}; ssl_verify_depth 2;\n"
          "ssl_client_certificate {d}/root.crt; ssl_ocsp {mode};")


@pytest.mark.parametrize("name,verify,text", [
    ("clir", "on", b"certificate revoked"),
    ("cliu", "on", b"certificate status unknown"),
    ("clir", "optional", b"certificate revoked"),
])
def test_client_certificate_verdicts_refuse_with_495(server, pki, responder,
                                                     name, verify, text):
    d, _ = pki
    port = start(server, d, CLIENT.format(d=d, verify=verify, mode="on"))
    assert fetch(port, d, name) == (400, BODY_495)
    server.wait_log(b"client SSL certificate verify error: " + text
                    + b" while reading client request headers")


@pytest.mark.parametrize("mode,requests", [("leaf", 1), ("on", 2)])
def test_good_client_certificate_is_served(server, pki, responder, mode,
                                           requests):
    d, _ = pki
    port = start(server, d, CLIENT.format(d=d, verify="on", mode=mode))
    assert fetch(port, d, "cli") == (200, b"ssl_client_verify=SUCCESS\n")
    assert responder.count == requests


def test_unreachable_responder_refuses_the_request(server, pki):
    d, _ = pki
    port = start(server, d, CLIENT.format(d=d, verify="on", mode="on"))
    assert fetch(port, d, "cli") == (400, BODY_495)
    server.wait_log(b"client SSL certificate verify error: "
                    b"certificate status request failed")


def test_answers_are_cached_across_workers(server, pki, responder):
    d, _ = pki
    port = start(server, d, CLIENT.format(d=d, verify="on", mode="leaf")
                 + " ssl_ocsp_cache shared:O:1m;", workers=2)
    for _ in range(6):
        assert fetch(port, d, "cli")[0] == 200
    assert responder.count == 1
