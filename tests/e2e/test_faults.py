"""Faults: a side killed in the middle of a big transfer, an inbound without room, two
callers with one address, a peer that falls silent inside a frame, a power cut right
after the last confirmation.

Whatever breaks, a later session finishes the work: every file arrives once and
identical, flow files and sources end as their lines say, and a busy file left by a
killed process is stale: the next scan or session that meets it removes it.
"""

import fcntl
import os
import re
import signal
import struct
import subprocess
import threading
import time

import pytest

from fault_env import (A_ADDR, A_BASE, B_ADDR, PASSWORD, GatedRelay, big_file, busy_files,
                       child_exits, kill9, logged_in, pair_bytes, sanitizer_reports,
                       session_children, two_daemons)
from harness import SLOW, Kestd, wait_for, wait_port
from kestp_fixtures import InetdSession
from peer import M_FILE, Peer, SendFile, encode_data
from transfer_env import (MTIME, PEER, PEER_BASE, SENDERS_INDEX, flow_path, inetd_session, make_system,
                          payload, peer_config, poll_session, sha, snapshot)

BIG = 64 << 20
# No kill-old-bsy: a lock left by a killed child goes because its process is gone, and
# a live session's lock is never taken for an old one, however long the session lasts.
QUIET = "loglevel 5\noblksize 32767\n"


def child_holding(system, kind, wanted, start=0):
    """The session child of that kind, started after log offset start, that has a file open
    for which wanted(path) is true: the one moving the file (a call turned away meanwhile
    holds none)."""
    def holder():
        for pid in reversed(session_children(system, kind, start)):
            try:
                fds = os.listdir(f"/proc/{pid}/fd")
            except OSError:
                continue
            for fd in fds:
                try:
                    if wanted(os.readlink(f"/proc/{pid}/fd/{fd}")):
                        return pid
                except OSError:
                    pass
        return None
    return wait_for(holder, timeout=30, interval=0.002,
                    what=f"the {kind} child moving the file in {system.root}")


def wait_bytes(system, n):
    wait_for(lambda: pair_bytes(system) >= n, timeout=60, interval=0.002,
             what=f"{n} bytes in the pairs of {system.root}")


# ---- SIGKILL in the middle of 64 MiB ------------------------------------------------------

