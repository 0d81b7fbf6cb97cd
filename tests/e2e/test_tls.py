"""The TLS layer end to end, through the test protocol's TLS mode
(test_listen ... ssl): handshakes with Python ssl and openssl s_client,
server names, refused and broken ClientHellos, pass phrases, client
certificates, session resumption across workers, reloads and time-outs,
ticket keys, and certificates reloaded from disk."""
import concurrent.futures
import os
import shutil
import socket
import ssl
import subprocess
import time

import pytest

from conftest import run_velno
from server import Server, free_port, wait_for
from tls_pki import (alert_of, ask, client_context, client_hello, make_pki,
                     record, sni)

# every test here runs under each event method
pytestmark = pytest.mark.each_method


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def server(prefix):
    s = Server(prefix)
    yield s
    s.kill()


@pytest.fixture
def port():
    return free_port()


def conf(port, pki, ssl_lines="", workers=1, cert="a", extra=""):
    return (f"error_log logs/error.log info;\n"
            f"worker_processes {workers};\n"
            f"events {{ }}\n"
            f"{extra}\n"
            f"test_ssl_certificate {pki}/{cert}.crt {pki}/{cert}.key;\n"
            f"{ssl_lines}\n"
            f"test_listen 127.0.0.1:{port} hold tls ssl;\n")


def start(server, port, pki, **kw):
    server.start(conf(port, pki, **kw))
    wait_for(lambda: serves(port), what="a TLS answer")
    return server


def serves(port):
    try:
        return ask(port, ["ssl_protocol"])["ssl_protocol"].startswith("TLS")
    except OSError:
        return False


def no_crit(server):
    text = server.log_text()
    assert b"[crit]" not in text and b"[alert]" not in text, text.decode()


# --- handshakes and variables ---------------------------------------------

@pytest.mark.parametrize("version", ["1.2", "1.3"])
def test_python_client_both_versions(server, port, pki, version):
    start(server, port, pki)
    got = ask(port, ["ssl_protocol", "ssl_cipher", "ssl_session_reused",
                     "ssl_client_verify", "ssl_server_name", "ssl_sigalg",
                     "ssl_early_data", "ssl_ech_status"],
              ctx=client_context(version), server_name="A.Test")
    assert got["ssl_protocol"] == "TLSv" + version
    assert got["ssl_cipher"]
    assert got["ssl_session_reused"] == "."
    assert got["ssl_client_verify"] == "NONE"
    assert got["ssl_server_name"] == "a.test"
    assert got["ssl_sigalg"] == "ecdsa_secp256r1_sha256"
    assert got["ssl_early_data"] == ""
    assert got["ssl_ech_status"] == ""
    no_crit(server)


def test_openssl_s_client(server, port, pki):
    start(server, port, pki)
    p = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-quiet",
         "-servername", "b.test", "-CAfile", f"{pki}/ca.crt"],
        input=b"vars ssl_server_name ssl_curve\n", stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, timeout=20)
    assert b"ssl_server_name=b.test\r\n" in p.stdout
    assert b"ssl_curve=X25519\r\n" in p.stdout
    assert b"verify return:1" in p.stderr


def test_large_answer_arrives_whole(server, port, pki):
    """The client certificate variables make an answer larger than one
    buffered record."""
    start(server, port, pki, ssl_lines=(
        f"test_ssl_verify_client optional;\n"
        f"test_ssl_client_certificate {pki}/ca.crt;\n"
        f"test_ssl_buffer_size 1k;\n"))
    names = ["ssl_client_raw_cert"] * 20
    got = ask(port, names, ctx=client_context(
        cert=f"{pki}/client.crt", key=f"{pki}/client.key"))
    with open(f"{pki}/client.crt") as f:
        assert got["ssl_client_raw_cert"] == f.read().replace("\n", "\\n")


# --- server names ------------------------------------------------------------

def test_rejected_server_name_gets_alert_112(server, port, pki):
    start(server, port, pki, ssl_lines="test_ssl_reject bad.test;")
    with pytest.raises(ssl.SSLError) as e:
        ask(port, ["ssl_protocol"], server_name="bad.test")
    assert "UNRECOGNIZED_NAME" in str(e.value)
    server.wait_log(b"handshake rejected")
    assert ask(port, ["ssl_server_name"],
               server_name="good.test")["ssl_server_name"] == "good.test"
    no_crit(server)


