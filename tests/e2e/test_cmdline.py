"""The command line: version, usage and build texts, option errors and
option combinations, checked byte for byte on standard error."""
import os
import re
import subprocess

import pytest

VERSION = b"velno version: velno/1.31.2\n"

USAGE_LINES = [
    "Usage: velno [-?hvVtTq] [-s signal] [-p prefix]",
    "             [-e filename] [-c filename] [-g directives]",
    "",
    "Options:",
    "  -?,-h         : this help",
    "  -v            : show version and exit",
    "  -V            : show version and configure options then exit",
    "  -t            : test configuration and exit",
    "  -T            : test configuration, dump it and exit",
    "  -q            : suppress non-error messages during configuration "
    "testing",
    "  -s signal     : send signal to a master process: "
    "stop, quit, reopen, reload",
    "  -p prefix     : set prefix path (default: NONE)",
    "  -e filename   : set error log file (default: logs/error.log)",
    "  -c filename   : set configuration file (default: conf/velno.conf)",
    "  -g directives : set global directives out of configuration file",
    "",
]
USAGE = "".join(line + "\n" for line in USAGE_LINES).encode()

CONFIGURE_DEFAULTS = (b"configure arguments: --prefix=NONE"
                      b" --conf-path=conf/velno.conf"
                      b" --error-log-path=logs/error.log"
                      b" --pid-path=logs/velno.pid")

MINIMAL_CONF = "events {}\n"


def openssl_runtime_text():
    """The version text of the OpenSSL library the system loads, as the
    openssl tool reports it."""
    out = subprocess.run(["/usr/bin/openssl", "version"], check=True,
                         stdout=subprocess.PIPE, text=True).stdout.strip()
    m = re.search(r"\(Library: (.*)\)$", out)
    return m.group(1) if m else out


def openssl_header_text():
    """OPENSSL_VERSION_TEXT of the installed headers, or None."""
    try:
        with open("/usr/include/openssl/opensslv.h") as f:
            m = re.search(r'#\s*define\s+OPENSSL_VERSION_TEXT\s+"([^"]*)"',
                          f.read())
    except OSError:
        return None
    return m.group(1) if m else None


def check_build_info(lines):
    """The four lines after the version (and usage) of -V."""
    assert len(lines) == 4, lines
    assert re.fullmatch(rb"built by (gcc|clang) [0-9][0-9.]*[^\r\n]* \n", lines[0])

    runtime = openssl_runtime_text()
    built = openssl_header_text()
    if built is not None:
        expected = "built with " + built
        if built != runtime:
            expected += " (running with " + runtime + ")"
        assert lines[1] == (expected + "\n").encode()
    else:
        assert lines[1].startswith(b"built with OpenSSL ")
        assert runtime.encode() in lines[1]

    assert lines[2] == b"TLS SNI support enabled\n"
    assert lines[3].startswith(CONFIGURE_DEFAULTS)
    assert lines[3].endswith(b"\n")
    assert b"\r" not in lines[3] and b"\n" not in lines[3][:-1]


def split_lines(data):
    return data.splitlines(keepends=True)


@pytest.fixture
def conf_prefix(prefix):
    """A prefix whose default configuration file is valid, so that test
    runs (-t) have something sound to test."""
    (prefix / "conf" / "velno.conf").write_text(MINIMAL_CONF)
    (prefix / "conf" / "other.conf").write_text(MINIMAL_CONF)
    return prefix


# -- version, usage and build information -------------------------------

@pytest.mark.parametrize("args", [["-v"], ["-", "-v"], ["-v", "-v"]])
def test_version(velno, args):
    r = velno(*args)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", VERSION)


@pytest.mark.parametrize("args", [["-h"], ["-?"], ["-vh"], ["-h", "-v"]])
def test_help(velno, args):
    r = velno(*args)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", VERSION + USAGE)


@pytest.mark.parametrize("args", [["-V"], ["-vV"]])
def test_build_info(velno, args):
    r = velno(*args)
    assert (r.returncode, r.stdout) == (0, b"")
    lines = split_lines(r.stderr)
    assert lines[0] == VERSION
    check_build_info(lines[1:])


