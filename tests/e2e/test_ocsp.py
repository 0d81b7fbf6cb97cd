"""OCSP end to end through the test protocol's TLS mode: stapling seen
by openssl s_client -status, client certificates checked against a
responder (openssl ocsp behind a small HTTP/1.0 front), the shared
answer cache, and the responder faults each failing only its request."""
import os
import pathlib
import socket
import ssl
import subprocess
import time

import pytest

from dnspeers import Dnsmasq
from ocsp_peers import Responder, make_ca, make_cert, write_index
from server import Server, free_port, wait_for
from tls_pki import ask, sh

# every test here runs under each event method
pytestmark = pytest.mark.each_method


@pytest.fixture
def pki(tmp_path):
    d = str(tmp_path)
    port = free_port()
    url = f"http://127.0.0.1:{port}"
    make_ca(d, "root")
    make_cert(d, "srv", "root", 1, f"{url}/root")
    make_cert(d, "srvr", "root", 256, f"{url}/root")
    make_cert(d, "int", "root", 2, f"{url}/root", is_ca=True)
    make_cert(d, "cli", "int", 1, f"{url}/int")
    make_cert(d, "clir", "int", 256, f"{url}/int")
    make_cert(d, "cliu", "int", 3, f"{url}/int")
    make_cert(d, "cname", "int", 4, f"http://ocsp.test:{port}/int")
    make_cert(d, "clong", "int", 0, f"{url}/int",
              serial_hex="0x" + "01" * 21)
    write_index(d, "root", [("srv", "V"), ("srvr", "R"), ("int", "V")])
    write_index(d, "int", [("cli", "V"), ("clir", "R"), ("cname", "V"),
                           ("clong", "V")])
    for name in ("cli", "clir", "cliu", "cname", "clong"):
        with open(os.path.join(d, f"{name}.chain"), "w") as f:
            for part in (name, "int"):
                with open(os.path.join(d, f"{part}.crt")) as c:
                    f.write(c.read())
    return d, port


@pytest.fixture
def responder(pki):
    r = Responder(pki[0], pki[1])
    yield r
    r.close()


@pytest.fixture
def server(prefix):
    s = Server(prefix)
    yield s
    s.kill()


def start(server, d, cert, lines, workers=1):
    port = free_port()
    server.start(f"error_log logs/error.log info;\n"
                 f"worker_processes {workers};\n"
                 f"events {{ }}\n"
                 f"test_ssl_certificate {d}/{cert}.crt {d}/{cert}.key;\n"
                 f"test_ssl_trusted_certificate {d}/root.crt;\n"
                 f"{lines}\n"
                 f"test_listen 127.0.0.1:{port} hold tls ssl;\n")
    wait_for(lambda: _serves(port), what="a TLS answer")
    return port


