"""Where the server keeps its named objects (events, mutexes, zones), and
what a set of processes left there."""
import os
import re
import stat

# every object's name ends in the pid of the process that made it
_PID_END = re.compile(r"_(\d+)$")


def runtime_dirs(uid=None):
    """The places a server run by uid may use, the chosen one first when
    it exists."""
    uid = os.geteuid() if uid is None else uid
    dirs = ["/run/velno"] if uid == 0 else []
    dirs += [f"/run/user/{uid}/velno", f"/dev/shm/velno-{uid}"]
    return dirs


def leftovers(pids, dirs=None):
    """Names in the runtime directories that belong to one of pids."""
    pids = {int(p) for p in pids}
    found = []
    for d in dirs or runtime_dirs():
        try:
            names = os.listdir(d)
        except OSError:
            continue
        for name in names:
            m = _PID_END.search(name)
            if m and int(m.group(1)) in pids:
                found.append(os.path.join(d, name))
    return sorted(found)


def describe(path):
    st = os.lstat(path)
    return st.st_uid, stat.S_IMODE(st.st_mode)
