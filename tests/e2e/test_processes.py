"""The master and its workers: starting, restarting, the -s signals,
graceful exits, the single-process mode and the signaller's errors.  The
server runs the test-only protocol (test_listen) on a free loopback port."""
import os
import re
import resource
import signal
import socket
import threading
import time

import pytest

import server as server_mod
from conftest import run_velno
from server import (alive, answer, base_conf, connect, free_port, read_all,
                    request, wait_for)


@pytest.fixture
def port():
    return free_port()


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read()


# --- processes -------------------------------------------------------------

def test_workers_are_children_running_the_same_command(server, port):
    server.start(base_conf(port, workers=3), expect_children=3,
                 ready_port=port)
    workers = server.workers()
    assert len(workers) == 3
    master_cmd = cmdline(server.proc.pid)
    for w in workers:
        assert cmdline(w) == master_cmd
        with open(f"/proc/{w}/environ", "rb") as f:
            env = f.read().split(b"\0")
        assert b"vln_unique=%d" % server.proc.pid in env

    # every answer comes from one of them, numbered from the shared counter
    seen = [answer(request(port)) for _ in range(30)]
    assert {a["pid"] for a in seen} <= set(workers)
    conns = [a["conn"] for a in seen]
    assert len(set(conns)) == len(conns)
    assert b"start worker processes" in server.log_text()


@pytest.mark.each_method
def test_workers_share_the_masters_socket(server, port):
    server.start(base_conf(port, workers=2), expect_children=2,
                 ready_port=port)

    def socket_inodes(pid):
        found = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:"):
                found.add(link)
        return found

    def listening_inodes():
        inodes = set()
        want = "0100007F:%04X" % port
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1] == want and fields[3] == "0A":
                    inodes.add("socket:[%s]" % fields[9])
        return inodes

    listeners = listening_inodes()
    # one socket, not one per process
    assert len(listeners) == 1
    for pid in [server.proc.pid] + server.workers():
        assert listeners <= socket_inodes(pid), pid


@pytest.mark.each_method
def test_killed_worker_is_restarted(server, port):
    server.start(base_conf(port, workers=2), expect_children=2,
                 ready_port=port)
    victim = server.workers()[0]
    os.kill(victim, signal.SIGKILL)

    wait_for(lambda: len(server.workers()) == 2
             and victim not in server.workers(), what="a new worker")
    # 128 + 9, in the hexadecimal the log uses
    server.wait_log(b"worker process %d exited with code 89" % victim)
    new = set(server.workers())
    assert victim not in new
    assert {answer(request(port))["pid"] for _ in range(20)} <= new


def test_single_process_mode(server, port):
    server.start(base_conf(port, extra="master_process off;"),
                 ready_port=port)
    assert server.workers() == []
    assert answer(request(port))["pid"] == server.proc.pid

    # quit, reopen and reload change nothing here
    for sig in ("quit", "reopen", "reload"):
        assert server.signal(sig).returncode == 0
    time.sleep(1.0)
    assert server.proc.poll() is None
    assert answer(request(port))["pid"] == server.proc.pid

    assert server.signal("stop").returncode == 0
    assert server.wait_exit() == 0
    assert not server.pidfile.exists()


# --- signals ---------------------------------------------------------------

@pytest.mark.each_method
def test_stop(server, port):
    server.start(base_conf(port, workers=2), expect_children=2,
                 ready_port=port)
    workers = server.workers()
    r = server.signal("stop")
    assert r.returncode == 0, r.stderr
    assert server.wait_exit() == 0
    wait_for(lambda: not any(alive(w) for w in workers), what="workers gone")
    assert not server.pidfile.exists()
    log = server.log_text()
    assert b"[notice]" in log and b": exiting\n" in log
    assert b": exit\n" in log
    with pytest.raises(OSError):
        request(port, timeout=1.0)


