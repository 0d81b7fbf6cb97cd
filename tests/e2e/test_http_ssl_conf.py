"""TLS settings of HTTP servers checked by -t: a server with an encrypted
key and its pass-phrase file, the messages of a missing certificate, of
a TLS address without one, and of settings this build refuses."""
import pytest

from test_http_conf import check, ok, failed
from tls_pki import make_ca, make_leaf
from server import free_port


@pytest.fixture
def conf(prefix):
    d = prefix / "conf"
    make_ca(str(d), "ca")
    make_leaf(str(d), "site", "ca", cn="site.example", password="secret")
    (d / "site.pass").write_text("wrong\nsecret\n")
    return str(d / "velno.conf")


def http(text):
    return "events { }\nhttp {\n" + text + "\n}\n"


def test_encrypted_key_with_its_pass_phrases(prefix, conf):
    port = free_port()
    rc, err, _ = check(prefix, http(
        f"server {{ listen 127.0.0.1:{port} ssl; server_name site.example;\n"
        "ssl_certificate site.crt; ssl_certificate_key site.key;\n"
        "ssl_password_file site.pass; ssl_session_cache shared:S:1m;\n"
        "ssl_protocols TLSv1.2 TLSv1.3; }"))
    assert (rc, err) == (0, ok(conf))


def test_wrong_pass_phrase_fails_without_a_prompt(prefix, conf):
    (prefix / "conf" / "bad.pass").write_text("wrong\n")
    rc, err, _ = check(prefix, http(
        "server { ssl_certificate site.crt; ssl_certificate_key site.key;\n"
        "ssl_password_file bad.pass; }"))
    assert rc == 1
    assert b"PEM_read_bio_PrivateKey() failed" in err
    assert b"pass phrase" not in err.lower()


CASES = [
    ("server { listen 127.0.0.1:{port} ssl; }",
     'velno: [emerg] no "ssl_certificate" is defined for the "listen ... ssl"'
     ' directive in {conf}:3'),
    ("server { ssl_certificate site.crt; ssl_certificate_key site.key;\n"
     "ssl_password_file site.pass; ssl_verify_client optional_no_ca;\n"
     "ssl_ocsp leaf; }",
     'velno: [emerg] "ssl_ocsp" is incompatible with "ssl_verify_client '
     'optional_no_ca"'),
    ("ssl_session_cache shared:S:1k;",
     'velno: [emerg] session cache "shared:S:1k" is too small in {conf}:3'),
]


@pytest.mark.parametrize("text,message", CASES)
def test_refused_settings(prefix, conf, text, message):
    port = free_port()
    rc, err, _ = check(prefix, http(text.replace("{port}", str(port))))
    assert (rc, err) == (1, failed(conf, message.replace("{conf}", conf)))


def test_missing_certificate_names_the_library_reason(prefix, conf):
    rc, err, _ = check(prefix, http(
        "server { ssl_certificate x.crt; ssl_certificate_key site.key; }"))
    assert rc == 1
    x = f"{prefix}/conf/x.crt"
    assert (f'velno: [emerg] cannot load certificate "{x}": BIO_new_file() '
            f"failed (SSL: error:80000002:system library::No such file or "
            f"directory:calling fopen({x}, r) error:10000080:BIO routines::"
            f"no such file)").encode() in err


STAPLING = [
    # the issuer is neither in the chain nor among the known CAs
    ("", 'velno: [warn] "ssl_stapling" ignored, issuer certificate not '
         'found for certificate "{d}/site.crt"'),
    # the client CAs make it known; the certificate names no responder,
    # and client certificates are checked by OCSP with a shared cache
    ("ssl_verify_client on; ssl_client_certificate ca.crt;\n"
     "ssl_ocsp on; ssl_ocsp_cache shared:O:1m;",
     'velno: [warn] "ssl_stapling" ignored, no OCSP responder URL in the '
     'certificate "{d}/site.crt"'),
]


@pytest.mark.parametrize("more,warning", STAPLING)
def test_stapling_and_ocsp_are_taken(prefix, conf, more, warning):
    rc, err, _ = check(prefix, http(
        "server { ssl_certificate site.crt; ssl_certificate_key site.key;\n"
        f"ssl_password_file site.pass; ssl_stapling on;\n{more} }}"))
    d = f"{prefix}/conf"
    assert (rc, err) == (0, ok(conf, warning.format(d=d)))