@pytest.mark.parametrize("ext, alert", [
    (sni(b"a" * 255), None),
    (sni(b"a" * 256), 112),
    (sni(b"a\0b"), 112),
    (sni(b"a.test", b"b.test"), 50),
    (sni(b"a.test", name_type=1), 50),
])
def test_hand_written_server_names(server, port, pki, ext, alert):
    start(server, port, pki)
    got = alert_of(port, client_hello(ext))
    if alert is None:
        assert got is None or got not in (50, 112)
    else:
        assert got == alert
    assert serves(port)
    no_crit(server)


def test_server_name_with_a_slash_is_empty(server, port, pki):
    start(server, port, pki)
    for name in ["a/b.test", "..", "x..y"]:
        p = subprocess.run(
            ["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
             "-quiet", "-servername", name],
            input=b"vars ssl_server_name\n", stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, timeout=20)
        assert b"ssl_server_name=\r\n" in p.stdout, (name, p.stdout)


def test_certificate_chosen_by_server_name(server, port, pki, prefix):
    certs = prefix / "conf" / "certs"
    certs.mkdir()
    for n in ("a", "b"):
        shutil.copy(f"{pki}/{n}.crt", certs / f"{n}.test.crt")
        shutil.copy(f"{pki}/{n}.key", certs / f"{n}.test.key")
    server.start(
        "error_log logs/error.log info;\nworker_processes 1;\nevents { }\n"
        "test_ssl_certificate certs/$ssl_server_name.crt "
        "certs/$ssl_server_name.key;\n"
        f"test_listen 127.0.0.1:{port} hold tls ssl;\n")

    def subject(name):
        got = ask(port, ["ssl_server_name"], server_name=name)
        return ssl.DER_cert_to_PEM_cert(got["cert"])

    with open(f"{pki}/b.crt") as f:
        wait_for(lambda: subject("b.test") == f.read(), what="b's cert")
    with open(f"{pki}/a.crt") as f:
        assert subject("A.TEST.") == f.read()

    # a name that cannot be a host never reaches a file name
    (prefix / "conf" / "x.crt").write_bytes(b"")
    p = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-quiet",
         "-servername", "../x"],
        input=b"vars ssl_server_name\n", stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL, timeout=20)
    assert b"ssl_server_name" not in p.stdout
    server.wait_log(b"cannot load certificate")
    assert b'certs/.crt' in server.log_text()
    no_crit(server)


# --- bad input ---------------------------------------------------------------

@pytest.mark.parametrize("data", [
    b"\x16\x03\x01\x00\x10" + b"\xff" * 16,
    b"\x16\x03\x01\xff\xff" + b"\x00" * 64,
    b"\x80" * 64,
    b"\xff" * 64,
    b"GET / HTTP/1.0\r\n\r\n",
])
def test_garbage_instead_of_a_client_hello(server, port, pki, data):
    start(server, port, pki)
    alert_of(port, data)
    server.wait_log(b"SSL_do_handshake() failed (SSL: ")
    assert b"[info]" in server.log_text()
    assert serves(port)
    no_crit(server)


def test_client_refusing_the_certificate_is_info(server, port, pki):
    """A client that does not know the server's CA sends alert unknown
    ca: the peer's doing, logged at the connection's level."""
    start(server, port, pki)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(f"{pki}/other.crt")
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    with pytest.raises(ssl.SSLCertVerificationError):
        ask(port, ["ssl_protocol"], ctx=ctx, server_name="a.test")
    server.wait_log(b"alert unknown ca")
    line = [l for l in server.log_text().split(b"\n")
            if b"alert unknown ca" in l][0]
    assert b"[info]" in line and b"SSL_do_handshake() failed" in line
    no_crit(server)


def test_peer_closing_in_the_handshake(server, port, pki):
    start(server, port, pki)
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(client_hello(sni(b"a.test"))[:40])
    server.wait_log(b"peer closed connection in SSL handshake")
    assert serves(port)
    no_crit(server)