def test_stop_ends_workers_that_do_not_finish(server, port):
    server.start(base_conf(port, mode="hold"), expect_children=1)
    busy = connect(port)
    busy.sendall(b"in flight")
    # the worker has read it once another client's line got its answer
    with connect(port) as s:
        s.sendall(b"x\n")
        assert read_all(s).startswith(b"hold ")
    worker = server.workers()[0]
    assert server.signal("stop").returncode == 0
    # the worker is told to quit, keeps waiting for the line, and is
    # terminated when the stop's time is up: it never gets to its exit
    assert server.wait_exit(timeout=15) == 0
    assert read_all(busy) == b""
    busy.close()
    log = server.log_text()
    assert b"%d#%d: gracefully shutting down" % (worker, worker) in log
    assert b"%d#%d: exit\n" % (worker, worker) not in log
    assert not alive(worker)


def test_reopen_after_the_log_was_moved(server, port):
    server.start(base_conf(port, workers=2), expect_children=2,
                 ready_port=port)
    pids = [server.proc.pid] + server.workers()
    moved = server.prefix / "logs" / "error.log.1"
    os.rename(server.log, moved)

    assert server.signal("reopen").returncode == 0
    server.wait_log(b"reopening logs", count=3, log=moved)

    def holds(pid, path):
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == str(path):
                    return True
            except OSError:
                pass
        return False

    # a worker reopens after the pass of its loop under way: ask again
    # until every process writes to the new file
    def all_in_new_file():
        assert server.signal("reopen").returncode == 0
        time.sleep(0.3)
        text = server.log_text()
        return all(b" %d#%d: reopening logs" % (p, p) in text for p in pids)

    wait_for(all_in_new_file, what="every process in the new file")
    # and none of them keeps the moved file open
    wait_for(lambda: not any(holds(p, moved) for p in pids),
             what="the moved file closed")
    assert answer(request(port))["mode"] == b"fixed"


@pytest.mark.each_method
def test_reload_with_a_changed_configuration(server, port):
    server.start(base_conf(port, text="one", workers=2), expect_children=2,
                 ready_port=port)
    old = set(server.workers())
    port2 = free_port()
    server.write_conf(base_conf(port, text="two", workers=2)
                      + f"test_listen 127.0.0.1:{port2} fixed second;\n")

    assert server.signal("reload").returncode == 0
    wait_for(lambda: answer(request(port))["text"] == b"two",
             what="the new configuration")
    wait_for(lambda: not (old & set(server.workers())), what="old workers")
    for w in old:
        server.wait_log(b"worker process %d exited with code 0" % w)
    new = set(server.workers())
    assert len(new) == 2
    a = answer(request(port2))
    assert a["text"] == b"second" and a["pid"] in new
    assert b"reconfiguring" in server.log_text()


@pytest.mark.parametrize("broken", ["syntax", "bind"])
def test_reload_with_a_broken_configuration_keeps_serving(server, port,
                                                         broken):
    server.start(base_conf(port, text="one", workers=2), expect_children=2,
                 ready_port=port)
    old = set(server.workers())
    if broken == "syntax":
        server.write_conf(base_conf(port, text="two")
                          + "no_such_directive;\n")
        expect = b'unknown directive "no_such_directive"'
        held = None
    else:
        # an address someone else holds: the new cycle cannot bind it
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        server.write_conf(base_conf(port, text="two") + "test_listen "
                          "127.0.0.1:%d fixed x;\n" % held.getsockname()[1])
        expect = b"still could not bind()"

    # the signaller reads a configuration of its own: it only needs the
    # pid file's name, which is the same
    signal_conf = server.prefix / "conf" / "signal.conf"
    signal_conf.write_text("events { }\n")
    r = run_velno("-p", str(server.prefix), "-c", str(signal_conf),
                  "-s", "reload")
    assert r.returncode == 0, r.stderr
    try:
        server.wait_log(expect)
        time.sleep(0.5)
        assert set(server.workers()) == old
        for _ in range(10):
            a = answer(request(port))
            assert a["text"] == b"one" and a["pid"] in old
        assert server.proc.poll() is None
    finally:
        if held:
            held.close()