@pytest.mark.parametrize("nd", [False, True], ids=["plain", "nd"])
def test_kestd_to_kestd_survives_either_side_killed(tmp_path, nd):
    # B calls A through a relay that holds B's bytes once A has stored the share at which
    # the next kill comes, so that the kill lands inside the transfer however late it is
    limit = [0]
    relay = GatedRelay(lambda: pair_bytes(a) < limit[0])
    a, b = two_daemons(tmp_path, a_extra=QUIET, b_extra=QUIET, b_node="-nd" if nd else "",
                       a_port=relay.port)
    relay.target_port = a.port
    src = tmp_path / "src"
    src.mkdir()
    digest = big_file(src / "big.bin", BIG, seed=1)
    (src / "trunc.txt").write_bytes(b"truncated after sending")
    (src / "keep.txt").write_bytes(b"kept after sending")
    flo = b.outbound / f"{A_BASE}.flo"
    flo.write_text(f"^{src}/big.bin\n#{src}/trunc.txt\n{src}/keep.txt\n")

    # A answers and, in its client manager, scans its outbound (that is what removes a
    # stale busy file there); B only calls.
    a_proc = Kestd([a.config])
    wait_port(a.port)
    b_proc = Kestd(["-c", b.config])
    killed = []
    since = {"a": 0, "b": 0}  # log offsets: children started since the last kill
    try:
        # receiving child of A at 15 %, calling child of B at 45 %, A again at 75 %
        for side, share in (("a", 0.15), ("b", 0.45), ("a", 0.75)):
            limit[0] = int(BIG * share)
            # the child moving the file, found first, so that nothing stands between the
            # share reached and the kill (the other end of the last killed session may
            # still hold the file while it ends)
            if side == "a":
                pairs = str(a.temp_inbound) + "/"
                victim = child_holding(a, "server",
                                       lambda p: p.startswith(pairs) and p.endswith(".dt"),
                                       start=since["a"])
            else:
                victim = child_holding(b, "client", lambda p: p == str(src / "big.bin"),
                                       start=since["b"])
            mark = len((a if side == "a" else b).log_text())
            wait_bytes(a, int(BIG * share))
            since = {"a": a.log.stat().st_size, "b": b.log.stat().st_size}
            kill9(victim)
            killed.append(victim)
            held = pair_bytes(a)
            assert 0 < held < BIG
            # The killed child's locks outlive it until a scan or session meets them and
            # finds their process gone; the line naming the victim shows both. (A look at
            # the outbound right after the kill could come after that scan.)
            if side == "a":
                # A's lock on B
                a.wait_log(r"found stale \.bsy file for %s \(process %d is gone\)"
                           % (re.escape(B_ADDR), victim), start=mark, timeout=60)
            else:
                # B's call marks, found by B itself
                for ext in ("bsy", "csy"):
                    b.wait_log(r"found stale \.%s file for %s \(process %d is gone\)"
                               % (ext, re.escape(A_ADDR), victim), start=mark, timeout=60)
            assert digest not in snapshot(a.inbound).values()
        limit[0] = 2 * BIG
        b.wait_log(r"done \(to %s, OK, S/R: 3/0" % re.escape(A_ADDR), timeout=120)
        a.wait_log(r"done \(from %s, OK, S/R: 0/3" % re.escape(B_ADDR), timeout=30)
    finally:
        b_proc.stop()
        a_proc.stop()
        relay.close()

    # once, identical, nothing half-done anywhere
    assert snapshot(a.inbound) == {"big.bin": digest,
                                   "trunc.txt": sha(b"truncated after sending"),
                                   "keep.txt": sha(b"kept after sending")}
    assert snapshot(a.temp_inbound) == {}
    assert not flo.exists()
    assert not (src / "big.bin").exists()
    assert (src / "trunc.txt").read_bytes() == b""
    assert (src / "keep.txt").read_bytes() == b"kept after sending"
    assert busy_files(a) == [] and busy_files(b) == []
    assert [p.name for p in b.outbound.iterdir()] == []
    assert "sending big.bin from " in b.log_text()  # resumed, not sent again from 0
    if nd:
        assert "session in ND mode" in a.log_text()
    # only the killed children died of a signal; every other one ended with status 0
    exits = {**child_exits(a), **child_exits(b)}
    assert {pid: st for pid, st in exits.items() if st != 0} == {p: 9 for p in killed}
    for proc in (a_proc, b_proc):
        assert sanitizer_reports(proc.stderr) == []


