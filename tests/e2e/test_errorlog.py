"""The built-in error log: where start-up opens it, and what happens when
it cannot be opened."""
import os
import re
import stat

import pytest

ALERT = b'velno: [alert] could not open error log file: CreateFile() "'


def alert_lines(stderr):
    return [line for line in stderr.split(b"\n") if line.startswith(ALERT)]


def test_missing_prefix_reports_and_goes_on(velno):
    r = velno("-p", "/nonexistent/d", "-t")
    lines = alert_lines(r.stderr)
    assert lines == [ALERT + b'/nonexistent/d/logs/error.log" failed '
                     b"(3: " + lines[0].split(b"(3: ", 1)[1]], r.stderr
    assert lines[0].endswith(b")")
    # the run went on, logging to standard error: later lines of the log
    # itself (with their time stamp) follow the alert there
    after = r.stderr.split(lines[0], 1)[1]
    assert re.search(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[\w+\] \d+#\d+: ",
                     after), r.stderr
    assert r.returncode in (0, 1), r.stderr
    assert not os.path.exists("/nonexistent/d")


@pytest.mark.parametrize("how", ["absolute", "relative-to-prefix",
                                 "relative-to-cwd"])
def test_error_log_name_rules(velno, prefix, tmp_path, how):
    other = tmp_path / "elsewhere"
    other.mkdir()
    if how == "absolute":
        args = ["-p", str(prefix), "-e", str(other / "abs.log")]
        expect = other / "abs.log"
        cwd = None
    elif how == "relative-to-prefix":
        args = ["-p", str(prefix), "-e", "logs/rel.log"]
        expect = prefix / "logs" / "rel.log"
        cwd = str(other)
    else:
        args = ["-e", "rel.log"]
        expect = other / "rel.log"
        cwd = str(other)

    r = velno(*args, "-t", cwd=cwd)
    assert alert_lines(r.stderr) == [], r.stderr
    assert expect.exists()
    assert stat.S_IMODE(expect.stat().st_mode) & 0o022 == 0
    # an absolute name is never joined to the prefix
    assert not (prefix / str(other).lstrip("/")).exists()


def test_error_log_is_appended_not_truncated(velno, prefix):
    log = prefix / "logs" / "error.log"
    log.write_bytes(b"earlier line\n")
    r = velno("-p", str(prefix), "-t")
    assert alert_lines(r.stderr) == [], r.stderr
    assert log.read_bytes().startswith(b"earlier line\n")


def test_stderr_opens_nothing(velno, prefix):
    r = velno("-p", str(prefix), "-e", "stderr", "-t")
    assert alert_lines(r.stderr) == [], r.stderr
    assert not (prefix / "logs" / "error.log").exists()
    assert not (prefix / "stderr").exists()


@pytest.mark.parametrize("name,code", [
    # a path through a file
    ("file.txt/error.log", b"3"),
    # not UTF-8
    (b"bad\xc3(.log", b"1113"),
])
def test_bad_names_are_refused_with_their_code(velno, prefix, name, code):
    (prefix / "file.txt").write_bytes(b"x")
    if isinstance(name, str):
        name = name.encode()
    full = os.fsencode(prefix) + b"/" + name
    r = velno(b"-p", os.fsencode(prefix), b"-e", name, b"-t")
    lines = alert_lines(r.stderr)
    assert len(lines) == 1, r.stderr
    assert lines[0].startswith(ALERT + full + b'" failed (' + code + b": ")
    assert r.returncode in (0, 1), r.stderr


@pytest.mark.parametrize("target", ["file", "stderr", "syslog"])
def test_control_bytes_of_a_uri_never_reach_a_log_raw(server, prefix,
                                                       target):
    """A decoded URI holding CR LF is written escaped, so that a client
    cannot end the line and forge one of its own, whatever the target."""
    from httpsite import answers, exchange
    from server import free_port, wait_for
    from test_syslog import Receiver

    rx = Receiver() if target == "syslog" else None
    where = {"file": "logs/error.log", "stderr": "stderr",
             "syslog": f"syslog:server={rx.target}" if rx else ""}[target]
    port = free_port()
    (prefix / "html").mkdir()
    try:
        server.start(f"error_log {where} info;\nevents {{ }}\n"
                     f"http {{ server {{ listen 127.0.0.1:{port};\n"
                     f"location = /up {{ test_content 200 2 1; }}\n"
                     f"location / {{ root html; }} }} }}\n")
        wait_for(lambda: answers(port), what="a first answer")
        forged = b"2026/01/01 00:00:00 [emerg] 1#1: forged"
        reply = exchange(port, b"GET /a%0D%0A" + forged.replace(b" ", b"%20")
                         .replace(b"#", b"%23")
                         + b"%09%7F HTTP/1.0\r\n\r\n")
        assert reply.startswith(b"HTTP/1.1 404 "), reply

        want = b'/a\\x0D\\x0A' + forged + b'\\x09\\x7F" failed'
        if rx:
            text = rx.wait(want)
        else:
            path = server.log if target == "file" else prefix / "stderr.txt"
            server.wait_log(want, log=path)
            text = path.read_bytes()
        assert b"\n" + forged not in text and b"\r" + forged not in text
        assert b"\t" not in text and b"\x7f" not in text
    finally:
        if rx:
            rx.close()
