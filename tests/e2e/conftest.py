"""Shared fixtures for the end-to-end tests: the binary under test and a
scratch prefix directory per test."""
import os
import subprocess

import pytest

VELNO_BIN = os.environ.get("VELNO_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build-asan", "velno")


def run_velno(*args, cwd=None, env=None, timeout=30, input=None):
    """Runs the binary with the given arguments; returns the completed
    process with stdout and stderr as bytes."""
    full_env = dict(os.environ)
    full_env.pop("VELNO", None)
    if env:
        full_env.update(env)
    return subprocess.run([VELNO_BIN, *args], cwd=cwd, env=full_env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL if input is None else None,
                          input=input, timeout=timeout)


@pytest.fixture
def velno():
    return run_velno


@pytest.fixture
def server(prefix):
    """A Server (server.py) on the test's prefix, killed with everything it
    started when the test ends."""
    from server import Server
    s = Server(prefix)
    yield s
    s.kill()


@pytest.fixture
def prefix(tmp_path):
    """A prefix directory with conf/, logs/ and temp/ made: the server
    creates the directories of its temporary paths, not their parents."""
    (tmp_path / "conf").mkdir()
    (tmp_path / "logs").mkdir()
    (tmp_path / "temp").mkdir()
    return tmp_path


@pytest.fixture(autouse=True)
def event_method(request):
    """The event method of the test's configurations: the parameter of a
    test marked each_method, else the run's default (server.py)."""
    import server
    saved = server.EVENT_METHOD
    server.EVENT_METHOD = getattr(request, "param", None) or saved
    yield server.EVENT_METHOD
    server.EVENT_METHOD = saved


def pytest_generate_tests(metafunc):
    # each_method: the test runs once under every event method
    if metafunc.definition.get_closest_marker("each_method"):
        from server import EVENT_METHODS
        metafunc.parametrize("event_method", EVENT_METHODS, indirect=True)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "each_method: run the test under every event method")
    # Tests that bound how long something takes under a load of their own
    # run after the parallel suite, one at a time (scripts/test.sh), so the
    # rest of the suite does not eat into their time.
    config.addinivalue_line(
        "markers", "alone: run outside the parallel suite, one at a time")
