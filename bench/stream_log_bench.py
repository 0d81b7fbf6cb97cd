#!/usr/bin/python3
"""What the stream access log costs: connections per second (64 bytes
each way, then close, bench/stream_peer.c's "conns") through one velno
worker pinned to a CPU, with the log off, to a plain file, buffered
(buffer=64k), buffered as gzip members (gzip=1) and to a syslog UDP
sink; beside haproxy (mode tcp, nbthread 1) without a log and with
`option tcplog` to the same kind of sink.  Prints conns/s, the ratio to
the same proxy without a log, and velno / haproxy for the rows both
have, and the proxy's CPU time per connection (which a busy machine
changes less than the rate).  Loopback only; every run ends by
itself."""
import argparse
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stream_bench as sb  # noqa: E402

FORMAT = ("log_format tcp '$remote_addr [$time_local] $protocol $status "
          "$bytes_sent $bytes_received $session_time \"$upstream_addr\"';\n")

ROWS = [("off", ""),
        ("plain file", "access_log logs/a.log tcp;"),
        ("buffer=64k", "access_log logs/b.log tcp buffer=64k;"),
        ("gzip=1 buffer=64k", "access_log logs/g.log.gz tcp gzip=1 "
                              "buffer=64k;"),
        ("syslog", "access_log syslog:server=127.0.0.1:{sink} tcp;")]


class Sink:
    """A UDP socket that counts and drops what it gets."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.port = self.sock.getsockname()[1]
        self.count = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                self.sock.recv(65536)
            except OSError:
                return
            self.count += 1

    def close(self):
        self.sock.close()


def velno(tmp, cpu, eport, echo, log):
    prefix = os.path.join(tmp, "velno")
    os.makedirs(os.path.join(prefix, "conf"), exist_ok=True)
    os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
    with open(os.path.join(prefix, "conf", "velno.conf"), "w") as f:
        f.write("worker_processes 1;\nerror_log logs/error.log crit;\n"
                "worker_rlimit_nofile 19000;\n"
                "events { use poll; worker_connections 18000; }\n"
                "stream {\n" + FORMAT + log + "\n"
                f"  server {{ listen 127.0.0.1:{eport}; "
                f"proxy_pass 127.0.0.1:{echo}; }}\n}}\n")
    p = subprocess.Popen(["taskset", "-c", str(cpu), sb.BIN, "-p",
                          prefix + "/", "-g", "daemon off;"])
    sb.wait_port(eport)
    return p


def haproxy(tmp, cpu, eport, echo, sink):
    cfg = os.path.join(tmp, "haproxy.cfg")
    log = (f"  log 127.0.0.1:{sink} local0\n  option tcplog\n"
           if sink else "")
    with open(cfg, "w") as f:
        f.write("global\n  nbthread 1\n  maxconn 9000\n"
                "defaults\n  mode tcp\n  timeout connect 5s\n"
                "  timeout client 60s\n  timeout server 60s\n"
                f"listen e\n  bind 127.0.0.1:{eport}\n{log}"
                f"  server u 127.0.0.1:{echo}\n")
    p = subprocess.Popen(["taskset", "-c", str(cpu), "haproxy", "-f", cfg,
                          "-db"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    sb.wait_port(eport)
    return p


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total


def conns(peer, eport, seconds, pids):
    """conns/s and the proxy's CPU microseconds per connection: the second
    holds on a machine busy with other work, the first does not."""
    before = cpu_ticks(pids)
    r = subprocess.run([peer, "conns", str(eport), str(seconds)],
                       capture_output=True, text=True, check=True)
    n = int(r.stdout)
    used = (cpu_ticks(pids) - before) / os.sysconf("SC_CLK_TCK")
    return n / seconds, used * 1e6 / max(n, 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=3)
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    ncpu = os.cpu_count() or 2
    proxy_cpu, peer_cpus = 1, f"2-{max(2, ncpu - 1)}"

    tmp = tempfile.mkdtemp(prefix="stream-log-bench-")
    echo_peer = None
    sink = Sink()
    try:
        peer = sb.build(tmp)
        echo = sb.free_port()
        echo_peer = subprocess.Popen(["taskset", "-c", peer_cpus, peer,
                                      "serve", str(echo), "echo"])
        sb.wait_port(echo)

        rows = []
        for name, log in ROWS:
            eport = sb.free_port()
            print(f"# velno {name}", file=sys.stderr)
            p = velno(tmp, proxy_cpu, eport, echo,
                      log.format(sink=sink.port))
            try:
                rows.append(("velno", name,
                             conns(peer, eport, args.seconds,
                                   sb.children(p.pid))))
            finally:
                p.terminate()
                p.wait(10)

        if shutil.which("haproxy"):
            for name, port in (("off", None), ("syslog", sink.port)):
                eport = sb.free_port()
                print(f"# haproxy {name}", file=sys.stderr)
                p = haproxy(tmp, proxy_cpu, eport, echo, port)
                try:
                    rows.append(("haproxy", name,
                                 conns(peer, eport, args.seconds, [p.pid])))
                finally:
                    p.terminate()
                    p.wait(10)

        base = {who: v for who, name, (v, us) in rows if name == "off"}
        other = {name: v for who, name, (v, us) in rows if who == "haproxy"}
        print(f"{'':9}{'log':20}{'conns/s':>10}{'/ off':>8}"
              f"{'/ haproxy':>11}{'us CPU/conn':>13}")
        for who, name, (v, us) in rows:
            vs = (f"{v / other[name]:11.2f}"
                  if who == "velno" and name in other else f"{'':11}")
            print(f"{who:9}{name:20}{v:10.0f}{v / base[who]:8.2f}{vs}"
                  f"{us:13.1f}")
        print(f"# syslog datagrams received: {sink.count}", file=sys.stderr)
    finally:
        if echo_peer:
            echo_peer.terminate()
        sink.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
