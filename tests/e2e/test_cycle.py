"""Configuration cycles end to end: what a test run (-t, -T, -q, -g)
creates and reports, what start-up does once the cycle is built (the pid
file, standard error on the error log, the built-in log closed), and
reloads that hand listening sockets and shared zones over, move a renamed
pid file only once they succeed, and fail cleanly while the old
configuration goes on serving.  Zones and paths come from the test
build's test_zone and test_path directives."""
import errno
import os
import shutil
import socket

import pytest

from conftest import run_velno
from server import Server, base_conf, free_port, request, wait_for

NO_DIR = "(3: No such directory or not a directory in the path)"


def lines(*texts):
    return "".join(t + "\n" for t in texts).encode()


@pytest.fixture
def conf(prefix):
    return prefix / "conf" / "velno.conf"


@pytest.fixture
def test(velno, prefix, conf):
    """Writes the configuration and runs velno -t (or option) on it."""

    def run(text, *args, option="-t"):
        conf.write_text(text)
        return velno(option, "-p", str(prefix), *args, cwd=prefix)

    return run


@pytest.fixture
def server(prefix):
    s = Server(prefix)
    yield s
    s.kill()


@pytest.fixture
def port():
    return free_port()


def ok(conf):
    return lines(f"velno: the configuration file {conf} syntax is ok",
                 f"velno: configuration file {conf} test is successful")


def failed_with(conf, *messages):
    return lines(f"velno: the configuration file {conf} syntax is ok",
                 *messages, f"velno: configuration file {conf} test failed")


def fds_of(pid):
    """What each descriptor of the process refers to."""
    out = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            pass
    return out