def test_stalled_handshake_times_out(server, port, pki):
    start(server, port, pki, ssl_lines="test_ssl_handshake_timeout 500ms;")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(client_hello(sni(b"a.test"))[:20])
        assert s.recv(100) == b""
    server.wait_log(b"client timed out (10060: Connection timed out)")
    no_crit(server)


# --- configuration -------------------------------------------------------------

def test_missing_certificate_fails_the_test(prefix, pki):
    (prefix / "conf" / "velno.conf").write_text(
        "events { }\ntest_ssl_certificate x.crt x.key;\n"
        f"test_listen 127.0.0.1:{free_port()} hold t ssl;\n")
    r = run_velno("-p", str(prefix), "-t")
    assert r.returncode == 1
    c = f"{prefix}/conf/x.crt"
    assert (f'cannot load certificate "{c}": BIO_new_file() failed (SSL: '
            f'error:80000002:system library::No such file or directory:'
            f'calling fopen({c}, r) error:10000080:BIO routines::no such '
            f'file)').encode() in r.stderr, r.stderr


def test_encrypted_key_with_a_password_file(server, port, pki):
    start(server, port, pki, cert="enc",
          extra=f"test_ssl_password_file {pki}/pass.txt;")
    assert ask(port, ["ssl_protocol"])["ssl_protocol"] == "TLSv1.3"


def test_encrypted_key_without_the_pass_phrase_never_prompts(prefix, pki):
    for pw in ["", f"test_ssl_password_file {pki}/ticket48.key;"]:
        (prefix / "conf" / "velno.conf").write_text(
            f"events {{ }}\n{pw}\n"
            f"test_ssl_certificate {pki}/enc.crt {pki}/enc.key;\n"
            f"test_listen 127.0.0.1:{free_port()} hold t ssl;\n")
        r = run_velno("-p", str(prefix), "-t", timeout=20)
        assert r.returncode == 1
        assert b"PEM_read_bio_PrivateKey() failed" in r.stderr
        assert b"pass phrase" not in r.stderr


@pytest.mark.parametrize("lines, message", [
    ("test_ssl_session_ticket_key {pki}/bad.key;",
     '"{pki}/bad.key" must be 48 or 80 bytes'),
    ("test_ssl_session_ticket_key {pki}/none.key;",
     'CreateFile() "{pki}/none.key" failed (2: No such file or directory)'),
    ("test_ssl_session_cache shared:S:1k;",
     'session cache "shared:S:1k" is too small'),
    ("ssl_engine none-such;", 'ENGINE_by_id("none-such") failed'),
])
def test_configuration_errors(prefix, pki, lines, message):
    (prefix / "conf" / "velno.conf").write_text(
        conf(free_port(), pki, ssl_lines=lines.format(pki=pki)))
    r = run_velno("-p", str(prefix), "-t")
    assert r.returncode == 1
    assert message.format(pki=pki).encode() in r.stderr, r.stderr


# --- client certificates ------------------------------------------------------

@pytest.mark.parametrize("who, verify", [
    ("client", "SUCCESS"),
    ("stranger", "FAILED:unable to verify the first certificate"),
    ("expired", "FAILED:certificate has expired"),
    (None, "NONE"),
])
def test_client_certificates(server, port, pki, who, verify):
    start(server, port, pki, ssl_lines=(
        f"test_ssl_verify_client optional;\n"
        f"test_ssl_client_certificate {pki}/ca.crt;\n"))
    ctx = client_context(cert=f"{pki}/{who}.crt", key=f"{pki}/{who}.key") \
        if who else client_context()
    got = ask(port, ["ssl_client_verify", "ssl_client_s_dn",
                     "ssl_client_i_dn", "ssl_client_fingerprint"], ctx=ctx)
    assert got["ssl_client_verify"] == verify
    if who == "client":
        assert got["ssl_client_s_dn"] == "CN=client one"
        assert got["ssl_client_i_dn"] == "CN=ca"
        assert len(got["ssl_client_fingerprint"]) == 40
    if who is None:
        assert got["ssl_client_s_dn"] == ""


# --- resumption ------------------------------------------------------------------