def test_kestd_killed_against_the_peer_resumes_both_ways(tmp_path):
    system = make_system(tmp_path / "k", extra=QUIET)
    data_in = payload(BIG, 2)
    incoming = SendFile("in.bin", data=data_in, mtime=MTIME)
    out = tmp_path / "out.bin"
    digest_out = big_file(out, BIG, seed=3)
    out_mtime = int(out.stat().st_mtime)
    daemon = Kestd([system.config])
    wait_port(system.port)
    killed = []

    def call(port=system.port, **kw):
        return Peer(peer_config(tmp_path, **kw)).call(port)

    def kill_session():
        killed.append(session_children(system, "server")[-1])
        kill9(killed[-1])

    def stale_lock_cleared(mark):
        # the killed child's lock stays behind; the next scan or session that meets it
        # finds its process gone and removes it, so the next caller is not turned away
        # (the line naming the victim shows both; the scan may come before any look)
        system.wait_log(r"found stale \.bsy file for %s \(process %d is gone\)"
                        % (re.escape(PEER), killed[-1]), start=mark, timeout=60)

    # the peer's bytes are held once kestd has stored 40 %: the kill lands before the end
    relay = GatedRelay(lambda: pair_bytes(system) < BIG * 0.4, system.port)
    try:
        # kestd receiving: killed at 40 % by a watcher, then resumed from what it holds
        def watcher():
            wait_bytes(system, int(BIG * 0.4))
            kill_session()
        t = threading.Thread(target=watcher, daemon=True)
        t.start()
        mark = len(system.log_text())
        res = call(relay.port, files=[incoming])
        t.join(30)
        assert not res.ok and killed
        held = pair_bytes(system)
        assert BIG * 0.4 <= held < BIG
        stale_lock_cleared(mark)
        res = call(files=[incoming])
        assert res.ok, res
        assert res.commands("GET") == [f"in.bin {BIG} {MTIME} {held}"]
        assert snapshot(system.inbound) == {"in.bin": sha(data_in)}
        assert snapshot(system.temp_inbound) == {}

        # kestd sending: killed at half the file, then once the peer has it all but
        # before the peer's M_GOT could reach it
        flo = flow_path(system)
        flo.write_text(f"^{out}\n")

        def kill_at(share):
            done = []

            def hook(session, event, info):
                if (event == "recv:DATA" and not done
                        and session.result.data_bytes_received >= BIG * share):
                    done.append(share)
                    kill_session()
            return hook

        mark = len(system.log_text())
        res = call(hook=kill_at(0.5))
        assert not res.ok and res.received == []
        assert out.exists() and flo.read_text() == f"^{out}\n"
        stale_lock_cleared(mark)

        def kill_when_received(session, event, info):
            if event == "file_received":
                kill_session()
        mark = len(system.log_text())
        res = call(hook=kill_when_received)
        assert [r.name for r in res.received] == ["out.bin"]
        asked = res.sent_commands("GET")
        assert len(asked) == 1 and asked[0].startswith(f"out.bin {BIG} {out_mtime} ")
        assert int(asked[0].split()[3]) >= BIG * 0.5
        assert res.received[0].sha256 == digest_out
        # not confirmed to kestd: the file and its line are still there
        assert out.exists() and flo.read_text() == f"^{out}\n"
        stale_lock_cleared(mark)

        # offered again, the peer answers that it has it: nothing goes twice
        mark = len(system.log_text())
        res = call()
        assert res.ok, res
        assert res.received == [] and res.duplicates == [] and res.violations == []
        assert res.commands("FILE")[0] == f"out.bin {BIG} {out_mtime} 0"
        system.wait_log(r"remote already has out\.bin", start=mark)
        system.wait_log(r"done \(from %s, OK" % re.escape(PEER), start=mark)
    finally:
        relay.close()
        daemon.stop()
    assert not out.exists() and not flo.exists()
    assert busy_files(system) == []
    assert [p.name for p in system.outbound.iterdir()] == []
    assert len(killed) == 3
    exits = child_exits(system)
    assert {pid: st for pid, st in exits.items() if st != 0} == {p: 9 for p in killed}
    assert sanitizer_reports(daemon.stderr) == []


# ---- no room in the inbound ---------------------------------------------------------------

def test_no_room_skips_without_loss_and_delivers_when_room_is_allowed(tmp_path):
    a, b = two_daemons(tmp_path, a_extra="minfree 2147483647\n",
                       b_extra=f"hold-skipped {int(2 * SLOW)}\n")
    src = tmp_path / "src"
    src.mkdir()
    files = {"one.zip": payload(300000, 4), "two.txt": b"second file"}
    for name, data in files.items():
        (src / name).write_bytes(data)
    flo = b.outbound / f"{A_BASE}.flo"
    flo.write_text("".join(f"^{src}/{n}\n" for n in files))
    pkt = b.outbound / f"{A_BASE}.out"
    pkt.write_bytes(payload(5000, 5))
    pkt_digest = sha(pkt.read_bytes())

    server = Kestd(["-s", a.config])
    wait_port(a.port)
    client = Kestd(["-c", b.config])
    try:
        b.wait_log(r"holding skipped mail for \d+ sec", timeout=30)
        log = a.log_text()
        assert "no enough free space in %s" % a.inbound in log
        assert len(re.findall(r"skipping \S+ \(non-destructive\)", log)) >= 3
        assert "S/R: 0/0" in b.log_text()
        # nothing lost on the sending side, nothing taken on the receiving side
        assert flo.read_text() == "".join(f"^{src}/{n}\n" for n in files)
        assert {p.name: p.read_bytes() for p in src.iterdir()} == files
        assert sha(pkt.read_bytes()) == pkt_digest
        assert snapshot(a.inbound) == {}

        # room allowed again: the server restarts with the new configuration and the
        # next call, once the hold is over, delivers everything
        mark = len(b.log_text())
        a.write_config(f"node {B_ADDR} - {PASSWORD}\n")
        server.signal(signal.SIGHUP)
        b.wait_log(r"done \(to %s, OK, S/R: 3/0" % re.escape(A_ADDR), start=mark, timeout=60)
    finally:
        client.stop()
        server.stop()
    got = snapshot(a.inbound)
    assert sorted(v for k, v in got.items() if k.endswith(".pkt")) == [pkt_digest]
    assert {k: v for k, v in got.items() if not k.endswith(".pkt")} == {
        n: sha(d) for n, d in files.items()}
    assert len(got) == 3
    assert not flo.exists() and not pkt.exists() and list(src.iterdir()) == []
    # a packet goes under a fresh name in every session, so the empty pair opened for it
    # in the session without room is never taken up again; it holds no data
    assert all(p.stat().st_size == 0 for p in a.temp_inbound.glob("*.dt"))
    assert all(".pkt " in p.read_text() for p in a.temp_inbound.glob("*.hr"))
    assert busy_files(a) == [] and busy_files(b) == []
    for proc in (server, client):
        assert sanitizer_reports(proc.stderr) == []


