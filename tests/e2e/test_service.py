"""The server under a service manager: SIGTERM in every mode and at every
stage, a SIGTERM sent to one worker, and SIGHUP with and without a
terminal."""
import fcntl
import os
import re
import signal
import termios
import time

import pytest

from server import (answer, base_conf, busy_connection, connect, free_port,
                    read_all, wait_for, with_held_listener)
from runtime import leftovers


def started_pids(server):
    """The master and every worker it ever started, from its log."""
    pids = {server.proc.pid}
    for m in re.finditer(rb"start worker process (\d+)", server.log_text()):
        pids.add(int(m.group(1)))
    return pids


def sigterm(server):
    os.kill(server.proc.pid, signal.SIGTERM)


def assert_clean_exit(server):
    assert server.wait_exit() == 0
    assert not server.pidfile.exists()
    assert leftovers(started_pids(server)) == []
    log = server.log_text()
    # the master's last lines reach the log before it ends
    assert b"SIGTERM received, exiting" in log
    assert log.rstrip().endswith(b"exit")


# what happens just before the SIGTERM
def nothing(server):
    pass


def another_sigterm(server):
    sigterm(server)


def a_quit(server):
    assert server.signal("quit").returncode == 0
    server.wait_log(b"gracefully shutting down")


def a_reload(server):
    assert server.signal("reload").returncode == 0


@pytest.mark.parametrize("daemon,before", [
    ("on", nothing), ("off", nothing), ("on", another_sigterm),
    ("on", a_quit), ("on", a_reload),
], ids=["daemon", "foreground", "twice", "during-quit", "during-reload"])
def test_sigterm_stops_cleanly_and_finishes_work_in_flight(server, daemon,
                                                           before):
    port, held = free_port(), free_port()
    server.start(with_held_listener(port, held, 2, f"daemon {daemon};"),
                 expect_children=2, ready_port=port)
    busy = busy_connection(held)
    # the worker has the first bytes: the connection is work in flight
    time.sleep(0.3)

    before(server)
    sigterm(server)
    server.wait_log(b"SIGTERM received, exiting")

    busy.sendall(b"def\n")
    a = answer(read_all(busy))
    busy.close()
    assert a["line"] == b"abcdef"
    assert_clean_exit(server)


def test_sigterm_to_a_worker_is_an_exit_like_any_other(server):
    port = free_port()
    server.start(base_conf(port, workers=2), expect_children=2,
                 ready_port=port)
    victim = server.workers()[0]
    os.kill(victim, signal.SIGTERM)

    # 143: ended by signal 15
    server.wait_log(b"worker process %d exited with code 8F" % victim)
    wait_for(lambda: len(server.workers()) == 2 and
             victim not in server.workers(), what="a new worker")
    assert server.serves(port)
    assert leftovers({victim}) == []

    sigterm(server)
    assert_clean_exit(server)


def test_sigterm_stops_a_single_process(server):
    port = free_port()
    server.start(base_conf(port, extra="master_process off;"),
                 ready_port=port)
    assert server.workers() == []
    sigterm(server)
    assert_clean_exit(server)


def test_sigterm_as_soon_as_the_pid_file_shows(prefix):
    """A service manager may stop the server the moment its pid file is
    written.  strace holds the master in its first pipe2(), the one that
    sets up the console handler, for a second: the handler must be in
    place before the pid file, and a stop that comes before the control
    events exist must still stop the master cleanly."""
    import subprocess
    from conftest import VELNO_BIN
    from server import Server

    srv = Server(prefix)
    port = free_port()
    srv.write_conf(base_conf(port))
    log = open(prefix / "strace.txt", "wb")
    proc = subprocess.Popen(
        ["strace", "-o", "/dev/null", "-e", "trace=pipe2",
         "-e", "inject=pipe2:delay_enter=1000000:when=1",
         VELNO_BIN, "-p", str(prefix)],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
    try:
        pid = wait_for(lambda: srv.read_pid() or proc.poll() is not None,
                       what="the pid file")
        assert proc.poll() is None, (prefix / "strace.txt").read_bytes()
        os.kill(pid, signal.SIGTERM)
        assert proc.wait(30) == 0
        assert not srv.pidfile.exists()
        srv.wait_log(b"SIGTERM received, exiting")
        assert leftovers({pid}) == []
    finally:
        for m in re.finditer(rb"start worker process (\d+)", srv.log_text()):
            try:
                os.kill(int(m.group(1)), signal.SIGKILL)
            except OSError:
                pass
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
        log.close()


def answer_text(port):
    return answer(read_all(connect(port)))["text"]


@pytest.mark.parametrize("daemon", ["on", "off"])
def test_sighup_without_a_terminal_reloads(server, daemon):
    port = free_port()
    # a session of its own: no controlling terminal, as under a service
    # manager
    server.start(base_conf(port, text="one", extra=f"daemon {daemon};"),
                 preexec=os.setsid, expect_children=1, ready_port=port)
    old = server.workers()
    server.write_conf(base_conf(port, text="two", extra=f"daemon {daemon};"))

    os.kill(server.proc.pid, signal.SIGHUP)
    server.wait_log(b"SIGHUP received, reloading")
    server.wait_log(b"reconfiguring")
    wait_for(lambda: answer_text(port) == b"two", what="the new answer")
    wait_for(lambda: server.workers() and not set(server.workers()) & set(old),
             what="the new worker alone")
    assert server.proc.poll() is None
    assert b"console closing" not in server.log_text()

    sigterm(server)
    assert_clean_exit(server)


def test_sighup_from_the_terminal_closes_the_console(server):
    port = free_port()
    master_fd, slave_fd = os.openpty()

    def own_terminal():
        os.setsid()
        fcntl.ioctl(slave_fd, termios.TIOCSCTTY, 0)

    try:
        server.start(base_conf(port, extra="daemon off;"),
                     preexec=own_terminal, expect_children=1,
                     ready_port=port)
        os.kill(server.proc.pid, signal.SIGHUP)
        assert server.wait_exit() == 0
        assert b"console closing, exiting" in server.log_text()
        assert b"reloading" not in server.log_text()
    finally:
        os.close(master_fd)
        os.close(slave_fd)
