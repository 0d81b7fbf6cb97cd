"""Files the server may not read: a server running as an unprivileged
user (nobody) meets a file, an index name, a precompressed sibling and a
directory it has no rights to."""
import os
import pwd
import grp
import shutil
import tempfile

import pytest

from server import Server, free_port, wait_for
from test_static import (MIME_TYPES, answers, get, header, split,
                         status_of)


def unprivileged():
    """preexec for the server: nobody, nogroup, no other groups (what
    setpriv --reuid=nobody --regid=nogroup --clear-groups does)."""
    uid = pwd.getpwnam("nobody").pw_uid
    gid = grp.getgrnam("nogroup").gr_gid

    def drop():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
    return uid, gid, drop


@pytest.fixture
def denied_prefix():
    if os.geteuid() != 0:
        pytest.skip("needs root to start the server as nobody: as an "
                    "ordinary user every file of the test is the user's own")
    d = tempfile.mkdtemp(prefix="velno-denied-")
    try:
        yield d
    finally:
        shutil.rmtree(d, ignore_errors=True)


def test_access_denied_as_nobody(denied_prefix):
    from pathlib import Path
    prefix = Path(denied_prefix)
    uid, gid, drop = unprivileged()
    os.chmod(prefix, 0o755)
    for d in ["conf", "logs", "temp", "html", "html/locked", "html/noexec"]:
        (prefix / d).mkdir()
        os.chmod(prefix / d, 0o755)
    for d in ["logs", "temp"]:
        os.chown(prefix / d, uid, gid)
    html = prefix / "html"
    files = {"open.txt": b"open\n", "secret.txt": b"secret\n",
             "a.css": b"plain css\n", "a.css.gz": b"not readable",
             "locked/index.html": b"locked\n",
             "noexec/index.html": b"behind a closed door\n"}
    for name, data in files.items():
        (html / name).write_bytes(data)
        os.chmod(html / name, 0o644)
    for name in ["secret.txt", "a.css.gz", "locked/index.html"]:
        os.chmod(html / name, 0)
    os.chmod(html / "noexec", 0o600)

    port = free_port()
    server = Server(prefix)
    try:
        server.start(f"error_log logs/error.log info;\nevents {{ }}\n"
                     f"http {{\ninclude {MIME_TYPES};\n"
                     f"types_hash_max_size 4096;\n"
                     f"server {{\nlisten 127.0.0.1:{port};\nroot {html};\n"
                     f"location /gz/ {{ alias {html}/; gzip_static always; }}"
                     f"\n}}\n}}\n", preexec=drop)
        wait_for(lambda: answers(port), what="a first answer")

        assert split(get(port, b"/open.txt"))[1] == b"open\n"
        for path, status in [(b"/secret.txt", 403), (b"/locked/", 403),
                             (b"/noexec/", 403), (b"/noexec/index.html", 403)]:
            got = get(port, path)
            assert status_of(got) == status, (path, got[:200])
            assert b"secret" not in got and b"closed door" not in got

        # a denied ".gz" is logged and the plain file is served
        got = get(port, b"/gz/a.css")
        assert status_of(got) == 200
        assert split(got)[1] == b"plain css\n"
        assert header(got, b"Content-Encoding") is None

        h = str(html).encode()
        server.wait_log(b'CreateFile() "' + h + b'/secret.txt" failed (5: ')
        # the index test only looks at the name, which it may: the static
        # handler is refused the file; a directory without search rights
        # refuses the look itself
        server.wait_log(b'CreateFile() "' + h + b'/locked/index.html" '
                        b'failed (5: ')
        server.wait_log(b'"' + h + b'/noexec/index.html" is forbidden')
        server.wait_log(b'CreateFile() "' + h + b'/a.css.gz" failed (5: ')
        assert b"[crit]" not in server.log_text()
    finally:
        server.kill()