def resumed_elsewhere(port, version, tries=40):
    """A session from one worker offered until another worker takes it:
    whether that one resumed it.  The offers go out several at a time, as
    a worker that is the only one awake can take one-by-one connections
    for as long as the machine stays idle."""
    ctx = client_context(version)
    first = ask(port, ["ssl_session_reused"], ctx=ctx)
    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        for _ in range(tries):
            for got in pool.map(
                    lambda _: ask(port, ["ssl_session_reused"], ctx=ctx,
                                  session=first["session"]), range(6)):
                if got["pid"] != first["pid"]:
                    return got["ssl_session_reused"] == "r" and got["reused"]
    raise AssertionError("every connection went to one worker")


SHARED_12 = "test_ssl_session_cache shared:S:1m;\ntest_ssl_session_tickets off;"
TICKETS = "test_ssl_session_cache shared:S:1m;"


@pytest.mark.parametrize("version, lines", [("1.2", SHARED_12),
                                            ("1.3", TICKETS)])
def test_resumption_across_workers(server, port, pki, version, lines):
    start(server, port, pki, ssl_lines=lines, workers=2)
    wait_for(lambda: len(server.workers()) == 2, what="two workers")
    assert resumed_elsewhere(port, version)
    no_crit(server)


@pytest.mark.parametrize("version, lines", [("1.2", SHARED_12),
                                            ("1.3", TICKETS)])
def test_resumption_across_a_reload(server, port, pki, version, lines):
    start(server, port, pki, ssl_lines=lines)
    ctx = client_context(version)
    first = ask(port, ["ssl_session_reused"], ctx=ctx)
    old = server.workers()
    assert server.signal("reload").returncode == 0
    wait_for(lambda: server.workers() and not set(server.workers()) & set(old),
             what="new workers")
    got = ask(port, ["ssl_session_reused"], ctx=ctx, session=first["session"])
    assert got["pid"] != first["pid"]
    assert got["ssl_session_reused"] == "r"


@pytest.mark.parametrize("version, lines", [("1.2", SHARED_12),
                                            ("1.3", TICKETS)])
def test_sessions_time_out(server, port, pki, version, lines):
    start(server, port, pki,
          ssl_lines=lines + "\ntest_ssl_session_timeout 2;")
    ctx = client_context(version)
    first = ask(port, ["ssl_session_reused"], ctx=ctx)
    assert ask(port, ["ssl_session_reused"], ctx=ctx,
               session=first["session"])["ssl_session_reused"] == "r"
    time.sleep(3.2)
    assert ask(port, ["ssl_session_reused"], ctx=ctx,
               session=first["session"])["ssl_session_reused"] == "."