def listening_inode(pid, port):
    """The inode of the process's socket listening on the loopback
    port."""
    want = "0100007F:%04X" % port
    inodes = set()
    with open(f"/proc/{pid}/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == want and fields[3] == "0A":
                inodes.add(fields[9])
    for target in fds_of(pid).values():
        if target.startswith("socket:[") and target[8:-1] in inodes:
            return target[8:-1]
    return None


def refused(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return False
    except OSError as e:
        return e.errno == errno.ECONNREFUSED


# -- test runs ----------------------------------------------------------------

def test_test_creates_a_missing_pid_file_empty(test, prefix, conf):
    r = test("events {}\n")
    assert (r.returncode, r.stderr) == (0, ok(conf))
    assert (prefix / "logs" / "velno.pid").read_bytes() == b""


def test_test_leaves_an_existing_pid_file_alone(test, prefix, conf):
    (prefix / "logs" / "velno.pid").write_bytes(b"4242\n")
    r = test("events {}\n")
    assert r.returncode == 0, r.stderr
    assert (prefix / "logs" / "velno.pid").read_bytes() == b"4242\n"


def test_test_with_the_pid_file_in_a_missing_directory_fails(test, prefix,
                                                             conf):
    r = test("pid run/velno.pid;\nevents {}\n")
    name = prefix / "run" / "velno.pid"
    assert r.returncode == 1
    assert r.stderr == failed_with(
        conf, f'velno: [emerg] CreateFile() "{name}" failed {NO_DIR}')
    assert not (prefix / "run").exists()


def test_test_creates_log_files_and_paths(test, prefix, conf):
    r = test("error_log logs/main.log;\n"
             "error_log logs/debug.log info;\n"
             "test_path temp 1 2;\n"
             "test_path cache;\n"
             "events {}\n")
    assert (r.returncode, r.stderr) == (0, ok(conf))
    assert (prefix / "logs" / "main.log").is_file()
    assert (prefix / "logs" / "debug.log").is_file()
    assert (prefix / "temp").is_dir()
    assert (prefix / "cache").is_dir()


def test_test_creates_the_default_log_of_minus_e(test, prefix, conf):
    r = test("events {}\n", "-e", "logs/other.log")
    assert r.returncode == 0, r.stderr
    assert (prefix / "logs" / "other.log").is_file()


def test_test_with_an_unwritable_log_fails(test, prefix, conf):
    r = test("error_log nowhere/error.log;\nevents {}\n")
    name = prefix / "nowhere" / "error.log"
    assert r.returncode == 1
    assert r.stderr == failed_with(
        conf, f'velno: [emerg] CreateFile() "{name}" failed {NO_DIR}')


def test_test_with_a_path_whose_parent_is_missing_fails(test, prefix, conf):
    r = test("test_path a/b;\nevents {}\n")
    name = prefix / "a" / "b"
    assert r.returncode == 1
    assert r.stderr == failed_with(
        conf, f'velno: [emerg] CreateDirectory() "{name}" failed {NO_DIR}')


def test_quiet_test_prints_nothing_when_it_succeeds(test, prefix, conf):
    r = test("test_zone keys 64k;\ntest_path temp;\nevents {}\n", option="-tq")
    assert (r.returncode, r.stderr, r.stdout) == (0, b"", b"")
    assert (prefix / "temp").is_dir()


def test_quiet_test_still_reports_a_failure(test, prefix, conf):
    r = test("error_log nowhere/error.log;\nevents {}\n", option="-tq")
    name = prefix / "nowhere" / "error.log"
    assert r.returncode == 1
    assert r.stderr == lines(
        f'velno: [emerg] CreateFile() "{name}" failed {NO_DIR}',
        f"velno: configuration file {conf} test failed")


def test_zone_declared_with_two_sizes_fails_the_test(test, conf):
    r = test("test_zone keys 64k;\ntest_zone keys 128k;\nevents {}\n")
    assert r.returncode == 1
    assert r.stderr == lines(
        f'velno: [emerg] the size 131072 of shared memory zone "keys" '
        f'conflicts with already declared size 65536 in {conf}:2',
        f"velno: configuration file {conf} test failed")


def test_zone_declared_without_size_takes_the_later_one(test, conf):
    r = test("test_zone keys 0;\ntest_zone keys 128k;\nevents {}\n")
    assert (r.returncode, r.stderr) == (0, ok(conf))


def test_zone_never_given_a_size_fails_the_test(test, conf):
    r = test("test_zone keys 0;\nevents {}\n")
    assert r.returncode == 1
    assert r.stderr == failed_with(
        conf, 'velno: [emerg] zero size shared memory zone "keys"')


def test_dump_lists_the_main_file_and_its_include(test, prefix, conf):
    (prefix / "conf" / "zones.conf").write_text("test_zone keys 64k;\n")
    text = "include zones.conf;\nevents {}\n"
    r = test(text, option="-T")
    assert (r.returncode, r.stderr) == (0, ok(conf))
    assert r.stdout == (
        f"# configuration file {conf}:\n{text}\n"
        f"# configuration file {prefix}/conf/zones.conf:\n"
        f"test_zone keys 64k;\n\n").encode()


def test_g_text_names_the_pid_file_the_test_creates(test, prefix, conf):
    r = test("events {}\n", "-g", "pid logs/from-g.pid;")
    assert (r.returncode, r.stderr) == (0, ok(conf))
    assert (prefix / "logs" / "from-g.pid").read_bytes() == b""
    assert not (prefix / "logs" / "velno.pid").exists()


def test_c_names_another_configuration(velno, prefix):
    other = prefix / "other.conf"
    other.write_text("test_path made-by-other;\nevents {}\n")
    r = velno("-t", "-p", str(prefix), "-c", str(other))
    assert (r.returncode, r.stderr) == (0, ok(other))
    assert (prefix / "made-by-other").is_dir()


# -- start-up -----------------------------------------------------------------

def test_start_writes_the_pid_and_points_stderr_at_the_log(server, prefix,
                                                           port):
    server.start(base_conf(port).replace("logs/error.log",
                                         "logs/main.log"),
                 ready_port=port)
    pid = server.proc.pid
    assert server.pidfile.read_bytes() == f"{pid}\n".encode()

    fds = fds_of(pid)
    assert fds[2] == str(prefix / "logs" / "main.log")
    # the built-in log's file (the default logs/error.log) was closed
    assert str(prefix / "logs" / "error.log") not in fds.values()
    assert (prefix / "logs" / "main.log").read_bytes().count(
        b"start worker process ") == 1


def test_error_log_on_stderr_keeps_stderr(server, prefix, port):
    server.start(base_conf(port).replace("logs/error.log", "stderr"),
                 ready_port=port)
    fds = fds_of(server.proc.pid)
    assert fds[2] == str(prefix / "stderr.txt")
    wait_for(lambda: b"start worker process" in server.stderr_text(),
             what="the log on stderr")


def test_start_with_the_pid_file_in_a_missing_directory_fails(velno, prefix,
                                                              port):
    (prefix / "conf" / "velno.conf").write_text(
        "pid run/velno.pid;\n" + base_conf(port))
    r = velno("-p", str(prefix))
    assert r.returncode == 1
    assert (f'velno: [emerg] CreateFile() "{prefix}/run/velno.pid" failed '
            f'{NO_DIR}\n').encode() in r.stderr, r.stderr
    assert refused(port)


# -- reloads ------------------------------------------------------------------

def reload_and_wait(server, count, signal_conf=None):
    """Signals a reload and waits for the count-th "reconfiguring"."""
    args = ("-p", str(server.prefix))
    if signal_conf:
        args += ("-c", str(signal_conf))
    assert run_velno(*args, "-s", "reload").returncode == 0
    server.wait_log(b"reconfiguring", count=count)


def test_reload_hands_the_listening_socket_over(server, port):
    server.start(base_conf(port), ready_port=port, expect_children=1)
    before = listening_inode(server.proc.pid, port)
    assert before is not None
    old_worker = server.workers()[0]

    server.write_conf(base_conf(port, text="second"))
    reload_and_wait(server, 1)
    wait_for(lambda: request(port).startswith(b"fixed second"),
             what="the new workers' answer")

    assert listening_inode(server.proc.pid, port) == before
    wait_for(lambda: old_worker not in server.workers(),
             what="the old worker to quit")
    # the new worker has the very same socket
    assert listening_inode(server.workers()[0], port) == before


def test_reload_closes_a_dropped_address_and_opens_a_new_one(server, port):
    second, third = free_port(), free_port()
    extra = f"test_listen 127.0.0.1:{second} fixed two;\n"
    server.start(base_conf(port) + extra, ready_port=port)
    assert request(second).startswith(b"fixed two")

    server.write_conf(base_conf(port)
                      + f"test_listen 127.0.0.1:{third} fixed three;\n")
    reload_and_wait(server, 1)

    wait_for(lambda: refused(second), what="the dropped address to close")
    wait_for(lambda: request(third).startswith(b"fixed three"),
             what="the new address")
    assert request(port).startswith(b"fixed ")


def test_reload_takes_zones_over(server, port):
    zones = "test_zone keys 64k;\ntest_zone raw 64k noslab;"
    server.start(base_conf(port, extra=zones), ready_port=port,
                 expect_children=1)
    log = server.log_text()
    assert b'test zone "keys" created' in log
    assert b'test zone "raw" created' in log
    assert b'test zone "keys" attached, cycle 1' in log

    reload_and_wait(server, 1)
    server.wait_log(b'test zone "keys" attached, cycle 2')
    log = server.log_text()
    assert b'test zone "keys" taken over, cycle 2' in log
    assert b'test zone "raw" taken over, cycle 2' in log
    assert log.count(b'test zone "keys" created') == 1


def test_reload_that_resizes_a_zone_fails_and_the_old_one_serves(server,
                                                                  port):
    server.start(base_conf(port, extra="test_zone keys 64k;"),
                 ready_port=port, expect_children=1)
    workers = server.workers()

    server.write_conf(base_conf(port, text="resized",
                                extra="test_zone keys 128k;"))
    reload_and_wait(server, 1)
    server.wait_log(b'the size of shared memory zone "keys" cannot change '
                    b'from 65536 to 131072 while the server runs, restart '
                    b'the server to apply it')

    assert server.proc.poll() is None
    assert server.workers() == workers
    assert request(port).startswith(b"fixed velno")

    # the zone is still the first cycle's: the next good reload takes it
    server.write_conf(base_conf(port, extra="test_zone keys 64k;"))
    reload_and_wait(server, 2)
    server.wait_log(b'test zone "keys" taken over, cycle 2')


def test_reload_renaming_the_pid_file_moves_it(server, prefix, port):
    server.start(base_conf(port), ready_port=port)
    pid = server.proc.pid
    signal_conf = prefix / "signal.conf"
    shutil.copy(server.conf, signal_conf)

    server.write_conf("pid logs/renamed.pid;\n" + base_conf(port))
    reload_and_wait(server, 1, signal_conf)

    renamed = prefix / "logs" / "renamed.pid"
    wait_for(lambda: renamed.exists(), what="the renamed pid file")
    assert renamed.read_bytes() == f"{pid}\n".encode()
    wait_for(lambda: not server.pidfile.exists(), what="the old pid file")

    # the master found through the new name, which it removes at exit
    assert run_velno("-p", str(prefix), "-s", "stop").returncode == 0
    assert server.wait_exit() == 0
    assert not renamed.exists()


@pytest.mark.parametrize("extra", [
    # fails when the files are opened
    "test_zone keys 64k;\nerror_log nowhere/error.log;",
    # fails when the zones are mapped, after the files
    "test_zone keys 128k;",
])
def test_failed_reload_keeps_the_pid_file(server, prefix, port, extra):
    server.start(base_conf(port, extra="test_zone keys 64k;"),
                 ready_port=port, expect_children=1)
    pid = server.proc.pid
    workers = server.workers()
    signal_conf = prefix / "signal.conf"
    shutil.copy(server.conf, signal_conf)

    server.write_conf("pid logs/renamed.pid;\n"
                      + base_conf(port, text="new", extra=extra))
    reload_and_wait(server, 1, signal_conf)
    server.wait_log(b"[emerg]")

    assert server.pidfile.read_bytes() == f"{pid}\n".encode()
    assert not (prefix / "logs" / "renamed.pid").exists()
    assert server.workers() == workers
    assert request(port).startswith(b"fixed velno")

    # the old name still reaches the master
    shutil.copy(signal_conf, server.conf)
    assert server.signal("stop").returncode == 0
    assert server.wait_exit() == 0


# -- the shipped configuration ------------------------------------------------

SHIPPED = os.path.join(os.path.dirname(__file__), "..", "..", "conf",
                       "velno.conf")
SHIPPED_TYPES = os.path.join(os.path.dirname(SHIPPED), "mime.types")


def test_shipped_configuration_passes_a_test(velno, prefix):
    shutil.copy(SHIPPED, prefix / "conf" / "velno.conf")
    shutil.copy(SHIPPED_TYPES, prefix / "conf" / "mime.types")
    conf = prefix / "conf" / "velno.conf"
    r = velno("-t", "-p", str(prefix))
    assert (r.returncode, r.stderr) == (0, ok(conf))
    assert (prefix / "logs" / "error.log").is_file()
    assert (prefix / "logs" / "velno.pid").read_bytes() == b""


def test_shipped_configuration_runs_a_master_and_a_worker(server, prefix):
    shutil.copy(SHIPPED_TYPES, prefix / "conf" / "mime.types")
    # its own port rather than 8080, which may be taken
    text = open(SHIPPED).read()
    assert "listen       8080;" in text
    shutil.copytree(os.path.join(os.path.dirname(SHIPPED), "..", "html"),
                    prefix / "html")
    port = free_port()
    server.write_conf(text.replace("listen       8080;",
                                   f"listen 127.0.0.1:{port};"))
    server.start()
    wait_for(lambda: len(server.workers()) == 1, what="one worker")
    assert server.pidfile.read_bytes() == f"{server.proc.pid}\n".encode()

    # once the worker answers, everything its start-up logs is written:
    # a worker taking its master's sockets is no news for the log
    def page():
        try:
            return request(port, b"GET / HTTP/1.0\r\n\r\n", 2.0)
        except OSError:
            return b""
    assert wait_for(page, what="the index page").startswith(
        b"HTTP/1.1 200 OK\r\n")
    assert server.log_text() == b""
    assert server.signal("stop").returncode == 0
    assert server.wait_exit() == 0
    assert not server.pidfile.exists()
