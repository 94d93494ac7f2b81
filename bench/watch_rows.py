"""Bench rows of the outbound watch and of poll mode's end, for bench.py to wire in.

Each figure_xxx(ctx, b) takes the bench's Ctx and the bench module itself (for Row,
System, KESTD, LogTail, kestd_pair) and returns a list of rows:

  figure_export_latency  a packet moved into the outbound of a running client manager
                         (rescan-delay at its default of 60 s) until its call connects,
                         over 20 trials: the median <= 0.3 s, the slowest <= 1 s
  figure_idle_cpu        a client manager over an outbound of ctx.nnodes nodes with
                         traffic it may not call (Hold), between two scans: the CPU it
                         uses is no measurable share of the time (<= 0.5 %)
  figure_poll_end        kestd -p with one short call: from its start to its exit <= 1 s
"""

import os
import signal
import statistics
import subprocess
import time
from pathlib import Path


def _packet(path, size=2000):
    """A packet written aside and moved in, the way a tosser exports one."""
    tmp = path.with_name(path.name + ".tmp-export")
    tmp.write_bytes(os.urandom(size))
    tmp.rename(path)


def _start(b, args, system):
    return subprocess.Popen([b.KESTD] + args + [str(system.config)], cwd=system.root,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def figure_export_latency(ctx, b):
    trials = 5 if ctx.quick else 20
    a, srv = b.kestd_pair(ctx.scratch("watch-latency"), extra_a="rescan-delay 60\n")
    server = _start(b, ["-s"], srv)
    try:
        b.wait_log(srv, "servmgr started")
        client = _start(b, ["-c"], a)
        try:
            b.wait_log(a, "clientmgr started")
            time.sleep(0.5)  # past its first scan of the empty outbound
            times = []
            for i in range(trials):
                log = b.LogTail(a.log)
                packet = a.outbound / "139c0001.out"
                t0 = time.monotonic()
                _packet(packet)
                deadline = t0 + 120
                while not log.seen("connected"):
                    if time.monotonic() > deadline:
                        raise RuntimeError(f"trial {i}: no call; see {a.log}")
                    time.sleep(0.002)
                times.append(time.monotonic() - t0)
                while packet.exists() or not log.seen("done ("):
                    if time.monotonic() > deadline:
                        raise RuntimeError(f"trial {i}: the session did not end; see {a.log}")
                    time.sleep(0.01)
                time.sleep(0.3)  # the session's child is gone before the next export
        finally:
            _stop(client)
    finally:
        _stop(server)
    med, worst = statistics.median(times), max(times)
    return [b.Row(f"export to connect, median of {trials} (rescan-delay 60)", f"{med:.3f} s",
                  "60 s before", med, ("<=", 0.3), "s"),
            b.Row(f"export to connect, slowest of {trials}", f"{worst:.3f} s", "60 s before",
                  worst, ("<=", 1.0), "s")]


def _cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def figure_idle_cpu(ctx, b):
    n = ctx.nnodes
    work = ctx.scratch("watch-idle")
    a = b.System(work / "a", address="2:5020/1@fidonet",
                 extra="loglevel 2\nrescan-delay 3600\n")
    for i in range(n):  # Hold traffic: seen by every scan, never called
        (a.outbound / f"{0x1000 + i // 10000:04x}{i % 10000:04x}.hut").write_bytes(b"p")
    client = _start(b, ["-c"], a)
    try:
        time.sleep(1.0)
        last = None
        for _ in range(600):  # until the first scan is over: the CPU time stops growing
            now = _cpu_seconds(client.pid)
            if now == last:
                break
            last = now
            time.sleep(0.5)
        span = 2.0 if ctx.quick else 10.0
        before, t0 = _cpu_seconds(client.pid), time.monotonic()
        time.sleep(span)
        used, took = _cpu_seconds(client.pid) - before, time.monotonic() - t0
    finally:
        _stop(client)
    share = used / took
    return [b.Row(f"idle client manager over {n} nodes, CPU between scans", f"{used:.3f} s",
                  f"in {took:.1f} s", share, ("<=", 0.005))]


def figure_poll_end(ctx, b):
    a, srv = b.kestd_pair(ctx.scratch("watch-poll-end"), extra_a="rescan-delay 60\n")
    _packet(a.outbound / "139c0001.out", 500)
    server = _start(b, ["-s"], srv)
    try:
        b.wait_log(srv, "servmgr started")
        t0 = time.monotonic()
        r = subprocess.run([b.KESTD, "-p", str(a.config)], cwd=a.root, timeout=300,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        took = time.monotonic() - t0
        if r.returncode != 0:
            raise RuntimeError(f"kestd -p failed ({r.returncode}); see {a.log}")
    finally:
        _stop(server)
    return [b.Row("kestd -p with one short call, start to exit", f"{took:.3f} s",
                  "a rescan-delay before", took, ("<=", 1.0), "s")]
