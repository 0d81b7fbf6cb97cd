"""Configuration tests (-t, -T): syntax errors with their file and line,
the core directives, includes, the -g text, the configuration dump and
modules loaded from libraries.  Standard error and output are compared
byte for byte."""
import os
import re
import shutil

import pytest

from conftest import VELNO_BIN

BUILD_DIR = os.environ.get("VELNO_BUILD_DIR") or os.path.dirname(
    os.path.abspath(VELNO_BIN))
MODULE_DIR = os.path.join(BUILD_DIR, "tests", "modules")

ENOENT = "(2: No such file or directory)"

# The smallest valid configuration: without an events block the
# configuration is refused.
EVENTS = "events {}\n"

# A log line as the error log writes it while it still goes to standard
# error itself: the time and the process and thread ids vary, so they are
# taken out and the line compared as the start-up echo prints it.
LOG_LINE = re.compile(
    rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[([a-z]+)\] \d+#\d+: ", re.M)


def normalized(stderr):
    return LOG_LINE.sub(rb"velno: [\1] ", stderr)


def lines(*texts):
    return "".join(t + "\n" for t in texts).encode()


def ok(conf):
    return lines(f"velno: the configuration file {conf} syntax is ok",
                 f"velno: configuration file {conf} test is successful")


def failed(conf, *messages):
    return lines(*messages,
                 f"velno: configuration file {conf} test failed")


def emerg(message, where):
    return f"velno: [emerg] {message} in {where}"


def warn(message, where):
    return f"velno: [warn] {message} in {where}"


class Run:
    """One test run: the exit code, standard output, and standard error
    with log lines normalized."""

    def __init__(self, proc):
        self.rc = proc.returncode
        self.out = proc.stdout
        self.err = normalized(proc.stderr)


@pytest.fixture
def conf(prefix):
    return str(prefix / "conf" / "velno.conf")


@pytest.fixture
def test(velno, prefix):
    """Writes the main configuration file and runs velno -t on it."""

    def run(text, *args, option="-t"):
        (prefix / "conf" / "velno.conf").write_bytes(
            text.encode() if isinstance(text, str) else text)
        return Run(velno(option, "-p", str(prefix), *args, cwd=prefix))

    return run


# -- core directives --------------------------------------------------------

def test_empty_configuration(test, conf):
    r = test(EVENTS)
    assert (r.rc, r.err, r.out) == (0, ok(conf), b"")


def test_configuration_without_events(test, conf):
    r = test("")
    assert (r.rc, r.out) == (1, b"")
    assert r.err == lines(
        f"velno: the configuration file {conf} syntax is ok",
        'velno: [emerg] no "events" section in configuration',
        f"velno: configuration file {conf} test failed")


def test_every_core_directive(test, conf):
    r = test("daemon off;\n"
             "master_process on;\n"
             "timer_resolution 100ms;\n"
             "pid logs/other.pid;\n"
             "lock_file logs/lock;\n"
             "worker_processes auto;\n"
             "debug_points abort;\n"
             "worker_priority -5;\n"
             "worker_rlimit_nofile 1024;\n"
             "worker_rlimit_core 10m;\n"
             "worker_shutdown_timeout 5s;\n"
             "working_directory /tmp;\n"
             "env PATH;\n"
             "env A=b;\n"
             "env A=c;\n" + EVENTS)
    assert (r.rc, r.err) == (0, ok(conf))


@pytest.mark.parametrize("text, message, line", [
    ("worker_processes 1;\nworker_processes 2;\n",
     '"worker_processes" directive is duplicate', 2),
    ("worker_processes 1x;\n",
     '"worker_processes" directive invalid value', 1),
    ("worker_processes -1;\n",
     '"worker_processes" directive invalid value', 1),
    ("worker_priority 5;\nworker_priority -5;\n",
     '"worker_priority" directive is duplicate', 2),
    ("worker_priority +;\n", '"worker_priority" directive invalid number', 1),
    ("worker_priority 2147483648;\n",
     '"worker_priority" directive invalid number', 1),
    ("daemon on;\ndaemon off;\n", '"daemon" directive is duplicate', 2),
    ("master_process yes;\n",
     'invalid value "yes" in "master_process" directive, '
     'it must be "on" or "off"', 1),
    ("debug_points halt;\n", 'invalid value "halt"', 1),
    ("timer_resolution 10x;\n",
     '"timer_resolution" directive invalid value', 1),
    ("worker_rlimit_nofile many;\n",
     '"worker_rlimit_nofile" directive invalid number', 1),
    ("worker_rlimit_core 1t;\n",
     '"worker_rlimit_core" directive invalid value', 1),
    ("pid a;\npid b;\n", '"pid" directive is duplicate', 2),
    ("user a b c;\n", 'invalid number of arguments in "user" directive', 1),
    ("env;\n", 'invalid number of arguments in "env" directive', 1),
    ("daemon on {}\n", 'directive "daemon" is not terminated by ";"', 1),
])
def test_core_directive_errors(test, conf, text, message, line):
    r = test(text)
    assert (r.rc, r.err) == (1, failed(conf, emerg(message,
                                                   f"{conf}:{line}")))


def test_priority_zero_may_repeat(test, conf):
    r = test("worker_priority 0;\nworker_priority +0;\n" + EVENTS)
    assert (r.rc, r.err) == (0, ok(conf))


def test_unsupported_directives_warn(test, conf):
    r = test("user nobody nogroup;\nworker_cpu_affinity 0001 0010;\n"
             + EVENTS)
    assert (r.rc, r.err) == (0, lines(
        warn('"user" is not supported, ignored', f"{conf}:1"),
        warn('"worker_cpu_affinity" is not supported on this platform, '
             'ignored', f"{conf}:2")) + ok(conf))


def test_quiet_keeps_errors_only(test, conf):
    assert test("daemon on;\n" + EVENTS, "-q").err == b""
    r = test("daemon;\n", "-q")
    assert (r.rc, r.err) == (1, failed(conf, emerg(
        'invalid number of arguments in "daemon" directive', f"{conf}:1")))


# -- syntax ----------------------------------------------------------------

LONG = "x" * 4096


@pytest.mark.parametrize("text, message, line", [
    ("daemon on", 'unexpected end of file, expecting ";" or "}"', 1),
    ('pid "logs/a.pid;\n\n', 'unexpected end of file, expecting ";" or "}"',
     3),
    ("pid 'a'b;", 'unexpected "b"', 1),
    ("daemon on;\n}\n", 'unexpected "}"', 2),
    ("\n;", 'unexpected ";"', 2),
    ("{", 'unexpected "{"', 1),
    ("events {\n", 'unexpected end of file, expecting "}"', 2),
    ("nosuch on;", 'unknown directive "nosuch"', 1),
    ("include;", 'invalid number of arguments in "include" directive', 1),
    ("pid " + LONG + ";", 'too long parameter "xxxxxxxxxx..." started', 1),
    ('daemon on;\npid "\n\n' + LONG + '";',
     'too long parameter, probably missing terminating """ character', 2),
    ("#" + LONG + "\n", 'too long parameter "#xxxxxxxxx..." started', 1),
])
def test_syntax_errors(test, conf, text, message, line):
    r = test(text)
    assert (r.rc, r.err) == (1, failed(conf, emerg(message,
                                                   f"{conf}:{line}")))


def test_quotes_escapes_and_comments(test, prefix, conf):
    r = test("# a comment\n"
             "pid 'logs/a b.pid'; # the rest of the line\n"
             'working_directory "/tmp/\\"quoted\\"";\n'
             "env X=a\\ b;\r\n" + EVENTS)
    assert (r.rc, r.err) == (0, ok(conf))


def test_missing_configuration_file(velno, prefix):
    conf = str(prefix / "conf" / "none.conf")
    r = Run(velno("-t", "-p", str(prefix), "-c", "conf/none.conf"))
    assert (r.rc, r.err) == (1, failed(
        conf, f'velno: [emerg] CreateFile() "{conf}" failed {ENOENT}'))


def test_configuration_file_from_prefix(velno, prefix):
    other = prefix / "other"
    other.mkdir()
    (other / "main.conf").write_text("daemon off;\n" + EVENTS)
    conf = str(other / "main.conf")
    for p in (str(prefix), str(prefix) + "/"):
        r = Run(velno("-t", "-p", p, "-c", "other/main.conf", cwd="/"))
        assert (r.rc, r.err) == (0, ok(conf))


def test_without_prefix_the_current_directory(velno, prefix, conf):
    (prefix / "conf" / "velno.conf").write_text("daemon off;\n" + EVENTS)
    r = Run(velno("-t", cwd=prefix))
    assert (r.rc, r.err) == (0, ok(conf))


# -- the -g text -----------------------------------------------------------

@pytest.mark.parametrize("param, message", [
    ("daemon on", 'unexpected end of parameter, expecting ";"'),
    ("events {}", "block directives are not supported in -g option"),
    ("nosuch;", 'unknown directive "nosuch"'),
    ("daemon on; }", 'unexpected "}"'),
])
def test_g_errors(test, conf, param, message):
    r = test("", "-g", param)
    assert (r.rc, r.err) == (1, failed(conf, emerg(message, "command line")))


def test_g_comes_before_the_file(test, conf):
    r = test(EVENTS, "-g", "worker_processes 2; daemon off;")
    assert (r.rc, r.err) == (0, ok(conf))
    r = test("worker_processes 3;\n", "-g", "worker_processes 2;")
    assert (r.rc, r.err) == (1, failed(conf, emerg(
        '"worker_processes" directive is duplicate', f"{conf}:1")))


# -- includes and the dump ---------------------------------------------------

def dump(*files):
    out = b""
    for name, text in files:
        out += f"# configuration file {name}:\n".encode()
        out += text.encode() + b"\n"
    return out


def test_dump_of_one_file(test, conf):
    text = "daemon off;\r\nevents {\r\n}\n# comment\n"
    r = test(text, option="-T")
    assert (r.rc, r.err, r.out) == (0, ok(conf), dump((conf, text)))


def test_dump_is_written_when_quiet(test, conf):
    text = EVENTS + "daemon off;"
    r = test(text, "-q", option="-T")
    assert (r.rc, r.err, r.out) == (0, b"", dump((conf, text)))


def test_no_dump_with_t(test, conf):
    r = test(EVENTS + "daemon off;")
    assert (r.rc, r.err, r.out) == (0, ok(conf), b"")


def test_include_by_pattern_in_name_order(test, prefix, conf):
    d = prefix / "conf" / "conf.d"
    d.mkdir()
    (d / "b.conf").write_text("worker_processes 2;\n")
    (d / "a.conf").write_text("env A;\n")
    (d / "c.txt").write_text("nosuch;\n")
    main = "include conf.d/*.conf;\ndaemon off;\n" + EVENTS
    r = test(main, option="-T")
    assert (r.rc, r.err) == (0, ok(conf))
    assert r.out == dump((conf, main),
                         (str(d / "a.conf"), "env A;\n"),
                         (str(d / "b.conf"), "worker_processes 2;\n"))


def test_include_twice_is_dumped_once(test, prefix, conf):
    (prefix / "conf" / "env.conf").write_text("env A;\n")
    main = "include env.conf;\ninclude env.conf;\n" + EVENTS
    r = test(main, option="-T")
    assert (r.rc, r.err) == (0, ok(conf))
    assert r.out == dump((conf, main),
                         (str(prefix / "conf" / "env.conf"), "env A;\n"))


def test_include_relative_to_the_configuration_file(velno, prefix):
    d = prefix / "elsewhere"
    d.mkdir()
    (d / "main.conf").write_text("include part.conf;\n")
    (d / "part.conf").write_text("daemon off;\n" + EVENTS)
    (prefix / "conf" / "part.conf").write_text("nosuch;\n")
    conf = str(d / "main.conf")
    r = Run(velno("-t", "-p", str(prefix), "-c", conf))
    assert (r.rc, r.err) == (0, ok(conf))


def test_include_matching_nothing(test, conf):
    main = "include conf.d/*.conf;\ninclude none/*;\n" + EVENTS
    r = test(main, option="-T")
    assert (r.rc, r.err) == (0, ok(conf))
    assert r.out == dump((conf, main))


def test_missing_include_is_named(test, prefix, conf):
    missing = str(prefix / "conf" / "missing.conf")
    r = test("daemon off;\ninclude missing.conf;\n")
    assert (r.rc, r.err) == (1, failed(conf, emerg(
        f'CreateFile() "{missing}" failed {ENOENT}', f"{conf}:2")))


def test_error_in_an_include_names_that_file(test, prefix, conf):
    part = str(prefix / "conf" / "part.conf")
    (prefix / "conf" / "part.conf").write_text("env A;\n\nworker_processes;\n")
    r = test("include part.conf;\n")
    assert (r.rc, r.err) == (1, failed(conf, emerg(
        'invalid number of arguments in "worker_processes" directive',
        f"{part}:3")))


def test_include_ending_inside_a_block(test, prefix, conf):
    part = str(prefix / "conf" / "part.conf")
    (prefix / "conf" / "part.conf").write_text('pid "a;\n')
    r = test("include part.conf;\n")
    assert (r.rc, r.err) == (1, failed(conf, emerg(
        'unexpected end of file, expecting ";" or "}"', f"{part}:2")))


def test_include_loop_stops(test, conf):
    r = test("include velno.conf;\n")
    assert (r.rc, r.err) == (1, failed(conf, emerg(
        f'"{conf}" is included too deep: 100 files are open already',
        f"{conf}:1")))


# -- modules from libraries --------------------------------------------------

def module(name="vln_test_module"):
    path = os.path.join(MODULE_DIR, name + ".so")
    if not os.path.exists(path):
        pytest.skip(f"{path} is not built")
    return path


def murmur2(data):
    """MurmurHash2, 32 bits, seed 0."""
    m, mask = 0x5bd1e995, 0xffffffff
    h = len(data)
    while len(data) >= 4:
        k = int.from_bytes(data[:4], "little")
        k = (k * m) & mask
        k ^= k >> 24
        k = (k * m) & mask
        h = (h * m) & mask
        h ^= k
        data = data[4:]
    if len(data) == 3:
        h ^= data[2] << 16
    if len(data) >= 2:
        h ^= data[1] << 8
    if len(data) >= 1:
        h ^= data[0]
        h = (h * m) & mask
    h ^= h >> 13
    h = (h * m) & mask
    h ^= h >> 15
    return h


def test_loaded_module_calls_into_the_server(test, conf):
    r = test(f"load_module {module()};\ntest_hash velno-module;\n"
             + EVENTS)
    assert (r.rc, r.err) == (0, lines(warn(
        f'test hash of "velno-module" is {murmur2(b"velno-module")}',
        f"{conf}:2")) + ok(conf))


def test_module_name_relative_to_the_prefix(test, prefix, conf):
    (prefix / "modules").mkdir()
    shutil.copy(module(), prefix / "modules" / "test.so")
    r = test("load_module modules/test.so;\ntest_hash a;\n" + EVENTS)
    assert r.rc == 0
    assert r.err.endswith(ok(conf))


def test_module_loaded_twice(test, conf):
    r = test(f"load_module {module()};\nload_module {module()};\n")
    assert (r.rc, r.err) == (1, failed(conf, emerg(
        'module "vln_test_module" is already loaded', f"{conf}:2")))


def test_module_of_another_version(test, conf):
    path = module("vln_test_module_badver")
    r = test(f"load_module {path};\n")
    assert (r.rc, r.err) == (1, failed(conf, emerg(
        f'module "{path}" version 1031001 instead of 1031002', f"{conf}:1")))


def test_module_of_another_signature(test, conf):
    path = module("vln_test_module_badsig")
    r = test(f"load_module {path};\n")
    assert (r.rc, r.err) == (1, failed(conf, emerg(
        f'module "{path}" is not binary compatible', f"{conf}:1")))


def test_module_library_without_names(test, conf):
    path = module("vln_test_module_nonames")
    r = test(f"load_module {path};\n")
    assert r.rc == 1
    m = re.fullmatch(
        rb'velno: \[emerg\] GetProcAddress\(\) "(.*)", "vln_module_names" '
        rb'failed \((.*)\) in (.*)\n', r.err.split(b"\n")[0] + b"\n")
    assert m, r.err
    assert m.group(1).decode() == path
    assert b"vln_module_names" in m.group(2)
    assert m.group(3).decode() == f"{conf}:1"


def test_missing_module_library(test, prefix, conf):
    path = str(prefix / "none.so")
    r = test("load_module none.so;\n")
    assert r.rc == 1
    first = r.err.split(b"\n")[0].decode()
    assert first.startswith(f'velno: [emerg] LoadLibrary() "{path}" failed (')
    assert "cannot open shared object file" in first
    assert first.endswith(f") in {conf}:1")


def test_too_many_modules(test, conf):
    r = test(f"load_module {module('vln_test_module_many')};\n")
    assert (r.rc, r.err) == (1, failed(conf, emerg(
        "too many modules loaded", f"{conf}:1")))


def test_load_module_after_a_block(test, conf):
    r = test(f"load_module {module()};\ntest_block {{\n}}\n"
             f"load_module {module('vln_test_module_badsig')};\n")
    assert (r.rc, r.err) == (1, failed(conf, emerg(
        '"load_module" directive is specified too late', f"{conf}:4")))


def test_block_of_a_module_ends_early(test, conf):
    r = test(f"load_module {module()};\ntest_block {{\n")
    assert (r.rc, r.err) == (1, failed(conf, emerg(
        'unexpected end of file, expecting "}"', f"{conf}:3")))