# ---- two callers with one address ---------------------------------------------------------

def test_two_callers_with_one_address_one_is_served_the_other_busy(tmp_path):
    system = make_system(tmp_path / "k")
    results = [None, None]
    files = [SendFile(f"caller{i}.txt", data=f"from caller {i}".encode(), mtime=MTIME)
             for i in range(2)]
    go = threading.Barrier(2)
    turned_away = "addr: %s (n/a or busy)" % PEER

    def hold_lock(session, event, info):
        # the one that gets in keeps its lock until the other one has been turned away
        if event == "login":
            wait_for(lambda: turned_away in system.log_text() or session.sleep(0.01),
                     timeout=15, what="the other caller turned away")

    def caller(i):
        go.wait()
        results[i] = Peer(peer_config(tmp_path, files=[files[i]], inbound=str(
            tmp_path / f"peer{i}"), hook=hold_lock)).call(system.port)

    server = Kestd(["-s", system.config])
    wait_port(system.port)
    try:
        threads = [threading.Thread(target=caller, args=(i,), daemon=True) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60 * SLOW)
        system.wait_log(r"done \(from %s, OK" % re.escape(PEER))
    finally:
        server.stop()
    served = [i for i in range(2) if results[i].ok]
    busy = [i for i in range(2) if results[i].remote_busy]
    assert len(served) == 1 and len(busy) == 1, results
    assert results[busy[0]].remote_busy == "No AKAs in common domains or all AKAs are busy"
    assert results[busy[0]].login is None
    assert snapshot(system.inbound) == {files[served[0]].name: files[served[0]].sha256()}
    assert turned_away in system.log_text()
    assert busy_files(system) == []
    assert set(child_exits(system).values()) == {0}
    assert sanitizer_reports(server.stderr) == []


# ---- a peer falling silent inside a frame -------------------------------------------------

SILENT = 2  # seconds of `timeout'


@pytest.mark.parametrize("cut", ["header", "command", "data"])
def test_peer_silent_inside_a_frame_ends_by_the_idle_timeout(tmp_path, cut):
    system = make_system(tmp_path / "k", extra=f"timeout {SILENT}\n")
    first = payload(4096, 6)

    def body(raw):
        logged_in(raw, PEER, PASSWORD)
        if cut == "header":
            raw.send(b"\x80")                           # half a header
        elif cut == "command":
            raw.send(b"\x80\x20\x03part")               # 31 bytes promised, 5 sent
        else:
            raw.send_command(M_FILE, f"part.zip 100000 {MTIME} 0".encode())
            raw.send_data(first)
            raw.send(encode_data(payload(4096, 7))[:1500])
        start = time.monotonic()
        frames = raw.read_to_end(timeout=(SILENT + 20) * SLOW)
        return frames, time.monotonic() - start

    (frames, waited), status = InetdSession(system).run_raw(body)
    assert status == 0
    assert SILENT - 0.5 <= waited < (SILENT + 10) * SLOW
    log = system.log_text()
    assert "timeout!" in log
    assert "done (from %s, failed" % PEER in log
    assert busy_files(system) == []
    pairs = {p.suffix: p for p in system.temp_inbound.iterdir()}
    if cut == "data":
        # the whole frame before the cut is kept for resuming, the cut one is not
        assert pairs[".dt"].read_bytes() == first
    else:
        assert pairs == {}
    assert snapshot(system.inbound) == {}


