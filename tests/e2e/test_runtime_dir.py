"""The directory of the named objects, as a root server meets it on a host
where /run and /dev/shm are memory file systems.  Each test gets a mount
namespace of its own with fresh, empty ones, held open by a sleeping
process, so nothing it does there reaches the host's directories."""
import ctypes
import os
import shutil
import stat
import subprocess

import pytest

from conftest import VELNO_BIN
from server import base_conf, free_port
from runtime import leftovers

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("unshare") is None
    or shutil.which("nsenter") is None,
    reason="needs root and util-linux to make a mount namespace")

CLONE_NEWNS = 0x00020000
_libc = ctypes.CDLL(None, use_errno=True)


class Namespace:
    """A private mount namespace with its own /run and /dev/shm; setup is a
    shell command run in it before anything else."""

    def __init__(self, setup=""):
        script = ("mount -t tmpfs -o mode=755 tmpfs /run && "
                  "mount -t tmpfs -o mode=1777 tmpfs /dev/shm && "
                  f"{setup or 'true'} && echo ready && exec sleep 300")
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private",
             "sh", "-c", script], stdout=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if line != b"ready\n":
            self.close()
            raise AssertionError("the namespace could not be set up")

    def path(self, p):
        """p as seen from inside the namespace."""
        return f"/proc/{self.proc.pid}/root{p}"

    def enter(self):
        """For a child about to exec: moves it into the namespace."""
        fd = os.open(f"/proc/{self.proc.pid}/ns/mnt", os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNS) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)

    def run(self, *args):
        return subprocess.run(
            ["nsenter", f"--mount=/proc/{self.proc.pid}/ns/mnt", VELNO_BIN,
             *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL, timeout=30)

    def close(self):
        self.proc.kill()
        self.proc.wait(10)


@pytest.fixture
def namespace():
    made = []

    def make(setup=""):
        ns = Namespace(setup)
        made.append(ns)
        return ns

    yield make
    for ns in made:
        ns.close()


def test_foreign_directory_at_the_old_place_does_not_stop_a_start(
        server, namespace):
    # another user made root's old directory before root started
    ns = namespace("mkdir -m 700 /dev/shm/velno-0 && "
                   "chown 65534:65534 /dev/shm/velno-0")
    port = free_port()
    server.start(base_conf(port, workers=2), expect_children=2,
                 ready_port=port, preexec=ns.enter)
    pids = {server.proc.pid, *server.workers()}

    st = os.lstat(ns.path("/run/velno"))
    assert stat.S_ISDIR(st.st_mode)
    assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (0, 0o700)
    assert f"event.vln_stop_{server.proc.pid}" in \
        os.listdir(ns.path("/run/velno"))

    # a signaller finds the server there, whatever its environment
    r = ns.run("-p", str(server.prefix), "-s", "stop")
    assert r.returncode == 0, r.stderr
    assert server.wait_exit() == 0
    assert leftovers(pids, [ns.path("/run/velno")]) == []
    assert os.listdir(ns.path("/dev/shm/velno-0")) == []


@pytest.mark.parametrize("setup,text", [
    ("mkdir -m 700 /run/velno && chown 65534:65534 /run/velno",
     b'runtime directory "/run/velno" has owner 65534 and mode 0700, '
     b'it must have owner 0 and mode 0700'),
    ("mkdir -m 777 /run/velno",
     b'runtime directory "/run/velno" has owner 0 and mode 0777, '
     b'it must have owner 0 and mode 0700'),
    ("mkdir -m 700 /run/elsewhere && ln -s /run/elsewhere /run/velno",
     b'runtime directory "/run/velno" is a symbolic link, '
     b'not a directory'),
], ids=["foreign", "world-writable", "symlink"])
def test_broken_directory_is_named(prefix, namespace, setup, text):
    ns = namespace(setup)
    (prefix / "conf" / "velno.conf").write_text(base_conf(free_port()))
    for args in ([], ["-t"], ["-s", "reload"]):
        r = ns.run("-p", str(prefix), *args)
        assert r.returncode == 1, args
        assert b"[emerg] " + text in r.stderr, (args, r.stderr)
        assert b"CreateFileMapping" not in r.stderr


def test_signal_names_the_directory_it_looked_in(prefix, namespace):
    ns = namespace()
    dead = os.fork()
    if dead == 0:
        os._exit(0)
    os.waitpid(dead, 0)
    (prefix / "conf" / "velno.conf").write_text("events { }\n")
    (prefix / "logs" / "velno.pid").write_bytes(b"%d\r\n" % dead)
    r = ns.run("-p", str(prefix), "-s", "quit")
    assert r.returncode == 1
    assert b'no server with pid %d found in "/run/velno"' % dead in r.stderr