@pytest.mark.parametrize("args", [["-hV"], ["-Vh"], ["-V", "-?"]])
def test_help_and_build_info(velno, args):
    r = velno(*args)
    assert (r.returncode, r.stdout) == (0, b"")
    assert r.stderr.startswith(VERSION + USAGE)
    check_build_info(split_lines(r.stderr[len(VERSION + USAGE):]))


# -- option errors -----------------------------------------------------------

OPTION_ERRORS = [
    (["x"], 'invalid option: "x"'),
    (["-v", "x"], 'invalid option: "x"'),
    (["-v", ""], 'invalid option: ""'),
    (["-", "x"], 'invalid option: "x"'),
    (["-x"], 'invalid option: "x"'),
    (["-vx"], 'invalid option: "x"'),
    (["-t", "-Z"], 'invalid option: "Z"'),
    (["--help"], 'invalid option: "-"'),
    (["-c", "a.conf", "extra"], 'invalid option: "extra"'),
    (["-p"], 'option "-p" requires directory name'),
    (["-tp"], 'option "-p" requires directory name'),
    (["-e"], 'option "-e" requires file name'),
    (["-c"], 'option "-c" requires file name'),
    (["-tc"], 'option "-c" requires file name'),
    (["-g"], 'option "-g" requires parameter'),
    (["-s"], 'option "-s" requires parameter'),
    (["-t", "-s"], 'option "-s" requires parameter'),
    (["-s", "restart"], 'invalid option: "-s restart"'),
    (["-srestart"], 'invalid option: "-s restart"'),
    (["-s", "STOP"], 'invalid option: "-s STOP"'),
    (["-s", ""], 'invalid option: "-s "'),
    (["-s", "stop", "-s", "stopx"], 'invalid option: "-s stopx"'),
]


@pytest.mark.parametrize("args,message", OPTION_ERRORS)
def test_option_error(velno, args, message):
    r = velno(*args)
    expected = b"velno: " + message.encode() + b"\n"
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", expected)


def test_option_error_wins_over_version(velno):
    # every option is read before anything is printed
    r = velno("-v", "-h", "-V", "-q", "-y")
    assert (r.returncode, r.stderr) == (1, b'velno: invalid option: "y"\n')


# -- combinations that go on to test the configuration ---------------------

TEST_RUNS = [
    ["-tq"],
    ["-qt"],
    ["-t", "-q"],
    ["-Tq"],
    ["-tq", "-"],
    ["-tqc", "conf/other.conf"],
    ["-tc", "conf/other.conf", "-q"],
    ["-t", "-q", "-cconf/other.conf"],
    ["-t", "-q", "-c", "conf/other.conf"],
    ["-tq", "-e", "stderr"],
    ["-tq", "-estderr"],
    ["-tq", "-g", "worker_processes 1;"],
    ["-tq", "-gworker_processes 1;"],
    ["-tq", "-s", "stop"],
    ["-tq", "-s", "quit"],
    ["-tq", "-sreopen"],
    ["-tqs", "reload"],
]


@pytest.mark.parametrize("args", TEST_RUNS)
def test_quiet_test_run(velno, conf_prefix, args):
    r = velno(*args, "-p", str(conf_prefix), cwd=conf_prefix)
    assert (r.returncode, r.stderr) == (0, b"")


@pytest.mark.parametrize("prefix_args", [
    lambda p: ["-p", p], lambda p: ["-p" + p], lambda p: ["-p", p + "/"]])
def test_prefix_in_same_or_next_argument(velno, conf_prefix, prefix_args):
    r = velno("-tq", *prefix_args(str(conf_prefix)), cwd="/")
    assert (r.returncode, r.stderr) == (0, b"")


def test_version_then_test(velno, conf_prefix):
    r = velno("-v", "-tq", "-p", str(conf_prefix), cwd=conf_prefix)
    assert (r.returncode, r.stderr) == (0, VERSION)


def test_version_does_not_go_on_without_test(velno, tmp_path):
    # a prefix without logs/: going on would report the error log
    r = velno("-v", "-p", str(tmp_path), cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, VERSION)