def test_early_data(server, port, pki, tmp_path):
    start(server, port, pki, ssl_lines=TICKETS + "\ntest_ssl_early_data on;")
    sess = tmp_path / "sess.pem"
    early = tmp_path / "early.txt"
    early.write_bytes(b"vars ssl_early_data ssl_session_reused\n")
    base = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}"]
    p = subprocess.run(base + ["-quiet", "-sess_out", str(sess)],
                       input=b"vars ssl_early_data\n", stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, timeout=20)
    assert b"ssl_early_data=\r\n" in p.stdout
    # Whether the server reads the early data before the client's Finished
    # arrives depends on timing; it must do so in one of a few tries.
    read_early = False
    for _ in range(5):
        p = subprocess.Popen(base + ["-sess_in", str(sess), "-early_data",
                                     str(early)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        # the answer must come in before the client sees its input end
        time.sleep(1.0)
        out, _ = p.communicate(timeout=20)
        assert b"Early data was accepted" in out
        assert b"ssl_session_reused=r\r\n" in out
        assert (b"ssl_early_data=1\r\n" in out
                or b"ssl_early_data=\r\n" in out)
        if b"ssl_early_data=1\r\n" in out:
            read_early = True
            break
        # each try needs a fresh session: early data is accepted once per
        # ticket
        p = subprocess.run(base + ["-quiet", "-sess_out", str(sess)],
                           input=b"vars ssl_early_data\n",
                           stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, timeout=20)
    # read before the handshake was over
    assert read_early
    no_crit(server)


@pytest.mark.parametrize("cache, resumes", [
    ("builtin:100", True), ("builtin", True), ("off", False),
])
def test_builtin_cache_and_off(server, port, pki, cache, resumes):
    start(server, port, pki, ssl_lines=(
        f"test_ssl_session_cache {cache};\ntest_ssl_session_tickets off;"))
    ctx = client_context("1.2")
    first = ask(port, ["ssl_session_id"], ctx=ctx)
    got = ask(port, ["ssl_session_reused"], ctx=ctx, session=first["session"])
    assert (got["ssl_session_reused"] == "r") == resumes
    if cache == "off":
        assert first["ssl_session_id"] == ""


def test_no_cache_and_none(server, port, pki):
    start(server, port, pki, ssl_lines=(
        "test_ssl_session_cache none;\ntest_ssl_session_tickets off;"))
    ctx = client_context("1.2")
    first = ask(port, ["ssl_session_id"], ctx=ctx)
    # a session id is handed out, yet nothing resumes it
    assert len(first["ssl_session_id"]) == 64
    got = ask(port, ["ssl_session_reused"], ctx=ctx, session=first["session"])
    assert got["ssl_session_reused"] == "."


def test_shared_key_files_between_instances(tmp_path, pki):
    """Two instances with the same key file resume each other's tickets;
    a ticket from an instance with an all-zero key is refused by one
    that rotates shared keys."""
    servers = []
    ports = []
    try:
        for n, lines in enumerate([
                f"test_ssl_session_ticket_key {pki}/ticket.key;",
                f"test_ssl_session_ticket_key {pki}/ticket.key;",
                f"test_ssl_session_ticket_key {pki}/zero.key;",
                TICKETS]):
            p = tmp_path / f"s{n}"
            (p / "conf").mkdir(parents=True)
            (p / "logs").mkdir()
            s = Server(p)
            servers.append(s)
            ports.append(free_port())
            start(s, ports[-1], pki, ssl_lines=lines)

        for version in ["1.2", "1.3"]:
            ctx = client_context(version)
            first = ask(ports[0], ["ssl_session_reused"], ctx=ctx)
            got = ask(ports[1], ["ssl_session_reused"], ctx=ctx,
                      session=first["session"])
            assert got["ssl_session_reused"] == "r", version

            zero = ask(ports[2], ["ssl_session_reused"], ctx=ctx)
            got = ask(ports[3], ["ssl_session_reused"], ctx=ctx,
                      session=zero["session"])
            assert got["ssl_session_reused"] == ".", version
    finally:
        for s in servers:
            s.kill()


# --- certificates from disk across reloads ---------------------------------------

@pytest.mark.parametrize("inheritable", ["on", "off"])
def test_in_place_rewrite_keeping_the_time(server, port, pki, prefix,
                                           inheritable):
    """The certificate is rewritten in place with its old time, the key
    replaced: a master that inherits the old certificate finds the new
    key does not fit it, reads both from disk again and reloads."""
    d = prefix / "conf"
    shutil.copy(f"{pki}/a.crt", d / "s.crt")
    shutil.copy(f"{pki}/a.key", d / "s.key")
    text = (f"ssl_object_cache_inheritable {inheritable};\n"
            "error_log logs/error.log info;\nworker_processes 1;\n"
            "events { }\ntest_ssl_certificate s.crt s.key;\n"
            f"test_listen 127.0.0.1:{port} hold tls ssl;\n")
    server.start(text)
    wait_for(lambda: serves(port), what="a TLS answer")

    st = os.stat(d / "s.crt")
    with open(f"{pki}/b.crt", "rb") as f:
        data = f.read()
    with open(d / "s.crt", "r+b") as f:
        f.truncate(0)
        f.write(data)
    os.utime(d / "s.crt", ns=(st.st_atime_ns, st.st_mtime_ns))
    os.unlink(d / "s.key")
    shutil.copy(f"{pki}/b.key", d / "s.key")

    old = server.workers()
    assert server.signal("reload").returncode == 0
    wait_for(lambda: server.workers() and not set(server.workers()) & set(old),
             what="new workers")
    got = ask(port, ["ssl_protocol"])
    with open(f"{pki}/b.crt") as f:
        assert ssl.DER_cert_to_PEM_cert(got["cert"]) == f.read()
    assert b"[emerg]" not in server.log_text()
