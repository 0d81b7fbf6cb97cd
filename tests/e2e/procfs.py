"""Processes as /proc shows them: a parent's live children, and whether a
process is alive (zombies are not).  Needs nothing beyond the standard
library, so the benchmarks use it too."""
import os


def children(pid):
    """Pids of the live processes whose parent is pid."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # the command may hold blanks and parentheses: fields start after
        # the last ")"
        fields = stat[stat.rfind(b")") + 2:].split()
        if fields[0] != b"Z" and int(fields[1]) == pid:
            found.append(int(name))
    return sorted(found)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(b")") + 2:].split()[0] != b"Z"
