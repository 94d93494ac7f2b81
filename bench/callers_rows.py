"""The burst row: 300 callers at once, each with three 100 KiB files.

    from callers_rows import burst_rows
    rows = burst_rows(ctx, KESTD, Row)          # in a @figure of bench.py

Every file must arrive identical and no call may fail; the figure is the time from the
first connect to the last session's end, against a goal of 3 s. The callers are the
project's peer, all started at once (one thread each), so the listen queue and the
manager's accepts are what is measured, not the callers' own pace.
"""

import os
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from harness import System, wait_port
from peer import Peer, PeerConfig, SendFile

CALLERS = 300
FILES = 3
SIZE = 100 * 1024


def burst_rows(ctx, kestd, row, callers=None):
    """One Row: `callers' (default 300, 30 with --quick) calling at once."""
    n = callers or (30 if ctx.quick else CALLERS)
    b = System(ctx.scratch("burst"), address="2:5020/1@fidonet",
               extra=f"loglevel 2\nmaxservers {n + 10}\nmaxlogins-per-ip {n + 10}\n")
    server = subprocess.Popen([kestd, "-s", str(b.config)], cwd=b.root,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    blobs = [os.urandom(SIZE) for _ in range(FILES)]
    start = threading.Barrier(n)

    def one(i):
        files = [SendFile(f"b{i:03d}-{k}.bin", data=blobs[k], mtime=1700000000)
                 for k in range(FILES)]
        cfg = PeerConfig(addresses=[f"2:5020/{1000 + i}@fidonet"], password="-", files=files,
                         timeout=60.0)
        start.wait()
        return Peer(cfg).call(b.port)

    try:
        wait_port(b.port, timeout=30)
        with ThreadPoolExecutor(max_workers=n) as pool:
            t0 = time.monotonic()
            results = list(pool.map(one, range(n)))
            t = time.monotonic() - t0
    finally:
        server.terminate()
        server.wait()
    failed = [r.reason for r in results if r.outcome != "ok"]
    assert not failed, failed[:5]
    for i in range(n):
        for k in range(FILES):
            p = b.inbound_nonsecure / f"b{i:03d}-{k}.bin"
            assert p.read_bytes() == blobs[k], f"{p} differs"
    return [row(f"{n} callers at once, {FILES} x 100 KiB each: all identical, none failed",
                f"{t:.2f} s", "goal: all done within 3 s", t, ("<=", 3.0), unit="s")]
