"""kestd benchmarks: every figure is a ratio against a reference run in the same invocation
on loopback, because absolute times on shared machines drift.

    python3 bench/bench.py [--quick] [--only NAME ...]

Prints one table row per figure. --quick shrinks the sizes (for a smoke run).
"""

import argparse
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import harness  # noqa: E402
from harness import System, free_port  # noqa: E402

KESTD = os.environ.get("KESTD_BIN") or str(ROOT / "build-bench" / "kestd")
harness.KESTD_BIN = KESTD
BENCH_TOOL = os.environ.get("KESTD_SCAN_BENCH") or str(ROOT / "build-bench" / "bench" / "scan_bench")
NODELIST_TOOL = (os.environ.get("KESTD_NODELIST_BENCH")
                 or str(ROOT / "build-bench" / "bench" / "nodelist_bench"))


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def make_file(path, size):
    """A file of pseudo-random bytes (random data defeats any accidental shortcut)."""
    chunk = os.urandom(1 << 20)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(chunk))
            f.write(chunk[:n])
            left -= n


def wait_log(system, text, timeout=60):
    deadline = time.monotonic() + timeout
    while text not in system.log_text():
        if time.monotonic() > deadline:
            raise RuntimeError(f"no {text!r} in {system.log}")
        time.sleep(0.02)


class LogTail:
    """Reads a log from where it stood when made, only what was added since the last look
    (a poll of a growing log must not cost the machine more than the session does)."""

    def __init__(self, path):
        self.path = path
        self.pos = path.stat().st_size if path.exists() else 0
        self.tail = b""

    def seen(self, text):
        want = text.encode()
        try:
            with open(self.path, "rb") as f:
                f.seek(self.pos)
                new = f.read()
        except FileNotFoundError:
            return False
        self.pos += len(new)
        chunk = self.tail + new
        self.tail = chunk[-len(want):]
        return want in chunk


def kestd_pair(work, extra_a="", extra_b="", password="bench-secret", node_opts=""):
    """Two systems: A (2:5020/2) calls B (2:5020/1). Returns (a, b)."""
    b = System(work / "b", address="2:5020/1@fidonet",
               extra=f"loglevel 4\nnode 2:5020/2 - {password} {node_opts}\n" + extra_b)
    a = System(work / "a", address="2:5020/2@fidonet",
               extra=(f"loglevel 4\nnode 2:5020/1 127.0.0.1:{b.port} {password} {node_opts}\n"
                      + extra_a))
    return a, b