def test_calling_side_times_out_on_a_frame_cut_short(tmp_path):
    system = make_system(tmp_path / "k", hosts="127.0.0.1:@PEERPORT@",
                         extra=f"timeout {SILENT}\ntry 5\n")
    pkt = system.outbound / f"{PEER_BASE}.out"
    pkt.write_bytes(payload(3000, 8))

    def stall(session, event, info):
        if event == "recv:FILE":
            session.send_raw(b"\x00\x80" + b"x" * 10)   # 128 data bytes promised, 10 sent
            session.sleep(SILENT + 3)

    res = poll_session(system, peer_config(tmp_path, hook=stall))
    assert not res.ok
    log = system.log_text()
    assert "timeout!" in log
    assert re.search(r"done \(to %s, failed" % re.escape(PEER), log)
    assert "restoring poll with `o' flavour" in log
    # (the restored poll may have made the poller try once more before it was stopped)
    tried = (system.outbound / f"{PEER_BASE}.try").read_bytes()
    assert tried[2] >= 1 and tried[5:] == b"Timeout!"
    assert pkt.read_bytes() == payload(3000, 8)
    assert busy_files(system) == []


# ---- half-made pairs left by a kill ---------------------------------------------------

def test_half_made_pairs_left_by_a_kill_are_removed_once(tmp_path):
    system = make_system(tmp_path / "k", extra="loglevel 5\n")
    data = payload(8 << 20, 4)
    incoming = SendFile("in.bin", data=data, mtime=MTIME)
    daemon = Kestd([system.config])
    wait_port(system.port)
    killed = []
    # held once 1 MiB is stored, so that the kill comes before the end
    relay = GatedRelay(lambda: pair_bytes(system) < 1 << 20, system.port)

    def watcher():
        wait_bytes(system, 1 << 20)
        killed.append(session_children(system, "server")[-1])
        kill9(killed[-1])
    try:
        t = threading.Thread(target=watcher, daemon=True)
        t.start()
        res = Peer(peer_config(tmp_path, files=[incoming])).call(relay.port)
        t.join(30)
        assert killed and not res.ok
        # a kill at the wrong moment of a claim leaves an empty header, with or without its
        # empty data file, or a data file whose header never took its name
        tmp = system.temp_inbound
        old = time.time() - 120
        for name in ("0badc0de.hr", "0badc0de.dt", "0000abcd.hr", "feedf00d.dt"):
            (tmp / name).write_bytes(b"")
            os.utime(tmp / name, (old, old))
        mark = len(system.log_text())
        res = Peer(peer_config(tmp_path, files=[incoming])).call(system.port)
        assert res.ok, res
        # the next file's search has nothing left to remove
        more = SendFile("more.bin", data=b"more", mtime=MTIME)
        res = Peer(peer_config(tmp_path, files=[more])).call(system.port)
        assert res.ok, res
        log = system.log_text()[mark:]
        # the empty headers go by their age; a data file is aged by its change time, which
        # no test can set back, so these two wait for their minute (the unit tests move
        # the clock) and no data of a live session is ever taken for a leftover
        assert sorted(p.name for p in tmp.iterdir()) == sorted(
            ["0badc0de.dt", "feedf00d.dt", SENDERS_INDEX])
        assert log.count("removed an empty header left by a process that is gone") == 2
        assert log.count("removed a data file left without its header") == 0
        assert "no header line" not in log
        assert snapshot(system.inbound) == {"in.bin": sha(data), "more.bin": sha(b"more")}
    finally:
        relay.close()
        daemon.stop()


# ---- a power cut right after the last confirmation ------------------------------------------

EXT4_IOC_SHUTDOWN = 0x8004587D      # _IOR('X', 125, __u32)
EXT4_GOING_FLAGS_NOLOGFLUSH = 2     # the journal is not written: what a power cut leaves


