"""kestd benchmarks: every figure is a ratio against a reference run in the same invocation
on loopback, because absolute times on shared machines drift.

    python3 bench/bench.py [--quick] [--runs N] [--only NAME ...]

Every figure runs N times (default 3); the table gives the min, median and max of each
ratio, the goal, and whether the median meets it. --quick shrinks the sizes (smoke run).

A figure is a function registered with @figure(name): called once per run with a Ctx, it
returns a list of Row; rows of the same label across runs form one line of the table.
"""

import argparse
import statistics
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
TOOLS = Path(os.environ.get("KESTD_BENCH_TOOLS") or ROOT / "build-bench" / "bench")
# A file system in memory for the rows that compare tmpfs with the disk.
TMPFS = Path(os.environ.get("KESTD_BENCH_TMPFS") or "/dev/shm")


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


def child_pids(pid):
    """The processes pid has forked and not yet reaped."""
    try:
        return [int(c) for c in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except OSError:
        return []


def running(pid):
    """pid runs still (a zombie nobody has reaped yet has ended)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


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
        # the answering session may still be clearing up when the caller is done: the
        # tree is removed only once it is gone
        sessions = child_pids(server.pid)
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=30)
        deadline = time.monotonic() + 60
        while any(running(pid) for pid in sessions):
            if time.monotonic() > deadline:
                raise RuntimeError(f"the answering session did not end; see {b.log}")
            time.sleep(0.005)


# ---------------------------------------------------------------------------------------
# Rows, figures and the table


class Row:
    """One measurement of one run: what kestd took, what the reference took, the ratio
    (higher is better for goal ">=", lower for "<="), and the goal; goal None = no goal."""

    def __init__(self, label, mine, ref, ratio, goal=None, unit=""):
        self.label, self.mine, self.ref, self.ratio = label, mine, ref, ratio
        self.goal, self.unit = goal, unit


FIGURES = {}


def figure(name):
    def register(fn):
        FIGURES[name] = fn
        return fn
    return register


class Ctx:
    """Sizes of this invocation and a scratch directory on the disk and on tmpfs."""

    def __init__(self, quick, work, memwork):
        self.quick = quick
        self.work = work
        self.memwork = memwork
        self.big = (64 << 20) if quick else (1 << 30)
        self.nfiles = 500 if quick else 10000
        self.nmany = (500, 5000) if quick else (10000, 100000)
        self.nlinear = 500 if quick else 5000
        self.nsessions = 20 if quick else 200
        self.nnodes = 5000 if quick else 50000
        self.ncallers = 10 if quick else 100

    def scratch(self, name, mem=False):
        d = (self.memwork if mem else self.work) / name
        shutil.rmtree(d, ignore_errors=True)
        d.mkdir(parents=True)
        return d


def meets(goal, value):
    op, limit = goal
    return value >= limit if op == ">=" else value <= limit


def print_table(results):
    print()
    print("Ratios: min / median / max over the runs; met = the median meets the goal.")
    w = max([len(label) for label in results] + [6])
    print(f"| {'figure':{w}} | {'kestd':>10} | {'reference':>26} | "
          f"{'min':>6} | {'median':>6} | {'max':>6} | {'goal':>8} | {'':6} |")
    print(f"|{'-' * (w + 2)}|{'-' * 12}|{'-' * 28}|{'-' * 8}|{'-' * 8}|{'-' * 8}|{'-' * 10}|{'-' * 8}|")
    for label, rows in results.items():
        ratios = sorted(r.ratio for r in rows)
        med = statistics.median(ratios)
        last = sorted(rows, key=lambda r: r.ratio)[len(rows) // 2]  # the median run's times
        goal = last.goal
        g = f"{goal[0]} {goal[1]}" if goal else "none"
        verdict = ("met" if meets(goal, med) else "MISSED") if goal else "info"
        u = last.unit
        print(f"| {label:{w}} | {last.mine:>10} | {last.ref:>26} | {ratios[0]:>5.2f}{u} | "
              f"{med:>5.2f}{u} | {ratios[-1]:>5.2f}{u} | {g:>8} | {verdict:6} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", nargs="*", choices=list(FIGURES))
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="kestd-bench-"))
    memwork = Path(tempfile.mkdtemp(prefix="kestd-bench-", dir=TMPFS))
    results = {}
    try:
        ctx = Ctx(args.quick, work, memwork)
        for name, fn in FIGURES.items():
            if args.only and name not in args.only:
                continue
            for run in range(args.runs):
                print(f"{name}: run {run + 1} of {args.runs}", file=sys.stderr, flush=True)
                for row in fn(ctx):
                    results.setdefault(row.label, []).append(row)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(memwork, ignore_errors=True)
        print_table(results)


# ---------------------------------------------------------------------------------------
# Bulk: one large file


def socat_file(src, dst, block=None):
    """Reference: socat file -> TCP socket -> file on loopback (nothing flushed to disk)."""
    port = free_port()
    opts = ["-b", str(block)] if block else []
    recv = subprocess.Popen(["socat", "-u"] + opts +
                            [f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr", f"CREATE:{dst}"])
    t0 = time.monotonic()
    subprocess.run(["socat", "-u"] + opts +
                   [f"FILE:{src}", f"TCP:127.0.0.1:{port},retry=200,interval=0.01"], check=True)
    recv.wait(timeout=3600)
    t = time.monotonic() - t0
    os.unlink(dst)
    return t


def received(system, name):
    for d in (system.inbound, system.inbound_nonsecure):
        p = d / name
        if p.exists():
            return p
    raise RuntimeError(f"{name} did not arrive at {system.root}")


def big_source(ctx):
    src = ctx.work / "big.bin"
    if not src.exists():
        make_file(src, ctx.big)
    return src


def bench_big_file(ctx, oblksize=None, crypt=False, tls=False):
    src = big_source(ctx)
    extra = f"oblksize {oblksize}\n" if oblksize else ""
    sub = ctx.scratch(f"k-{oblksize}-{crypt}-{tls}")
    extra_a, extra_b = extra, extra
    if tls:
        # B listens for TLS as well; A calls that port
        cert, key = make_cert(ctx)
        tls_port = free_port()
        extra_b += f"tls-port {tls_port}\ntls-cert {cert}\ntls-key {key}\n"
        extra_a += f"node 2:5020/1 127.0.0.1:{tls_port} - -tls\n"
    a, b = kestd_pair(sub, extra_a=extra_a, extra_b=extra_b,
                      node_opts="-md -crypt" if crypt else "")
    (a.outbound / "139c0001.flo").write_text(f"{src}\n")
    t = run_session(a, b)
    got = received(b, "big.bin")
    assert sha256(got) == sha256(src), "file differs"
    shutil.rmtree(sub)
    return t


def bulk_rows(ctx, oblksize, goal):
    src = big_source(ctx)
    mib = ctx.big >> 20
    ref64 = socat_file(src, ctx.work / "socat.out", block=65536)
    ref8 = socat_file(src, ctx.work / "socat.out")
    t = bench_big_file(ctx, oblksize=oblksize)
    what = f"{mib} MiB file, oblksize {oblksize or 4096}, kestd flushes, socat not"
    return [Row(f"{what}: socat -b 65536",
                f"{t:.2f} s", f"socat -b 65536 {ref64:.2f} s", ref64 / t, (">=", goal)),
            Row(f"{what}: socat 8 KiB",
                f"{t:.2f} s", f"socat {ref8:.2f} s", ref8 / t, (">=", goal))]


@figure("big")
def figure_big(ctx):
    return bulk_rows(ctx, None, 0.75)


@figure("big32k")
def figure_big32k(ctx):
    return bulk_rows(ctx, 32767, 0.9)


# ---------------------------------------------------------------------------------------
# Sessions inside TLS


def make_cert(ctx):
    """A throw-away self-signed certificate and key for the TLS rows."""
    cert, key = ctx.work / "tls-cert.pem", ctx.work / "tls-key.pem"
    if not cert.exists():
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key), "-out",
                        str(cert), "-days", "2", "-subj", "/CN=bench.example"],
                       check=True, capture_output=True)
    return cert, key


def socat_tls_file(ctx, src, dst):
    """Reference: socat file -> TLS over loopback -> file (socat's own TLS, both ends)."""
    cert, key = make_cert(ctx)
    port = free_port()
    recv = subprocess.Popen(["socat", "-u", f"OPENSSL-LISTEN:{port},bind=127.0.0.1,reuseaddr,"
                             f"cert={cert},key={key},verify=0", f"CREATE:{dst}"])
    t0 = time.monotonic()
    subprocess.run(["socat", "-u", f"FILE:{src}",
                    f"OPENSSL:127.0.0.1:{port},verify=0,retry=200,interval=0.01"], check=True)
    recv.wait(timeout=3600)
    t = time.monotonic() - t0
    os.unlink(dst)
    return t


@figure("tls")
def figure_tls(ctx):
    src = big_source(ctx)
    mib = ctx.big >> 20
    plain = bench_big_file(ctx)
    inside = bench_big_file(ctx, tls=True)
    ref = socat_tls_file(ctx, src, ctx.work / "socat-tls.out")
    return [Row(f"{mib} MiB file inside TLS vs the plain session",
                f"{inside:.2f} s", f"plain kestd {plain:.2f} s", plain / inside, (">=", 0.6)),
            Row(f"{mib} MiB file inside TLS vs socat's TLS",
                f"{inside:.2f} s", f"socat OPENSSL {ref:.2f} s", ref / inside, (">=", 0.9))]


# ---------------------------------------------------------------------------------------
# Cipher


PASSWORD = "bench-secret"


@figure("crypt")
def figure_crypt(ctx):
    src = big_source(ctx)
    mib = ctx.big >> 20
    archive = ctx.work / "big.zip"
    if not archive.exists():
        # -0: stored, so unzip does nothing but decipher, check the CRC and write.
        subprocess.run(["zip", "-q", "-j", "-0", "-P", PASSWORD, str(archive), str(src)],
                       check=True)
    out = ctx.scratch("unzip-out")
    t0 = time.monotonic()
    subprocess.run(["unzip", "-q", "-o", "-P", PASSWORD, str(archive), "-d", str(out)],
                   check=True)
    ref = time.monotonic() - t0
    shutil.rmtree(out)
    enc = bench_big_file(ctx, crypt=True)
    r = subprocess.run([str(TOOLS / "crypt_bench"), "16" if ctx.quick else "64"],
                       check=True, capture_output=True, text=True)
    dec, bound = (float(x) for x in r.stdout.split())
    per_mib = 16 if ctx.quick else 64
    return [Row(f"{mib} MiB enciphered session vs unzip -P of a stored archive",
                f"{enc:.2f} s", f"unzip -P {ref:.2f} s", ref / enc, (">=", 2.0)),
            Row(f"decrypt_buf vs its dependency chain alone ({per_mib} MiB)",
                f"{dec:.3f} s", f"chain bound {bound:.3f} s", bound / dec, (">=", 0.9))]


# ---------------------------------------------------------------------------------------
# Many small files


def small_source(ctx, n):
    src = ctx.work / f"many-{n}"
    if not src.exists():
        src.mkdir()
        for i in range(n):
            (src / f"f{i:05d}.dat").write_bytes(os.urandom(1024))
    return src


def tar_socat(ctx, src):
    """Reference without durability: tar -c | socat -> socat | tar -x."""
    dst = ctx.scratch("many-ref")
    port = free_port()
    recv = subprocess.Popen(f"socat -u TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr - | "
                            f"tar -x -C {dst}", shell=True)
    t0 = time.monotonic()
    subprocess.run(f"tar -c -C {src} . | "
                   f"socat -u - TCP:127.0.0.1:{port},retry=200,interval=0.01",
                   shell=True, check=True)
    recv.wait(timeout=600)
    t = time.monotonic() - t0
    shutil.rmtree(dst)
    return t


def durable_receiver(ctx, src, mem):
    """Reference with kestd's durability: bench/durable_xfer (temporary names, syncfs once
    per 32 files, then the renames, then a flush of the directory)."""
    dst = ctx.scratch("many-durable", mem=mem)
    port = free_port()
    tool = str(TOOLS / "durable_xfer")
    recv = subprocess.Popen([tool, "recv", str(port), str(dst)], stdout=subprocess.PIPE,
                            text=True)
    assert recv.stdout.readline().strip() == "ready"
    t0 = time.monotonic()
    subprocess.run([tool, "send", str(port), str(src)], check=True)
    if recv.wait(timeout=600) != 0:
        raise RuntimeError("durable_xfer recv failed")
    t = time.monotonic() - t0
    n = len(os.listdir(src))
    assert len(os.listdir(dst)) == n
    shutil.rmtree(dst)
    return t


def kestd_many(ctx, src, n, mem=False, temp_inbound=True):
    sub = ctx.scratch("k-many", mem=mem)
    a, b = kestd_pair(sub)
    if not temp_inbound:
        b.config.write_text("".join(line for line in b.config.read_text().splitlines(True)
                                    if not line.startswith("temp-inbound ")))
    (a.outbound / "139c0001.flo").write_text("".join(f"{src}/f{i:05d}.dat\n" for i in range(n)))
    t = run_session(a, b)
    for i in (0, n // 2, n - 1):
        name = f"f{i:05d}.dat"
        assert sha256(received(b, name)) == sha256(src / name)
    # (without a temp-inbound the index of senders lives in the inbound beside the pairs)
    count = len([f for f in os.listdir(b.inbound) if f != ".kestd-senders"])
    assert count == n, f"{count} of {n} files arrived"
    shutil.rmtree(sub)
    return t


# Notes on the small-file rows: a received small file costs six system calls in the
# receiving session (strace -f of kestd -i taking 1000 x 1 KiB: openat of the data name,
# write, futimens, renameat2, fstat for the index of senders, close; the flushes of the
# data and of the inbound once per group of 32 come on top), where it cost about eleven
# before (a stat of the destination, an fstat and a pwrite of the header, a pwrite marking
# the spare, among them).
# The sending session: openat, fstat, preadv (the data), close of the file, and the
# pread and pwrite that read its flow line back and mark it; the announcement, data and
# end of the small files of one flow file share writes of up to 64 KiB (one sendto and
# one poll for about 60 files, where each file had its own), a run of M_GOTs is taken in
# one input step, and once the flow file is read to its end its confirmations share one
# stream of it per step (where each opened, looked at and closed it). For 10,000 files on
# tmpfs the sending session then takes about 0.22 s of CPU and the receiving one about
# 0.27 s, most of it in its inbound work: the receiving side sets the pace.
@figure("many")
def figure_many(ctx):
    rows = []
    for n in ctx.nmany:
        src = small_source(ctx, n)
        for mem, where, goal in ((True, "tmpfs", 0.7), (False, "disk", 1.0)):
            ref = durable_receiver(ctx, src, mem)
            t = kestd_many(ctx, src, n, mem=mem)
            rows.append(Row(f"{n} x 1 KiB, one session, {where}, vs durable receiver",
                            f"{t:.2f} s", f"durable_xfer {ref:.2f} s", ref / t, (">=", goal)))
            if not mem and n == ctx.nfiles:
                ref = tar_socat(ctx, src)
                rows.append(Row(f"{n} x 1 KiB, one session, disk, vs tar|socat (no flush)",
                                f"{t:.2f} s", f"tar|socat {ref:.2f} s", ref / t, (">=", 0.3)))
    return rows


@figure("linear")
def figure_linear(ctx):
    """Receiving without a temp-inbound (the pairs in the inbound): ten times the files
    must take about ten times as long."""
    n = ctx.nlinear
    t_small = kestd_many(ctx, small_source(ctx, n), n, temp_inbound=False)
    t_large = kestd_many(ctx, small_source(ctx, 10 * n), 10 * n, temp_inbound=False)
    return [Row(f"{10 * n} vs {n} x 1 KiB, no temp-inbound: t / (10 x t small)",
                f"{t_large:.2f} s", f"{n} files {t_small:.2f} s", t_large / (10 * t_small),
                ("<=", 1.3), unit="x")]


# ---------------------------------------------------------------------------------------
# Sessions and callers


@figure("sessions")
def figure_sessions(ctx):
    n = ctx.nsessions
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

    b = System(ctx.scratch("k-sessions"), address="2:5020/1@fidonet", extra="loglevel 4\n")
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
    return [Row(f"{n} sessions in a row, nothing to send", f"{t:.2f} s", f"socat {ref:.2f} s",
                ref / t, (">=", 0.5))]


@figure("ipv6")
def figure_ipv6(ctx):
    """n sessions over IPv6 and n over IPv4 against one answering kestd, whose default
    socket takes both; the families alternate in blocks so that drift hits both alike."""
    from peer import Peer, PeerConfig

    n = ctx.nsessions
    b = System(ctx.scratch("k-ipv6"), address="2:5020/1@fidonet", extra="loglevel 4\n")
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
    return [Row(f"{n} session set-ups over IPv6 (vs IPv4)", f"{t6:.2f} s", f"IPv4 {t4:.2f} s",
                t4 / t6, (">=", 0.9))]


class ChildMemory:
    """Samples the memory of the server manager's children, each with its own children
    (a session's flushing process counts with its session), found by pid through
    /proc/PID/task/PID/children: PSS and RSS from smaps_rollup, the peak of each session
    and the peak of their sum."""

    def __init__(self, manager_pid):
        self.manager = manager_pid
        self.peak = {}          # pid of the manager's child -> (pss, rss) peaks in KiB
        self.peak_total_pss = 0
        self.done = False

    @staticmethod
    def rollup(pid):
        pss = rss = 0
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Rss:"):
                    rss = int(line.split()[1])
        return pss, rss

    @staticmethod
    def kids(pid):
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                return [int(p) for p in f.read().split()]
        except OSError:
            return []

    def children(self):
        return self.kids(self.manager)

    def tree(self, pid):
        """pid and every process below it."""
        found, todo = [], [pid]
        while todo:
            p = todo.pop()
            found.append(p)
            todo += self.kids(p)
        return found

    def run(self):
        while not self.done:
            total = 0
            for child in self.children():
                pss = rss = 0
                try:
                    pss, rss = self.rollup(child)
                except (OSError, ValueError):
                    continue  # gone meanwhile
                for pid in self.tree(child)[1:]:
                    try:
                        p, r = self.rollup(pid)
                    except (OSError, ValueError):
                        continue
                    pss, rss = pss + p, rss + r
                old = self.peak.get(child, (0, 0))
                self.peak[child] = (max(old[0], pss), max(old[1], rss))
                total += pss
            self.peak_total_pss = max(self.peak_total_pss, total)
            time.sleep(0.002)


@figure("callers")
def figure_callers(ctx):
    import threading
    from concurrent.futures import ThreadPoolExecutor
    from peer import Peer, PeerConfig, SendFile

    n = ctx.ncallers
    b = System(ctx.scratch("callers"), address="2:5020/1@fidonet",
               extra="loglevel 4\nmaxservers 1000\nmaxlogins-per-ip 1000\n")
    server = subprocess.Popen([KESTD, "-s", str(b.config)], cwd=b.root,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    mem = ChildMemory(server.pid)
    try:
        wait_log(b, "servmgr started")
        blobs = [os.urandom(100 * 1024) for _ in range(5)]

        def one(i):
            files = [SendFile(f"c{i:03d}-{k}.bin", data=blobs[k], mtime=1700000000)
                     for k in range(5)]
            cfg = PeerConfig(addresses=[f"2:5020/{100 + i}@fidonet"], password="-", files=files)
            return Peer(cfg).call(b.port)

        th = threading.Thread(target=mem.run)
        th.start()
        t0 = time.monotonic()
        try:
            with ThreadPoolExecutor(max_workers=n) as pool:
                results = list(pool.map(one, range(n)))
        finally:
            mem.done = True
            th.join()
        t = time.monotonic() - t0
    finally:
        server.terminate()
        server.wait()
    bad = [r.reason for r in results if r.outcome != "ok"]
    assert not bad, bad
    for i in range(n):
        for k in range(5):
            p = b.inbound_nonsecure / f"c{i:03d}-{k}.bin"
            assert p.read_bytes() == blobs[k], f"{p} differs"
    peaks = list(mem.peak.values()) or [(0, 0)]
    pss = max(p[0] for p in peaks) / 1024
    rss = max(p[1] for p in peaks) / 1024
    seen = f"{len(mem.peak)} children seen"
    return [Row(f"{n} callers at once, 5 x 100 KiB each: all {5 * n} files identical",
                f"{t:.2f} s", seen, t, None, unit="s"),
            Row(f"{n} callers at once: peak PSS of one session (MiB)", f"{pss:.2f} MiB", seen,
                pss, None),
            Row(f"{n} callers at once: peak RSS of one session (MiB)", f"{rss:.2f} MiB", seen,
                rss, None),
            Row(f"{n} callers at once: peak PSS of all sessions together (MiB)",
                f"{mem.peak_total_pss / 1024:.1f} MiB", seen, mem.peak_total_pss / 1024, None)]


# ---------------------------------------------------------------------------------------
# Outbound scan


def scan_tree(ctx, n):
    root = ctx.work / f"scan-{n}"
    out = root / "outbound"
    if not out.exists():
        out.mkdir(parents=True)
        for i in range(n):
            net, node = 5000 + i // 1000, i % 1000
            base = out / f"{net:04x}{node:04x}"
            for ext in (".out", ".flo", ".req"):
                base.with_suffix(ext).write_bytes(b"")
    cfg = root / "kestd.conf"
    cfg.write_text(f"sysname s\nsysop s\nlocation s\nnodeinfo s\n"
                   f"domain fidonet {out} 2\naddress 2:5020/1\ndefnode 127.0.0.1\n")
    return out, cfg


def scan_times(cfg, n):
    """The first scan (it makes every node's record) and a second one of the same tree
    (the records are there), each the best of five runs over the same (cached) tree: one
    scan takes a few hundredths of a second, where the machine's noise is as large."""
    def once():
        r = subprocess.run([str(TOOLS / "scan_bench"), str(cfg)], check=True,
                           capture_output=True, text=True)
        secs, marked, again = r.stdout.split()
        assert int(marked) == n, f"{marked} of {n} nodes marked"
        return float(secs), float(again)
    runs = [once() for _ in range(5)]
    return min(r[0] for r in runs), min(r[1] for r in runs)


@figure("scan")
def figure_scan(ctx):
    n = ctx.nnodes
    out, cfg = scan_tree(ctx, n)

    def find_once():
        t0 = time.monotonic()
        subprocess.run(["find", str(out)], check=True, stdout=subprocess.DEVNULL)
        return time.monotonic() - t0

    ref = min(find_once() for _ in range(5))
    t, _ = scan_times(cfg, n)
    rows = [Row(f"outbound scan, {n} nodes x 3 files", f"{t:.3f} s", f"find {ref:.3f} s",
                t / ref, ("<=", 2.0), unit="x")]
    small, large = (100, 10000) if ctx.quick else (1000, 100000)
    t_small, again_small = scan_times(scan_tree(ctx, small)[1], small)
    t_large, again_large = scan_times(scan_tree(ctx, large)[1], large)
    per_small, per_large = t_small / small * 1e6, t_large / large * 1e6
    rows.append(Row(f"outbound scan, per-node cost {large} vs {small} nodes",
                    f"{per_large:.2f} us", f"{small} nodes {per_small:.2f} us",
                    per_large / per_small, ("<=", 1.3), unit="x"))
    per_small, per_large = again_small / small * 1e6, again_large / large * 1e6
    rows.append(Row(f"outbound scan again (records known), per-node cost {large} vs {small}",
                    f"{per_large:.2f} us", f"{small} nodes {per_small:.2f} us",
                    per_large / per_small, None, unit="x"))
    # The file system's own part of that growth: one readdir pass over the same
    # directories, in one process (no start-up in the figure), per entry.
    fs_small, fs_large = dir_read_per_entry(ctx, small), dir_read_per_entry(ctx, large)
    rows.append(Row(f"outbound scan, the file system alone: readdir per entry, {3 * large} vs {3 * small}",
                    f"{fs_large:.0f} ns", f"{3 * small} entries {fs_small:.0f} ns",
                    fs_large / fs_small, None, unit="x"))
    return rows


def dir_read_per_entry(ctx, n):
    out, _ = scan_tree(ctx, n)
    r = subprocess.run([str(TOOLS / "dir_read"), str(out)], check=True, capture_output=True,
                       text=True)
    secs, entries = r.stdout.split()
    return float(secs) / int(entries) * 1e9


@figure("nodelist")
def figure_nodelist(ctx):
    from nodelist_env import nodelist

    n = 3000 if ctx.quick else 30000
    path = ctx.scratch("nodelist") / "nodelist.100"
    nodelist(path, free_port(), size=n)

    # both timed five times over the same (cached) file, the best run counts
    def wc_once():
        t0 = time.monotonic()
        subprocess.run(["wc", "-l", str(path)], check=True, stdout=subprocess.DEVNULL)
        return time.monotonic() - t0

    def load_once():
        r = subprocess.run([str(TOOLS / "nodelist_bench"), str(path)], check=True,
                           capture_output=True, text=True)
        secs, _found, lookup_ns, before_kb, after_kb, _looked = r.stdout.split()
        return float(secs), float(lookup_ns), int(after_kb) - int(before_kb), int(after_kb)

    ref = min(wc_once() for _ in range(5))
    runs = [load_once() for _ in range(5)]
    t = min(r[0] for r in runs)
    lookup = min(r[1] for r in runs)
    grown = max(r[2] for r in runs) / 1024
    peak = max(r[3] for r in runs) / 1024
    return [Row(f"nodelist of {n} entries, read", f"{t * 1000:.1f} ms",
                f"wc -l {ref * 1000:.1f} ms", t / ref, ("<=", 5.0), unit="x"),
            Row(f"nodelist of {n} entries, one lookup", f"{lookup:.0f} ns", "-", lookup,
                unit="n"),
            Row(f"nodelist of {n} entries, memory of the read", f"+{grown:.1f} MB",
                f"peak RSS {peak:.1f} MB", grown, ("<=", 5.0), unit="M")]

# ---------------------------------------------------------------------------------------
# Rows kept in modules of their own: a burst of callers, the outbound watch, compression

sys.path.insert(0, str(Path(__file__).resolve().parent))
import callers_rows  # noqa: E402
import compress_rows  # noqa: E402
import watch_rows  # noqa: E402

_this = sys.modules[__name__]


@figure("rate")
def figure_rate(ctx):
    import rate_env as rl
    work = ctx.scratch("rate")
    free, _ = rl.transfer(work, "free")
    limited, _ = rl.transfer(work, "limited", options=f"-rate {rl.RATE}")
    expected = rl.SIZE / rl.RATE
    return [Row(f"{rl.SIZE >> 20} MiB at -rate {rl.RATE}: time vs the rate's {expected:.1f} s",
                f"{limited:.2f} s", f"rate {expected:.2f} s", limited / expected, ("<=", 1.2),
                unit="x"),
            Row(f"{rl.SIZE >> 20} MiB without a limit vs at -rate {rl.RATE}", f"{free:.2f} s",
                f"limited {limited:.2f} s", limited / free, (">=", 10.0), unit="x")]

figure("burst")(lambda ctx: callers_rows.burst_rows(ctx, KESTD, Row))
figure("compress-text")(lambda ctx: compress_rows.figure_compress_text(ctx, _this))
figure("compress-random")(lambda ctx: compress_rows.figure_compress_random(ctx, _this))
figure("watch-latency")(lambda ctx: watch_rows.figure_export_latency(ctx, _this))
figure("watch-idle")(lambda ctx: watch_rows.figure_idle_cpu(ctx, _this))
figure("poll-end")(lambda ctx: watch_rows.figure_poll_end(ctx, _this))

if __name__ == "__main__":
    main()