def run_session(a, b, timeout=3600):
    """B answers (-s), A polls (-p); returns the time from A's start to the end of its
    session (the "done" line), so the poll mode's wait before quitting is not counted."""
    server = subprocess.Popen([KESTD, "-s", str(b.config)], cwd=b.root,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_log(b, "servmgr started")
        log = LogTail(a.log)
        t0 = time.monotonic()
        caller = subprocess.Popen([KESTD, "-p", str(a.config)], cwd=a.root,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = t0 + timeout
        while not log.seen("done ("):
            if caller.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the session did not end; see {a.log}")
            time.sleep(0.002)
        t = time.monotonic() - t0
        if caller.wait(timeout=120) != 0:
            raise RuntimeError(f"kestd -p failed; see {a.log}")
        return t
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=30)


def socat_file(src, dst):
    """Reference: socat file -> TCP socket -> file on loopback."""
    port = free_port()
    recv = subprocess.Popen(["socat", "-u", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr",
                             f"CREATE:{dst}"])
    t0 = time.monotonic()
    subprocess.run(["socat", "-u", f"FILE:{src}",
                    f"TCP:127.0.0.1:{port},retry=200,interval=0.01"], check=True)
    recv.wait(timeout=3600)
    return time.monotonic() - t0


def received(system, name):
    for d in (system.inbound, system.inbound_nonsecure):
        p = d / name
        if p.exists():
            return p
    raise RuntimeError(f"{name} did not arrive at {system.root}")


def bench_big_file(work, size, oblksize=None, crypt=False):
    src = work / "big.bin"
    if not src.exists():
        make_file(src, size)
    extra = f"oblksize {oblksize}\n" if oblksize else ""
    sub = work / f"k-{oblksize}-{crypt}"
    a, b = kestd_pair(sub, extra_a=extra, extra_b=extra,
                      node_opts="-md -crypt" if crypt else "")
    (a.outbound / "139c0001.flo").write_text(f"{src}\n")
    t = run_session(a, b)
    got = received(b, "big.bin")
    assert sha256(got) == sha256(src), "file differs"
    shutil.rmtree(sub)
    return t


def figure_big(work, size, label, oblksize=None):
    if not (work / "big.bin").exists():
        make_file(work / "big.bin", size)
    ref_dst = work / "socat.out"
    ref = socat_file(work / "big.bin", ref_dst)
    ref_dst.unlink()
    t = bench_big_file(work, size, oblksize=oblksize)
    return (label, f"{t:.2f} s", f"socat {ref:.2f} s", ref / t)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", nargs="*")
    args = ap.parse_args()
    big = (64 << 20) if args.quick else (1 << 30)
    nfiles = 500 if args.quick else 10000
    nsessions = 20 if args.quick else 200
    nnodes = 500 if args.quick else 10000
    ncallers = 10 if args.quick else 100
    nnodelist = 3000 if args.quick else 30000

    rows = []
    work = Path(tempfile.mkdtemp(prefix="kestd-bench-"))
    try:
        def want(name):
            return not args.only or name in args.only

        if want("big"):
            rows.append(figure_big(work, big, f"{big >> 20} MiB file, oblksize 4096") + (0.75,))
        if want("big32k"):
            rows.append(figure_big(work, big, f"{big >> 20} MiB file, oblksize 32767",
                                   oblksize=32767) + (0.9,))
        if want("crypt"):
            plain = bench_big_file(work, big)
            enc = bench_big_file(work, big, crypt=True)
            rows.append((f"{big >> 20} MiB file, CRAM-MD5 + CRYPT", f"{enc:.2f} s",
                         f"plain kestd {plain:.2f} s", plain / enc, 0.5))
        if want("many"):
            rows.append(figure_many(work, nfiles) + (0.3,))
        if want("sessions"):
            rows.append(figure_sessions(work, nsessions) + (0.5,))
        if want("ipv6"):
            rows.append(figure_ipv6(work, nsessions) + (0.9,))
        if want("scan"):
            rows.append(figure_scan(work, nnodes))
        if want("callers"):
            rows.append(figure_callers(work, ncallers))
        if want("nodelist"):
            rows.extend(figure_nodelist(work, nnodelist))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print()
    print(f"| {'figure':44} | {'kestd':>12} | {'reference':>24} | {'ratio':>6} | {'goal':>8} |")
    print(f"|{'-' * 46}|{'-' * 14}|{'-' * 26}|{'-' * 8}|{'-' * 10}|")
    for label, mine, ref, ratio, goal in rows:
        r = f"{ratio:.2f}" if isinstance(ratio, float) else str(ratio)
        g = goal if isinstance(goal, str) else f">= {goal}"
        print(f"| {label:44} | {mine:>12} | {ref:>24} | {r:>6} | {g:>8} |")


def figure_many(work, n):
    src = work / "many"
    src.mkdir()
    for i in range(n):
        (src / f"f{i:05d}.dat").write_bytes(os.urandom(1024))
    # reference: tar -c | socat  ->  socat | tar -x
    dst = work / "many-ref"
    dst.mkdir()
    port = free_port()
    recv = subprocess.Popen(f"socat -u TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr - | "
                            f"tar -x -C {dst}", shell=True)
    t0 = time.monotonic()
    subprocess.run(f"tar -c -C {src} . | "
                   f"socat -u - TCP:127.0.0.1:{port},retry=200,interval=0.01",
                   shell=True, check=True)
    recv.wait(timeout=600)
    ref = time.monotonic() - t0
    shutil.rmtree(dst)
    a, b = kestd_pair(work / "k-many")
    (a.outbound / "139c0001.flo").write_text("".join(f"{src}/f{i:05d}.dat\n" for i in range(n)))
    t = run_session(a, b)
    for i in (0, n // 2, n - 1):
        name = f"f{i:05d}.dat"
        assert sha256(received(b, name)) == sha256(src / name)
    count = len(os.listdir(b.inbound))
    assert count == n, f"{count} of {n} files arrived"
    return (f"{n} files of 1 KiB in one session", f"{t:.2f} s", f"tar|socat {ref:.2f} s", ref / t)


def figure_sessions(work, n):
    # reference: a forking socat server running `true' for each of n connects
    port = free_port()
    srv = subprocess.Popen(["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork",
                            "EXEC:true"])
    time.sleep(0.3)
    t0 = time.monotonic()
    for _ in range(n):
        with socket.create_connection(("127.0.0.1", port)) as s:
            while s.recv(4096):
                pass
    ref = time.monotonic() - t0
    srv.terminate()
    srv.wait()
    # kestd: n sessions of the independent peer against a kestd server, one after another
    from peer import Peer, PeerConfig

    b = System(work / "k-sessions", address="2:5020/1@fidonet", extra="loglevel 4\n")
    server = subprocess.Popen([KESTD, "-s", str(b.config)], cwd=b.root,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_log(b, "servmgr started")
        t0 = time.monotonic()
        for _ in range(n):
            r = Peer(PeerConfig(addresses=["2:5020/2@fidonet"], password="-")).call(b.port)
            assert r.outcome == "ok", r.reason
        t = time.monotonic() - t0
    finally:
        server.terminate()
        server.wait()
    ok = b.log_text().count("done (")
    assert ok == n, f"{ok} of {n} sessions ended"
    return (f"{n} sessions in a row, nothing to send", f"{t:.2f} s", f"socat {ref:.2f} s", ref / t)


def figure_ipv6(work, n):
    """n sessions over IPv6 and n over IPv4 against one answering kestd, whose default
    socket takes both; the families alternate in blocks so that drift hits both alike."""
    from peer import Peer, PeerConfig

    b = System(work / "k-ipv6", address="2:5020/1@fidonet", extra="loglevel 4\n")
    server = subprocess.Popen([KESTD, "-s", str(b.config)], cwd=b.root,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    spent = {"127.0.0.1": 0.0, "::1": 0.0}
    blocks = 10
    try:
        wait_log(b, "servmgr started")
        for block in range(blocks):
            order = ("127.0.0.1", "::1") if block % 2 == 0 else ("::1", "127.0.0.1")
            for host in order:
                t0 = time.monotonic()
                for _ in range(n // blocks):
                    r = Peer(PeerConfig(addresses=["2:5020/2@fidonet"], password="-")).call(
                        b.port, host=host)
                    assert r.outcome == "ok", r.reason
                spent[host] += time.monotonic() - t0
    finally:
        server.terminate()
        server.wait()
    ok = b.log_text().count("done (")
    assert ok == 2 * (n // blocks) * blocks, f"{ok} sessions ended"
    assert "session with [::1] ([::1])" in b.log_text()
    t4, t6 = spent["127.0.0.1"], spent["::1"]
    return (f"{n} session set-ups over IPv6 (vs IPv4)", f"{t6:.2f} s", f"IPv4 {t4:.2f} s",
            t4 / t6)


def figure_scan(work, n):
    out = work / "scan" / "outbound"
    out.mkdir(parents=True)
    for i in range(n):
        net, node = 5000 + i // 1000, i % 1000
        base = out / f"{net:04x}{node:04x}"
        for ext in (".out", ".flo", ".req"):
            base.with_suffix(ext).write_bytes(b"")
    # Both sides are timed five times over the same (cached) tree and the best run counts:
    # one scan takes a few hundredths of a second, where the machine's noise is as large.
    def find_once():
        t0 = time.monotonic()
        subprocess.run(["find", str(out)], check=True, stdout=subprocess.DEVNULL)
        return time.monotonic() - t0

    cfg = work / "scan" / "kestd.conf"
    cfg.write_text(f"sysname s\nsysop s\nlocation s\nnodeinfo s\n"
                   f"domain fidonet {out} 2\naddress 2:5020/1\ndefnode 127.0.0.1\n")

    def scan_once():
        r = subprocess.run([BENCH_TOOL, str(cfg)], check=True, capture_output=True, text=True)
        return float(r.stdout.split()[0])

    ref = min(find_once() for _ in range(5))
    t = min(scan_once() for _ in range(5))
    return (f"outbound scan, {n} nodes x 3 files", f"{t:.3f} s", f"find {ref:.3f} s",
            f"{t / ref:.2f}x find", "<= 3x find")


def figure_nodelist(work, n):
    from test_nodelist import nodelist

    path = work / "nodelist" / "nodelist.100"
    path.parent.mkdir()
    nodelist(path, free_port(), size=n)

    # both timed five times over the same (cached) file, the best run counts
    def wc_once():
        t0 = time.monotonic()
        subprocess.run(["wc", "-l", str(path)], check=True, stdout=subprocess.DEVNULL)
        return time.monotonic() - t0

    def load_once():
        r = subprocess.run([NODELIST_TOOL, str(path)], check=True, capture_output=True, text=True)
        secs, _found, lookup_ns, before_kb, after_kb, _looked = r.stdout.split()
        return float(secs), float(lookup_ns), int(after_kb) - int(before_kb), int(after_kb)

    ref = min(wc_once() for _ in range(5))
    runs = [load_once() for _ in range(5)]
    t = min(r[0] for r in runs)
    lookup = min(r[1] for r in runs)
    grown = max(r[2] for r in runs) / 1024
    peak = max(r[3] for r in runs) / 1024
    return (f"nodelist, {n} entries: read; lookup {lookup:.0f} ns", f"{t * 1000:.1f} ms",
            f"wc -l {ref * 1000:.1f} ms", f"{t / ref:.2f}x wc -l", "<= 5x wc -l"), \
        (f"nodelist, {n} entries: peak RSS (+ by the read)", f"{peak:.1f} MB", "-",
         f"+{grown:.1f} MB", "< 5 MB")


def figure_callers(work, n):
    from concurrent.futures import ThreadPoolExecutor
    from peer import Peer, PeerConfig, SendFile

    b = System(work / "callers", address="2:5020/1@fidonet", extra="loglevel 4\nmaxservers 1000\n")
    server = subprocess.Popen([KESTD, "-s", str(b.config)], cwd=b.root,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peaks = []
    try:
        wait_log(b, "servmgr started")
        blobs = [os.urandom(100 * 1024) for _ in range(5)]

        def one(i):
            files = [SendFile(f"c{i:03d}-{k}.bin", data=blobs[k], mtime=1700000000)
                     for k in range(5)]
            cfg = PeerConfig(addresses=[f"2:5020/{100 + i}@fidonet"], password="-", files=files)
            return Peer(cfg).call(b.port)

        def sample():
            # peak resident size of every session child seen while the callers run
            while not done:
                for pid in os.listdir("/proc"):
                    if not pid.isdigit():
                        continue
                    try:
                        with open(f"/proc/{pid}/status") as f:
                            st = f.read()
                        if "kestd" in open(f"/proc/{pid}/cmdline").read() and \
                                int(pid) != server.pid:
                            for line in st.splitlines():
                                if line.startswith("VmHWM:"):
                                    peaks.append(int(line.split()[1]))
                    except OSError:
                        pass
                time.sleep(0.01)

        import threading
        done = False
        th = threading.Thread(target=sample)
        th.start()
        t0 = time.monotonic()
        with ThreadPoolExecutor(max_workers=n) as pool:
            results = list(pool.map(one, range(n)))
        t = time.monotonic() - t0
        done = True
        th.join()
    finally:
        server.terminate()
        server.wait()
    bad = [r.reason for r in results if r.outcome != "ok"]
    assert not bad, bad
    for i in range(n):
        for k in range(5):
            p = b.inbound_nonsecure / f"c{i:03d}-{k}.bin"
            assert p.read_bytes() == blobs[k], f"{p} differs"
    peak = max(peaks) if peaks else 0
    return (f"{n} callers at once, 5 x 100 KiB each", f"{t:.2f} s",
            f"all {5 * n} files identical", f"{peak} KiB", "peak RSS/session")


if __name__ == "__main__":
    main()
