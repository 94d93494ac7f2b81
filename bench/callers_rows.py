"""The burst row: 300 callers at once, each with three 100 KiB files.

    from callers_rows import burst_rows
    rows = burst_rows(ctx, KESTD, Row)          # in a @figure of bench.py

Every file must arrive identical and no call may fail; the figure is the time from the
common start of the callers to the last session's end, against a goal of 3 s. The callers
are bench/burst_callers, one process each, as 300 systems would be, let go together once
every one of them is ready, so the listen queue, the manager's accepts and the sessions
are what is measured, not the callers' own pace: callers written in Python, even 20 to a
process in 15 processes, took seconds of the figure by themselves (their interpreter's
lock, and the release of hundreds of processes from a barrier, which reached the timing
process itself up to seconds late).
"""

import os
import subprocess
from pathlib import Path

from harness import System, wait_port

CALLERS = 300
FILES = 3
SIZE = 100 * 1024


def burst_rows(ctx, kestd, row, callers=None):
    """One Row: `callers' (default 300, 30 with --quick) calling at once."""
    n = callers or (30 if ctx.quick else CALLERS)
    tools = Path(os.environ.get("KESTD_BENCH_TOOLS") or
                 Path(__file__).resolve().parent.parent / "build-bench" / "bench")
    work = ctx.scratch("burst")
    b = System(work / "b", address="2:5020/1@fidonet",
               extra=f"loglevel 2\nmaxservers {n + 10}\nmaxlogins-per-ip {n + 10}\n")
    blobs = [os.urandom(SIZE) for _ in range(FILES)]
    paths = []
    for k, blob in enumerate(blobs):
        p = work / f"blob{k}.bin"
        p.write_bytes(blob)
        paths.append(str(p))
    server = subprocess.Popen([kestd, "-s", str(b.config)], cwd=b.root,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(b.port, timeout=30)
        r = subprocess.run([str(tools / "burst_callers"), str(b.port), str(n)] + paths,
                           capture_output=True, text=True, timeout=600)
    finally:
        server.terminate()
        server.wait()
    if r.returncode != 0:
        raise RuntimeError(f"burst_callers failed: {r.stderr.strip()[:500]}")
    seconds, failed = r.stdout.split()
    t, failed = float(seconds), int(failed)
    assert failed == 0, f"{failed} of {n} calls failed: {r.stderr.strip()[:500]}"
    for i in range(n):
        for k in range(FILES):
            p = b.inbound_nonsecure / f"b{i:03d}-{k}.bin"
            assert p.read_bytes() == blobs[k], f"{p} differs"
    return [row(f"{n} callers at once, {FILES} x 100 KiB each: all identical, none failed",
                f"{t:.2f} s", "goal: all done within 3 s", t, ("<=", 3.0), unit="s")]