@pytest.fixture
def ext4_mount(tmp_path):
    """An ext4 file system on a loop device, mounted at tmp_path/mnt (skipped where the
    machine does not allow a loop mount)."""
    if os.geteuid() != 0:
        pytest.skip("a loop mount needs root")
    image, mnt = tmp_path / "fs.img", tmp_path / "mnt"
    mnt.mkdir()
    with open(image, "wb") as f:
        f.truncate(64 << 20)
    try:
        subprocess.run(["mkfs.ext4", "-q", "-F", str(image)], check=True,
                       capture_output=True, timeout=60)
    except (OSError, subprocess.SubprocessError) as e:
        pytest.skip(f"no mkfs.ext4: {e}")

    def mount():
        r = subprocess.run(["mount", "-o", "loop", str(image), str(mnt)],
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            pytest.skip(f"no loop mount here: {r.stderr.strip()}")

    def umount():
        subprocess.run(["umount", str(mnt)], capture_output=True, timeout=60)

    mount()
    try:
        yield mnt, mount, umount
    finally:
        umount()


def power_cut_session(tmp_path, mnt, files, **peer):
    """A session on the ext4 of mnt (inbound in/, pairs in tmp/) in which the peer sends
    files, and the power goes the moment the last M_GOT is here, before kestd does anything
    else; (the system, the names confirmed)."""
    for d in ("in", "tmp"):
        (mnt / d).mkdir(exist_ok=True)
    system = make_system(tmp_path / "k", extra=(
        f"{QUIET}inbound {mnt}/in\ninbound-nonsecure {mnt}/in\ntemp-inbound {mnt}/tmp\n"))
    confirmed = []

    def cut_power(session, event, info):
        if event == "recv:GOT":
            confirmed.append(info["frame"].payload.split(b" ")[0].decode())
            if len(confirmed) == len(files):
                fd = os.open(mnt, os.O_RDONLY)
                try:
                    fcntl.ioctl(fd, EXT4_IOC_SHUTDOWN,
                                struct.pack("I", EXT4_GOING_FLAGS_NOLOGFLUSH))
                finally:
                    os.close(fd)

    res, _ = inetd_session(system, peer_config(tmp_path, files=files, hook=cut_power, **peer))
    assert sorted(confirmed) == sorted(f.name for f in files), res
    return system


def test_power_cut_after_the_last_confirmation_keeps_every_confirmed_file(tmp_path,
                                                                          ext4_mount):
    mnt, mount, umount = ext4_mount
    files = [SendFile(f"f{i:02}.pkt", data=payload(1024 + i, i), mtime=MTIME)
             for i in range(40)]
    power_cut_session(tmp_path, mnt, files)
    umount()
    mount()
    # every confirmed file is in the inbound under its name; no data is left in a pair
    assert snapshot(mnt / "in") == {f.name: sha(f.data) for f in files}
    assert [p.name for p in (mnt / "tmp").iterdir() if p.suffix == ".dt"] == []


def test_power_cut_after_a_confirmation_in_nd_leaves_the_file_to_finish(tmp_path, ext4_mount):
    # In ND the last file is confirmed while it is still in its pair: the sender drops its
    # copy then, so the pair must be whole on the disk, header and all, for the next
    # session to finish it.
    mnt, mount, umount = ext4_mount
    files = [SendFile(f"n{i}.bin", data=payload(3000 + i, i), mtime=MTIME) for i in range(3)]
    system = power_cut_session(tmp_path, mnt, files, nd=True)
    umount()
    mount()
    assert snapshot(mnt / "in") == {f.name: sha(f.data) for f in files[:-1]}
    last = files[-1]
    pairs = {p.name: p.read_bytes() for p in (mnt / "tmp").iterdir() if p.suffix in (".dt", ".hr")}
    headers = [name for name, text in pairs.items()
               if name.endswith(".hr") and text.startswith(f"{last.name} {len(last.data)} ".encode())]
    assert len(headers) == 1, pairs
    assert pairs[headers[0][:-3] + ".dt"] == last.data
    # the next session: the sender offers the file it was told is here, and it is finished
    res, status = inetd_session(system, peer_config(tmp_path, files=[last], nd=True))
    assert status == 0 and res.ok, res
    assert snapshot(mnt / "in") == {f.name: sha(f.data) for f in files}
    assert [p for p in (mnt / "tmp").iterdir() if p.suffix in (".dt", ".hr")] == []
