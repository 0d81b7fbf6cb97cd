"""Quit, reload and the shutdown timer under a saturating load: a C client
(loadclient.c, compiled here) whose 32 threads open connections as fast
as they can, so that a listening queue never runs dry."""
import os
import subprocess
import time

import pytest

from server import (base_conf, busy_connection, free_port, read_all,
                    wait_for, with_held_listener)
from runtime import leftovers

HERE = os.path.dirname(os.path.abspath(__file__))

# timed: one at a time, and under each event method
pytestmark = [pytest.mark.alone, pytest.mark.each_method]

# How long a quit may take beyond the work in flight: well under 2 s on an
# idle machine, with room for a shared host running many suites at once.
# Without the bound a quit lasts as long as the load (LOAD_SECONDS).
QUIT_BOUND = 2.0
LOAD_SECONDS = 120


@pytest.fixture(scope="session")
def loadclient(tmp_path_factory):
    out = tmp_path_factory.mktemp("loadclient") / "loadclient"
    subprocess.run(["cc", "-O2", "-pthread", "-o", str(out),
                    os.path.join(HERE, "loadclient.c")], check=True)
    return str(out)


class Load:
    """The load client running in the background against port."""

    def __init__(self, binary, port, seconds):
        self.proc = subprocess.Popen([binary, str(port), str(seconds)],
                                     stdout=subprocess.PIPE)

    def running(self):
        return self.proc.poll() is None

    def result(self, timeout=60):
        """The counts, once the load is over; ends it first when it still
        runs."""
        if self.running():
            self.proc.terminate()
        out, _ = self.proc.communicate(timeout=timeout)
        words = out.split()
        return {words[i].decode(): int(words[i + 1])
                for i in range(0, len(words), 2)}

    def kill(self):
        if self.running():
            self.proc.kill()
            self.proc.wait(10)


@pytest.fixture
def load(loadclient):
    started = []

    def start(port, seconds):
        ld = Load(loadclient, port, seconds)
        started.append(ld)
        return ld

    yield start
    for ld in started:
        ld.kill()


def test_quit_under_load_ends_without_waiting_for_the_load(server, load):
    port = free_port()
    server.start(base_conf(port, workers=2), expect_children=2,
                 ready_port=port)
    pids = {server.proc.pid, *server.workers()}
    ld = load(port, LOAD_SECONDS)
    time.sleep(1.5)

    t0 = time.monotonic()
    assert server.signal("quit").returncode == 0
    assert server.wait_exit(timeout=15) == 0
    took = time.monotonic() - t0

    assert ld.running(), "the load ended before the server"
    assert took < QUIT_BOUND, f"quit took {took:.1f}s under load"
    ld.kill()
    assert not server.pidfile.exists()
    assert leftovers(pids) == []


def test_shutdown_timeout_ends_a_busy_worker_under_load(server, load):
    port, held = free_port(), free_port()
    server.start(with_held_listener(port, held, 1,
                                    "worker_shutdown_timeout 1s;"),
                 expect_children=1, ready_port=port)
    busy = busy_connection(held)
    ld = load(port, LOAD_SECONDS)
    time.sleep(1.5)

    t0 = time.monotonic()
    assert server.signal("quit").returncode == 0
    # the held connection is closed unanswered by the timer
    assert read_all(busy) == b""
    busy.close()
    assert server.wait_exit(timeout=15) == 0
    took = time.monotonic() - t0

    assert ld.running(), "the load ended before the server"
    assert took < 1.0 + QUIT_BOUND, f"quit took {took:.1f}s under load"


def test_reload_under_load_replaces_workers_and_drops_nothing(server,
                                                               load):
    port = free_port()
    server.start(base_conf(port, workers=2), expect_children=2,
                 ready_port=port)
    # ended once the reloads are done
    ld = load(port, LOAD_SECONDS)
    time.sleep(1.0)

    for _ in range(3):
        old = set(server.workers())
        t0 = time.monotonic()
        assert server.signal("reload").returncode == 0
        # the old workers hold no work: each is gone as soon as the new
        # ones have started
        wait_for(lambda: not (set(server.workers()) & old),
                 timeout=QUIT_BOUND + 10, what="the old workers to end")
        took = time.monotonic() - t0
        assert took < QUIT_BOUND, f"old workers lived {took:.1f}s"
        assert len(server.workers()) == 2
        time.sleep(0.5)

    assert ld.running(), "the load ended before the last reload"
    r = ld.result()
    assert r["ok"] > 0
    assert (r["refused"], r["reset"], r["timeout"], r["other"]) == \
        (0, 0, 0, 0), r
    assert server.proc.poll() is None
