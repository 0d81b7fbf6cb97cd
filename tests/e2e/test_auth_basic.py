"""Basic authentication end to end: every password scheme with hashes
made by openssl and libcrypt, the challenge, the log lines, missing and
odd password files, bad credentials and realms from variables."""
import base64
import ctypes
import hashlib
import os
import subprocess
import warnings

from access_util import start, get, status, body, headers

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

PASSWORD = "s3cret pass"


def openssl(*args):
    return subprocess.run(["openssl", "passwd", *args, PASSWORD],
                          stdout=subprocess.PIPE, check=True,
                          timeout=30).stdout.decode().strip()


def gensalt(prefix):
    """A salt of libcrypt's crypt_gensalt for prefix ("$y$", "$2b$")."""
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt_gensalt.restype = ctypes.c_char_p
    lib.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong,
                                  ctypes.c_char_p, ctypes.c_int]
    return lib.crypt_gensalt(prefix.encode(), 0, None, 0).decode()


def schemes():
    sha = base64.b64encode(hashlib.sha1(PASSWORD.encode()).digest())
    salt = b"salt!"
    ssha = base64.b64encode(hashlib.sha1(PASSWORD.encode() + salt).digest()
                            + salt)
    return {
        "plain": "{PLAIN}" + PASSWORD,
        "sha": "{SHA}" + sha.decode(),
        "ssha": "{SSHA}" + ssha.decode(),
        "apr1": openssl("-apr1"),
        "md5": openssl("-1"),
        "sha256": openssl("-5"),
        "sha512": openssl("-6"),
        "des": crypt.crypt(PASSWORD, "ab"),
        "bcrypt": crypt.crypt(PASSWORD, gensalt("$2b$")),
        "yescrypt": crypt.crypt(PASSWORD, gensalt("$y$")),
    }


def auth(user, password):
    token = base64.b64encode(user + b":" + password)
    return b"Authorization: Basic " + token + b"\r\n"


BODY = r"""
    auth_basic "Staff Only";
    auth_basic_user_file htpasswd;
    location / { test_value "in:$remote_user"; }
    location /open { auth_basic off; test_value open; }
    location /var { auth_basic $arg_realm; test_value var; }
    location /missing { auth_basic_user_file nothing; test_value m; }
    location /dir { auth_basic_user_file .; test_value d; }
"""


def test_schemes_and_lines(server, prefix):
    hashes = schemes()
    lines = ["# comment line", "", "\r"]
    for user, h in hashes.items():
        lines.append(f"{user}:{h}:a third field")
    lines.append("bob:{PLAIN}carry-on")
    lines.append("Bob:{PLAIN}other")
    lines.append("broken:$9$unknown$scheme")
    lines.append("last:{PLAIN}no-final-lf")
    (prefix / "conf" / "htpasswd").write_text("\r\n".join(lines[:-1])
                                              + "\r\n" + lines[-1])
    port = start(server, BODY)
    for user in hashes:
        resp = get(port, "/", auth(user.encode(), PASSWORD.encode()))
        assert status(resp) == 200, (user, hashes[user], resp)
        assert body(resp) == b"in:" + user.encode()
        assert status(get(port, "/", auth(user.encode(), b"wrong"))) == 401
    assert status(get(port, "/", auth(b"bob", b"carry-on"))) == 200
    assert status(get(port, "/", auth(b"Bob", b"other"))) == 200
    assert status(get(port, "/", auth(b"bo", b"carry-on"))) == 401
    assert status(get(port, "/", auth(b"last", b"no-final-lf"))) == 200
    # a hash of no known scheme is the server's failure
    assert status(get(port, "/", auth(b"broken", b"x"))) == 500
    log = server.log_text()
    assert b'user "bob": password mismatch' not in log
    assert b'user "plain": password mismatch' in log
    assert b'user "bo" was not found in "' in log


def test_challenge_and_bad_credentials(server, prefix):
    (prefix / "conf" / "htpasswd").write_text("bob:{PLAIN}pw\n")
    port = start(server, BODY)
    resp = get(port, "/")
    assert status(resp) == 401
    assert headers(resp, "WWW-Authenticate") == [b'Basic realm="Staff Only"']
    server.wait_log(b"no user/password was provided for basic authentication")
    assert b"[info]" in server.log_text()
    bad = [b"Authorization: Bearer abc\r\n",
           b"Authorization: Basic !!!notbase64\r\n",
           b"Authorization: Basic " + base64.b64encode(b"nocolon") + b"\r\n",
           auth(b"", b"pw"),
           auth(b"bo\r\nb", b"pw"), auth(b"bob\x00", b"pw"),
           auth(b"bob\n", b"pw")]
    for h in bad:
        assert status(get(port, "/", h)) == 401, h
    # two Authorization lines are refused as a bad request
    assert status(get(port, "/", auth(b"bob", b"pw") * 2)) == 400
    assert status(get(port, "/open")) == 200
    # a user name with CR LF reaches the log escaped
    get(port, "/", auth(b"evil\r\n[emerg] forged", b"pw"))
    server.wait_log(b'user "evil\\x0D\\x0A[emerg] forged" was not found')
    assert b"\n[emerg] forged" not in server.log_text()


def test_realm_from_variables(server, prefix):
    (prefix / "conf" / "htpasswd").write_text("bob:{PLAIN}pw\n")
    port = start(server, BODY)
    resp = get(port, "/var?realm=a%0D%0ASet-Cookie:%20x=1")
    assert status(resp) == 401
    # no control byte of the value splits the header
    assert headers(resp, "Set-Cookie") == []
    assert headers(resp, "WWW-Authenticate") == [
        b'Basic realm="a%0D%0ASet-Cookie:%20x=1"']
    resp = get(port, "/var?realm=off")
    assert status(resp) == 200
    resp = get(port, "/var?realm=x\x01y")
    # a raw control byte is dropped from the challenge (the request line
    # refuses it first when it is not allowed there)
    if status(resp) == 401:
        assert headers(resp, "WWW-Authenticate") == [b'Basic realm="xy"']


def test_missing_and_odd_files(server, prefix):
    conf = prefix / "conf"
    (conf / "htpasswd").write_text("bob:{PLAIN}pw\n")
    port = start(server, BODY)
    cred = auth(b"bob", b"pw")
    assert status(get(port, "/missing", cred)) == 403
    assert b'CreateFile() "' in server.log_text()
    assert status(get(port, "/dir", cred)) == 500
    # a file that cannot be read
    (conf / "htpasswd").chmod(0)
    if os.geteuid() != 0:
        assert status(get(port, "/", cred)) == 500
    (conf / "htpasswd").chmod(0o644)
    # edits take effect at once; NULs, CR-only ends and long lines
    (conf / "htpasswd").write_bytes(b"x" * 100000 + b"\nnul\x00:{PLAIN}a\r"
                                    b"bob:{PLAIN}pw2\r\n")
    assert status(get(port, "/", cred)) == 401
    # a CR alone ends no line: "bob" is inside the line of "nul"
    assert status(get(port, "/", auth(b"bob", b"pw2"))) == 401
    assert status(get(port, "/", auth(b"nul\x00", b"a"))) == 200
    (conf / "htpasswd").write_bytes(b"bob:{PLAIN}" + b"p" * 3000 + b"\n")
    assert status(get(port, "/", auth(b"bob", b"p" * 2041))) == 401