def _serves(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def status(port, d):
    out = subprocess.run(["openssl", "s_client", "-status", "-connect",
                          f"127.0.0.1:{port}", "-CAfile", f"{d}/root.crt"],
                         input=b"", capture_output=True, timeout=20)
    return out.stdout.decode(errors="replace")


def stapled(port, d):
    text = status(port, d)
    return "OCSP Response Status: successful (0x0)" in text \
        and "Cert Status: good" in text


# --- stapling ---------------------------------------------------------------

def test_first_handshake_starts_the_fetch_later_ones_get_the_staple(
        server, pki, responder):
    d, _ = pki
    port = start(server, d, "srv", "test_ssl_stapling on;")
    assert "OCSP response: no response sent" in status(port, d)
    wait_for(lambda: stapled(port, d), what="a staple")
    assert responder.count == 1
    assert responder.paths[0].startswith("/root/")


def test_revoked_server_certificate_is_not_stapled(server, pki, responder):
    d, _ = pki
    port = start(server, d, "srvr", "test_ssl_stapling on;")
    status(port, d)
    server.wait_log(b'certificate status "revoked" in the OCSP response')
    assert "OCSP response: no response sent" in status(port, d)
    assert responder.count == 1


def test_staple_file_is_sent_from_the_first_handshake(server, pki):
    d, _ = pki
    sh("ocsp", "-issuer", "root.crt", "-cert", "srv.crt", "-no_nonce",
       "-reqout", "file.req", cwd=d)
    sh("ocsp", "-index", "root.index", "-rsigner", "root.crt", "-rkey",
       "root.key", "-CA", "root.crt", "-reqin", "file.req", "-respout",
       "file.der", cwd=d)
    port = start(server, d, "srv", f"test_ssl_stapling on;\n"
                 f"test_ssl_stapling_file {d}/file.der;")
    assert stapled(port, d)


@pytest.mark.parametrize("contents, message", [
    (None, 'BIO_new_file("'),
    (b"garbage", 'd2i_OCSP_RESPONSE_bio("'),
])
def test_bad_staple_file_fails_the_configuration(server, pki, velno,
                                                  contents, message):
    d, _ = pki
    path = os.path.join(d, "bad.der")
    if contents is not None:
        with open(path, "wb") as f:
            f.write(contents)
    server.write_conf(f"events {{ }}\n"
                      f"test_ssl_certificate {d}/srv.crt {d}/srv.key;\n"
                      f"test_ssl_stapling on;\n"
                      f"test_ssl_stapling_file {path};\n"
                      f"test_listen 127.0.0.1:{free_port()} hold tls ssl;\n")
    from conftest import run_velno
    r = run_velno("-t", "-p", str(server.prefix), "-c", str(server.conf))
    assert r.returncode != 0
    assert message in r.stderr.decode()


def test_https_responder_skips_stapling_with_a_warning(server, pki):
    d, _ = pki
    port = start(server, d, "srv", "test_ssl_stapling on;\n"
                 "test_ssl_stapling_responder https://127.0.0.1:1/;")
    assert ('"ssl_stapling" ignored, invalid URL prefix in OCSP responder '
            '"https://127.0.0.1:1/"') in server.log_text().decode()
    assert "OCSP response: no response sent" in status(port, d)


@pytest.mark.parametrize("fault, message", [
    ("html", 'OCSP responder sent invalid "Content-Type" header: '
             '"text/html"'),
    ("bad-status", "OCSP responder sent invalid response"),
    ("bare-cr", "OCSP responder sent invalid response"),
    ("big", "d2i_OCSP_RESPONSE() failed"),
    ("reset", "OCSP responder prematurely closed connection"),
])
def test_responder_fault_fails_only_that_request(server, pki, responder,
                                                 fault, message):
    d, rport = pki
    responder.fault = fault
    port = start(server, d, "srv", "test_ssl_stapling on;")
    status(port, d)
    server.wait_log(message.encode())
    line = [x for x in server.log_text().decode().splitlines() if message in x][0]
    assert ("while requesting certificate status, responder: 127.0.0.1, "
            f'peer: 127.0.0.1:{rport}, certificate: "{d}/srv.crt"') in line
    assert "OCSP response: no response sent" in status(port, d)
    assert responder.count == 1


def test_404_and_missing_content_type(server, pki, responder):
    d, _ = pki
    responder.fault = "404"
    port = start(server, d, "srv", "test_ssl_stapling on;")
    status(port, d)
    wait_for(lambda: responder.count == 1, what="the request")
    time.sleep(0.5)
    assert "OCSP response: no response sent" in status(port, d)
    server.kill()
    responder.fault = "no-type"
    port = start(server, d, "srv", "test_ssl_stapling on;")
    status(port, d)
    wait_for(lambda: stapled(port, d), what="a staple without a type")


# --- client certificates ----------------------------------------------------

CLIENT = ("test_ssl_verify_client on;\n"
          "test_ssl_client_certificate {d}/root.crt;\n"
          "test_ssl_ocsp {mode};\n")


def verdict(port, d, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.load_cert_chain(f"{d}/{name}.chain", f"{d}/{name}.key")
    return ask(port, ["ssl_client_verify"], ctx=ctx,
               timeout=15)["ssl_client_verify"]


@pytest.mark.parametrize("name, expect", [
    ("cli", "SUCCESS"),
    ("clir", "FAILED:certificate revoked"),
    ("cliu", "FAILED:certificate status unknown"),
])
def test_client_certificate_verdicts(server, pki, responder, name, expect):
    d, _ = pki
    port = start(server, d, "srv", CLIENT.format(d=d, mode="on"))
    assert verdict(port, d, name) == expect


def test_unreachable_responder_fails_the_request(server, pki):
    d, _ = pki
    port = start(server, d, "srv", CLIENT.format(d=d, mode="on"))
    assert verdict(port, d, "cli") == \
        "FAILED:certificate status request failed"


@pytest.mark.parametrize("mode, requests", [("leaf", 1), ("on", 2)])
def test_leaf_asks_once_on_asks_for_every_certificate_but_the_root(
        server, pki, responder, mode, requests):
    d, _ = pki
    port = start(server, d, "srv", CLIENT.format(d=d, mode=mode))
    assert verdict(port, d, "cli") == "SUCCESS"
    assert responder.count == requests
    assert responder.paths[0].startswith("/int/")


def test_revoked_leaf_stops_before_the_intermediate(server, pki, responder):
    d, _ = pki
    port = start(server, d, "srv", CLIENT.format(d=d, mode="on"))
    assert verdict(port, d, "clir") == "FAILED:certificate revoked"
    assert responder.count == 1


def test_cache_is_shared_by_two_workers(server, pki, responder):
    d, _ = pki
    port = start(server, d, "srv", CLIENT.format(d=d, mode="on")
                 + "test_ssl_ocsp_cache shared:ocsp:1m;", workers=2)
    pids = set()
    held = []
    try:
        for _ in range(100):
            r = ask(port, ["ssl_client_verify"], ctx=_client(d, "cli"))
            assert r["ssl_client_verify"] == "SUCCESS"
            pids.add(r["pid"])
            if len(pids) == 2:
                break
            # one worker may win every race for a lone connection; one
            # holding more than its share of the open ones leaves the
            # next to the other
            held.append(socket.create_connection(("127.0.0.1", port),
                                                 timeout=5))
    finally:
        for s in held:
            s.close()
    # both workers answered; only the first connection asked
    assert len(pids) == 2
    assert responder.count == 2


def _client(d, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.load_cert_chain(f"{d}/{name}.chain", f"{d}/{name}.key")
    return ctx


def test_serial_over_20_bytes_cannot_be_cached(server, pki, responder):
    d, _ = pki
    port = start(server, d, "srv", CLIENT.format(d=d, mode="leaf")
                 + "test_ssl_ocsp_cache shared:ocsp:1m;")
    assert verdict(port, d, "clong") == \
        "FAILED:certificate status request failed"
    assert responder.count == 0


def test_certificate_host_without_name_servers(server, pki, responder):
    d, _ = pki
    port = start(server, d, "srv", CLIENT.format(d=d, mode="leaf"))
    assert verdict(port, d, "cname") == \
        "FAILED:certificate status request failed"
    server.wait_log(b"no resolver defined to resolve ocsp.test")
    assert responder.count == 0


@pytest.mark.parametrize("value, message", [
    ("shared:c:4k", 'OCSP cache "shared:c:4k" is too small'),
    ("local:c:1m", 'invalid OCSP cache "local:c:1m"'),
])
def test_bad_cache_settings(server, pki, value, message):
    d, _ = pki
    server.write_conf(f"events {{ }}\n"
                      f"test_ssl_certificate {d}/srv.crt {d}/srv.key;\n"
                      f"test_ssl_ocsp_cache {value};\n"
                      f"test_listen 127.0.0.1:{free_port()} hold tls ssl;\n")
    from conftest import run_velno
    r = run_velno("-t", "-p", str(server.prefix), "-c", str(server.conf))
    assert r.returncode != 0
    assert message in r.stderr.decode()


def test_certificate_host_resolved_through_dnsmasq(server, pki, responder):
    d, _ = pki
    dns = Dnsmasq(pathlib.Path(d), hosts=[("127.0.0.1", "ocsp.test")])
    try:
        port = start(server, d, "srv", CLIENT.format(d=d, mode="leaf")
                     + f"test_resolver 127.0.0.1:{dns.port};")
        assert verdict(port, d, "cname") == "SUCCESS"
        assert dns.queries("query[A] ocsp.test") >= 1
        assert responder.count == 1
    finally:
        dns.stop()


def test_silent_responder_times_out_after_60_seconds(server, pki, responder):
    d, _ = pki
    responder.fault = "silent"
    port = start(server, d, "srv", "test_ssl_stapling on;")
    status(port, d)
    server.wait_log(b"OCSP responder timed out", timeout=90)
    assert "OCSP response: no response sent" in status(port, d)
