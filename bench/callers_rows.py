"""The burst row: 300 callers at once, each with three 100 KiB files.

    from callers_rows import burst_rows
    rows = burst_rows(ctx, KESTD, Row)          # in a @figure of bench.py

Every file must arrive identical and no call may fail; the figure is the time from the
common start of the callers to the last session's end, against a goal of 3 s. The callers
are the project's peer, one process each, as 300 systems would be (callers sharing a
process wait for each other's turn at the interpreter: 20 to a process took seconds of the
figure by themselves), released together, so the listen queue, the manager's accepts and
the sessions are what is measured, not the callers' own pace.
"""

import multiprocessing
import os
import subprocess
import threading
import time

from harness import System, wait_port
from peer import Peer, PeerConfig, SendFile

CALLERS = 300
FILES = 3
SIZE = 100 * 1024
PROCESSES = CALLERS


def _callers(port, first, count, blobs, start, out):
    """count callers of one process, released by the barrier start; their outcomes to out."""
    results = [None] * count

    def one(j):
        i = first + j
        files = [SendFile(f"b{i:03d}-{k}.bin", data=blobs[k], mtime=1700000000)
                 for k in range(FILES)]
        cfg = PeerConfig(addresses=[f"2:5020/{1000 + i}@fidonet"], password="-", files=files,
                         timeout=60.0)
        r = Peer(cfg).call(port)
        results[j] = "ok" if r.outcome == "ok" else f"{i}: {r.reason}"

    threads = [threading.Thread(target=one, args=(j,)) for j in range(count)]
    start.wait()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.put((time.monotonic(), results))


def burst_rows(ctx, kestd, row, callers=None):
    """One Row: `callers' (default 300, 30 with --quick) calling at once."""
    n = callers or (30 if ctx.quick else CALLERS)
    b = System(ctx.scratch("burst"), address="2:5020/1@fidonet",
               extra=f"loglevel 2\nmaxservers {n + 10}\nmaxlogins-per-ip {n + 10}\n")
    server = subprocess.Popen([kestd, "-s", str(b.config)], cwd=b.root,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    blobs = [os.urandom(SIZE) for _ in range(FILES)]
    mp = multiprocessing.get_context("fork")
    procs = min(PROCESSES, n)
    start = mp.Barrier(procs + 1)
    out = mp.Queue()
    try:
        wait_port(b.port, timeout=30)
        share = [n // procs + (1 if p < n % procs else 0) for p in range(procs)]
        workers = [mp.Process(target=_callers,
                              args=(b.port, sum(share[:p]), share[p], blobs, start, out))
                   for p in range(procs)]
        for w in workers:
            w.start()
        start.wait()
        t0 = time.monotonic()
        ends, outcomes = [], []
        for _ in workers:
            end, res = out.get(timeout=300)
            ends.append(end)
            outcomes += res
        for w in workers:
            w.join()
        t = max(ends) - t0
    finally:
        server.terminate()
        server.wait()
    failed = [o for o in outcomes if o != "ok"]
    assert not failed and len(outcomes) == n, failed[:5]
    for i in range(n):
        for k in range(FILES):
            p = b.inbound_nonsecure / f"b{i:03d}-{k}.bin"
            assert p.read_bytes() == blobs[k], f"{p} differs"
    return [row(f"{n} callers at once, {FILES} x 100 KiB each: all identical, none failed",
                f"{t:.2f} s", "goal: all done within 3 s", t, ("<=", 3.0), unit="s")]
