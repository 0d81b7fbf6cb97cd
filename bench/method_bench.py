#!/usr/bin/python3
"""Static files through several velno builds and event methods side by
side with lighttpd and h2o, in one run, through the shared harness
(../shared/bench/harness/bench.py): the same pinning, wrk settings,
files and configuration as its velno target.

    bench/method_bench.py --velno base=/tmp/velno-old --velno new=build-rel/velno \\
        --use poll --use iocp [--extra "open_file_cache max=1000;"] \\
        [--loads h1-small-ka,h1-small-close,h1-1m-ka] [--modes 1,4] [--seconds 10]
        [--idle 10000]

Every velno variant is build x method (x extra http directives when
--extra is given, each also run without).  Prints one table per worker
count: req/s (or GiB/s for 1 MiB) and the ratio to the better of
lighttpd and h2o.  No threshold: the numbers are for reading, and on a
shared machine only ratios taken in the same run mean anything."""
import argparse
import os
import sys
import tempfile

HARNESS = os.environ.get("BENCH_HARNESS", os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared",
    "bench", "harness"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--harness", default=HARNESS)
    ap.add_argument("--velno", action="append", required=True,
                    help="NAME=PATH of a velno binary")
    ap.add_argument("--use", action="append", default=[],
                    help="event method (none: the default)")
    ap.add_argument("--extra", default="",
                    help="http directives run as an extra variant")
    ap.add_argument("--loads", default="h1-small-ka,h1-small-close,h1-1m-ka")
    ap.add_argument("--modes", default="1,4")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--peers", default="lighttpd,h2o")
    ap.add_argument("--idle", type=int, default=0,
                    help="also hold this many idle keep-alive connections "
                         "(one worker): RSS per connection and the "
                         "keep-alive rate beside them")
    a = ap.parse_args()

    os.environ["DURATION"] = str(a.seconds)
    os.environ.setdefault("OUT", tempfile.mkdtemp(prefix="velno-method-bench-"))
    sys.path.insert(0, os.path.abspath(a.harness))
    import bench  # noqa: E402  (the harness reads its settings at import)

    conf_in = os.path.join(os.path.abspath(a.harness), "velno.conf.in")
    with open(conf_in) as f:
        template = f.read()

    class Variant(bench.Velno):
        def __init__(self, name, path, use, extra):
            super().__init__()
            self.name, self.path, self.use, self.extra = name, path, use, extra

        def enabled(self):
            return True

        def start(self, ctx, workers, for_mem=False):
            # the harness template with this variant's directives
            text = template.replace("access_log off;",
                                    "access_log off; " + self.extra)
            here = os.path.join(ctx.run, "tmpl-" + self.name)
            os.makedirs(here, exist_ok=True)
            with open(os.path.join(here, "velno.conf.in"), "w") as f:
                f.write(text)
            saved = bench.HERE
            bench.HERE = here
            os.environ["VELNO_BIN"] = self.path
            os.environ["VELNO_USE"] = ("use %s;" % self.use) if self.use else ""
            try:
                s = super().start(ctx, workers, for_mem)
            finally:
                bench.HERE = saved
            s.name = self.name
            return s

    variants = []
    for build in a.velno:
        name, _, path = build.partition("=")
        for use in a.use or [""]:
            for extra in [""] + ([a.extra] if a.extra else []):
                tag = name + ("-" + use if use else "") + ("+cache" if extra else "")
                variants.append(Variant(tag, os.path.abspath(path), use, extra))

    peers = [t for t in bench.ALL_TARGETS if t.name in a.peers.split(",")]
    loads = [l for l in a.loads.split(",") if l]
    ctx = bench.Ctx()
    ctx.run = tempfile.mkdtemp(prefix="methodbench-")
    ctx.logs = os.path.join(os.environ["OUT"], "raw")
    ctx.h2n = {}
    os.makedirs(ctx.logs, exist_ok=True)
    bench.make_docroot(ctx)
    results = {}
    for mode in [int(m) for m in a.modes.split(",")]:
        for t in peers + variants:
            s = t.start(ctx, mode)
            try:
                s.wait_ready()
                for load in loads:
                    if load not in t.loads and not isinstance(t, Variant):
                        continue
                    r = bench.measure(s, load, ctx, (mode, 1))
                    v = r["value"]
                    if load == "h1-1m-ka":
                        v = v * (1 << 20) / (1 << 30)
                    results[(mode, load, t.name)] = (v, r.get("errors", 0))
                    print("%dw %-15s %-22s %10.2f%s" % (
                        mode, load, t.name, v,
                        ("  errors %d" % r["errors"]) if r.get("errors") else ""),
                        flush=True)
            finally:
                s.stop()

    idle = {}
    if a.idle:
        for t in peers + variants:
            idle[t.name] = idle_row(bench, t, ctx, a.idle)
            print("idle %-22s %s" % (t.name, idle[t.name]), flush=True)

    print()
    if idle:
        print("%d idle keep-alive connections, 1 worker" % a.idle)
        print("| server | RSS per connection, bytes | keep-alive 612 B "
              "without -> with them | change |")
        print("|---|---|---|---|")
        for t in peers + variants:
            r = idle[t.name]
            print("| %s | %.0f (%d held) | %.1fk -> %.1fk | %+.1f %% |" % (
                t.name, r["per_conn"], r["ok"], r["before"] / 1000,
                r["beside"] / 1000, 100.0 * (r["beside"] / r["before"] - 1)))
        print()
    for mode in [int(m) for m in a.modes.split(",")]:
        print("%d worker(s)" % mode)
        print("| server | " + " | ".join(loads) + " |")
        print("|---|" + "---|" * len(loads))
        for t in peers + variants:
            cells = []
            for load in loads:
                got = results.get((mode, load, t.name))
                best = max([results[(mode, load, p.name)][0] for p in peers
                            if (mode, load, p.name) in results] or [0])
                if got is None:
                    cells.append("-")
                else:
                    unit = " GiB/s" if load == "h1-1m-ka" else ""
                    ratio = (" (%.2f)" % (got[0] / best)) if best else ""
                    cells.append("%.1f%s%s" % (got[0] / (1 if unit else 1000),
                                               unit or "k", ratio))
            print("| %s | %s |" % (t.name, " | ".join(cells)))
        print()


def idle_row(bench, t, ctx, n):
    """One worker: the keep-alive rate, then n idle keep-alive connections
    held by the harness's memclient (each made one request), the RSS they
    added per connection, and the keep-alive rate again beside them."""
    import re
    import subprocess
    import time
    s = t.start(ctx, 1, for_mem=True)
    try:
        s.wait_ready()
        port = s.ports["h1"]
        before = bench.measure(s, "h1-small-ka", ctx, (1, 0))["value"]
        time.sleep(0.5)
        rss0 = bench.tree_rss_kib(s.pids())
        mc = subprocess.Popen(
            ["taskset", "-c", bench.CLIENT_CPUS, sys.executable,
             os.path.join(bench.HERE, "memclient.py"), "127.0.0.1", str(port),
             str(n), bench.SMALL_PATH],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            m = re.match(r"READY ok=(\d+) failed=(\d+)",
                         bench.read_line(mc, 120))
            if not m:
                raise RuntimeError("memclient did not get ready")
            ok = int(m.group(1))
            time.sleep(1.0)
            rss1 = bench.tree_rss_kib(s.pids())
            beside = bench.measure(s, "h1-small-ka", ctx, (1, 1))["value"]
            mc.stdin.write("quit\n")
            mc.stdin.flush()
            mc.wait(timeout=30)
        finally:
            if mc.poll() is None:
                mc.kill()
                mc.wait()
        return dict(per_conn=(rss1 - rss0) * 1024.0 / max(1, ok), ok=ok,
                    before=before, beside=beside)
    finally:
        s.stop()


if __name__ == "__main__":
    main()
