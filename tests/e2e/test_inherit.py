"""Listening sockets handed to velno in the VELNO variable: the numbers
are read at start-up, each socket is looked at, bad entries are reported,
and a configuration test leaves a running server's socket and its queued
clients alone."""
import fcntl
import os
import socket
import subprocess

import pytest

from conftest import VELNO_BIN

MINIMAL_CONF = "events {}\n"


@pytest.fixture
def conf(prefix):
    (prefix / "conf" / "velno.conf").write_text(MINIMAL_CONF)
    return prefix


def run_test(prefix, velno_value, pass_fds=()):
    """velno -t with the given VELNO value; stderr as text."""
    env = dict(os.environ)
    env["VELNO"] = velno_value
    proc = subprocess.run(
        [VELNO_BIN, "-t", "-p", str(prefix) + "/", "-e", "stderr"],
        env=env, pass_fds=pass_fds, stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    return proc.returncode, proc.stderr.decode()


def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    s.set_inheritable(True)
    return s


def test_inherited_socket_is_taken_without_touching_it(conf):
    with listener() as ls:
        client = socket.create_connection(ls.getsockname(), timeout=5)
        flags = fcntl.fcntl(ls.fileno(), fcntl.F_GETFL)

        rc, err = run_test(conf, "%d;" % ls.fileno(), (ls.fileno(),))

        assert rc == 0, err
        assert ('using inherited sockets from "%d;"' % ls.fileno()) in err
        assert "[crit]" not in err and "[emerg]" not in err, err
        assert "test is successful" in err
        # the socket and its queued client are still the owner's
        assert fcntl.fcntl(ls.fileno(), fcntl.F_GETFL) == flags
        ls.settimeout(5)
        conn, _ = ls.accept()
        conn.close()
        client.close()


def test_every_number_names_a_record(conf):
    # neither number is open in the child: each record is looked at
    rc, err = run_test(conf, "77;78;")

    assert rc == 0, err
    for n in (77, 78):
        assert ("[crit]" in err and
                "getsockname() of the inherited socket #%d failed "
                "(10038: " % n in err), err


@pytest.mark.parametrize("value, messages", [
    ("{a};x;", ['invalid socket number "x;" in VELNO environment '
                'variable, ignoring the rest of the variable',
                'invalid socket number "x;" in VELNO environment '
                'variable, ignoring\n']),
    ("{a};{b}", ['invalid socket number "{b}" in VELNO environment '
                 'variable, ignoring\n']),
])
def test_bad_entries_are_reported(conf, value, messages):
    with listener() as a, listener() as b:
        fill = {"a": a.fileno(), "b": b.fileno()}
        rc, err = run_test(conf, value.format(**fill),
                           (a.fileno(), b.fileno()))

        assert rc == 0, err
        for m in messages:
            assert "[emerg]" in err
            assert m.format(**fill) in err, err
        assert "[crit]" not in err, err