@pytest.mark.each_method
def test_reload_under_load_refuses_and_resets_nothing(server, port):
    server.start(base_conf(port, workers=2), expect_children=2,
                 ready_port=port)
    failures = []
    answers = []
    stop = threading.Event()

    def client():
        while not stop.is_set():
            try:
                answers.append(answer(request(port)))
            except OSError as e:
                failures.append(repr(e))

    threads = [threading.Thread(target=client) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        for _ in range(3):
            assert server.signal("reload").returncode == 0
            time.sleep(0.7)
    finally:
        stop.set()
        for t in threads:
            t.join(30)
    assert failures == []
    assert len({a["pid"] for a in answers}) > 2


@pytest.mark.each_method
def test_quit_under_load_serves_what_came_before_it(server, port):
    server.start(base_conf(port, workers=2), expect_children=2,
                 ready_port=port)
    results = []          # (connected at, answer or error)
    stop = threading.Event()

    def client():
        while not stop.is_set():
            try:
                s = connect(port, timeout=5)
            except OSError:
                continue
            at = time.monotonic()
            try:
                results.append((at, read_all(s)))
            except OSError as e:
                results.append((at, repr(e).encode()))
            finally:
                s.close()

    threads = [threading.Thread(target=client) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        wait_for(lambda: len(results) > 50, what="load")
        quit_at = time.monotonic()
        assert server.signal("quit").returncode == 0
        assert server.wait_exit() == 0
    finally:
        stop.set()
        for t in threads:
            t.join(30)
    # every connection made before the quit was answered, queued or not;
    # only one racing with the very last close of a socket may be reset
    before = [r for at, r in results if at < quit_at]
    assert len(before) > 50
    assert [r for r in before if not r.startswith(b"fixed ")] == []
    # afterwards new connections are refused
    with pytest.raises(ConnectionRefusedError):
        connect(port, timeout=2)


@pytest.mark.each_method
def test_quit_finishes_work_in_flight(server, port):
    server.start(base_conf(port, mode="hold"), expect_children=1)
    busy = connect(port)
    busy.sendall(b"abc")
    idle = connect(port)
    with connect(port) as s:
        s.sendall(b"x\n")
        assert read_all(s).startswith(b"hold ")

    assert server.signal("quit").returncode == 0
    # the idle connection is closed at once, the busy one is not
    assert read_all(idle) == b""
    idle.close()
    server.wait_log(b"gracefully shutting down")
    assert server.proc.poll() is None

    busy.sendall(b"def\n")
    a = answer(read_all(busy))
    busy.close()
    assert a["line"] == b"abcdef"
    assert server.wait_exit() == 0
    assert not server.pidfile.exists()


@pytest.mark.each_method
def test_shutdown_timeout_closes_what_is_left(server, port):
    server.start(base_conf(port, mode="hold",
                           extra="worker_shutdown_timeout 1s;"),
                 expect_children=1)
    busy = connect(port, timeout=15)
    busy.sendall(b"abc")
    with connect(port) as s:
        s.sendall(b"x\n")
        assert read_all(s).startswith(b"hold ")

    assert server.signal("quit").returncode == 0
    # closed by the timer, unanswered
    assert read_all(busy) == b""
    busy.close()
    assert server.wait_exit() == 0


def test_console_interrupt_stops_when_not_a_daemon(server, port):
    server.start(base_conf(port, extra="daemon off;"), expect_children=1,
                 ready_port=port)
    os.kill(server.proc.pid, signal.SIGINT)
    assert server.wait_exit() == 0
    assert b"Ctrl-C pressed, exiting" in server.log_text()


# --- the signaller's errors ------------------------------------------------

def signal_prefix(velno, prefix, sig="stop"):
    (prefix / "conf" / "velno.conf").write_text("events { }\n")
    return velno("-p", str(prefix), "-s", sig)


def test_signal_without_pid_file(velno, prefix):
    r = signal_prefix(velno, prefix)
    assert r.returncode == 1
    name = str(prefix / "logs" / "velno.pid").encode()
    assert b'CreateFile() "%s" failed (2: ' % name in r.stderr, r.stderr


@pytest.mark.parametrize("text", [b"abc\r\n", b"", b"12x\n", b"-5\r\n",
                                  b"99999999999999999999\r\n"])
def test_signal_with_garbage_in_pid_file(velno, prefix, text):
    pidfile = prefix / "logs" / "velno.pid"
    pidfile.write_bytes(text)
    r = signal_prefix(velno, prefix)
    assert r.returncode == 1
    shown = text.rstrip(b"\r\n")
    assert b'invalid PID number "%s" in "%s"' % (shown, str(pidfile).encode()) \
        in r.stderr, r.stderr


@pytest.mark.parametrize("ending", [b"\r\n", b"\n", b""])
def test_signal_with_stale_pid(velno, prefix, ending):
    dead = os.fork()
    if dead == 0:
        os._exit(0)
    os.waitpid(dead, 0)
    (prefix / "logs" / "velno.pid").write_bytes(b"%d" % dead + ending)
    r = signal_prefix(velno, prefix, "reopen")
    assert r.returncode == 1
    assert b'OpenEvent("Global\\vln_reopen_%d") failed (2: ' % dead \
        in r.stderr, r.stderr


def test_signallers_at_the_same_time(server, port):
    server.start(base_conf(port, workers=2), expect_children=2,
                 ready_port=port)
    results = []

    def send():
        results.append(server.signal("reopen").returncode)

    threads = [threading.Thread(target=send) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert results == [0] * 6
    server.wait_log(b"reopening logs")
    assert server.proc.poll() is None
    assert answer(request(port))["mode"] == b"fixed"


# --- failures --------------------------------------------------------------

def test_worker_failing_after_ready_backs_off_then_gives_up(server, port):
    server.start(base_conf(port), env={"VLN_TEST_FAIL_INIT": "1"})
    server.wait_log(b"could not respawn worker", timeout=60)
    log = server.log_text().decode(errors="replace")
    delays = [int(d) for d in
              re.findall(r"failed to start, respawning in (\d+)ms", log)]
    assert delays == [1000, 2000, 4000, 8000], log
    assert "[alert]" in log

    # the master stays to be signalled
    time.sleep(0.5)
    assert server.proc.poll() is None
    assert server.workers() == []
    assert server.signal("stop").returncode == 0
    assert server.wait_exit() == 0


def test_no_more_than_sixty_workers(server, port):
    server.start(base_conf(port, workers=61))
    server.wait_log(b"no more than 60 processes can be spawned", timeout=60)
    assert len(server.workers()) == 60
    assert server.serves(port)
    assert b"61 worker processes are more than 30" in server.log_text()

    # a reload finds no slot for even one new worker: the old ones serve on
    old = set(server.workers())
    assert server.signal("reload").returncode == 0
    server.wait_log(b"no new worker process could be started, the old ones "
                    b"go on serving", timeout=60)
    assert set(server.workers()) == old
    assert server.serves(port)
    assert b"gracefully shutting down" not in server.log_text()
    assert server.signal("stop").returncode == 0
    assert server.wait_exit(timeout=30) == 0


def test_worker_connections_too_few_for_the_listeners(velno, prefix, port):
    (prefix / "conf" / "velno.conf").write_text(
        base_conf(port, events="worker_connections 1;"))
    r = velno("-p", str(prefix))
    assert r.returncode == 1
    assert b"1 worker_connections are not enough for 1 listening sockets" \
        in r.stderr + (prefix / "logs" / "error.log").read_bytes()


@pytest.mark.each_method
def test_descriptor_exhaustion_under_a_flood(server, port):
    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))

    server.start(base_conf(port, mode="hold"), preexec=low_limit,
                 expect_children=1)
    clients = []
    try:
        for _ in range(80):
            try:
                c = connect(port, timeout=2)
                c.sendall(b"x")
                clients.append(c)
            except OSError:
                break
        # the completion port's AcceptEx names the address it failed on
        server.wait_log(b"AcceptEx() 127.0.0.1:%d failed (10024: " % port
                        if server_mod.EVENT_METHOD == "iocp"
                        else b"accept() failed (10024: ")
        assert b"[crit]" in server.log_text()
    finally:
        for c in clients:
            c.close()
    # once the clients are gone the worker accepts again
    def served():
        try:
            return request(port, b"y\n", timeout=2).startswith(b"hold ")
        except OSError:
            return False
    wait_for(served, what="service after the flood")
    assert server.proc.poll() is None
    assert len(server.workers()) == 1
