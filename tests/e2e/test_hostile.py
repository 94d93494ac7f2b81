"""Hostile remotes against the server: frames at the length limit, commands with no code
or an unknown one, M_FILE with sizes and offsets that make no sense, names that try to
leave the inbound, M_GET beyond the end of a file, file commands and data from a remote
that named a protected address but never gave its password, and more callers than
maxservers.

After every case the server manager is still running and ends normally, every session
child it reaped exited with status 0, stderr holds no sanitizer report, and nothing
outside the inbound directories changed (HostileServer.finish checks all of it).
"""

import os
import re
import subprocess
import time

import pytest

from fault_env import HostileServer, busy_files, logged_in
from harness import SANITIZED, SLOW
from peer import (M_ADR, M_EOB, M_FILE, M_GET, M_GOT, M_NUL, M_SKIP, Peer, SendFile,
                  encode_command, encode_data)
from transfer_env import (MTIME, PEER, PASSWORD, flow_path, make_system, payload, peer_config,
                          sha, snapshot)

LONG_MAX = 2**63 - 1

@pytest.fixture
def server(tmp_path):
    # minfree 1 puts every announced size through the free-space sum
    system = make_system(tmp_path / "k", extra="minfree 1\n")
    s = HostileServer(system, tmp_path)
    yield s
    if s.proc.running():
        s.proc.stop()


def to_the_end(raw, eobs=True):
    """Frames until kestd closes, answering each of its M_EOB with ours."""
    got = []
    while (f := raw.read_frame(timeout=20 * SLOW)) is not None:
        got.append(f)
        if eobs and f.name == "EOB":
            raw.send_command(M_EOB)
    return got


def present(path):
    try:
        return os.path.lexists(path)
    except OSError:
        return False


def await_command(raw, name):
    """Read up to kestd's next command of this name, answering its M_EOB on the way."""
    def seen(f):
        if f.name == "EOB":
            raw.send_command(M_EOB)
        return f.name == name
    return raw.read_until(seen)[-1]


def texts(frames, name):
    return [f.text for f in frames if f.name == name]


def session(server, steps, login=True):
    """Log in (secure, plain password), run steps(raw), then read to the end."""
    with server.connect() as raw:
        frames = logged_in(raw, PEER, PASSWORD) if login else []
        if login:
            assert texts(frames, "OK") == ["secure"], frames
        steps(raw)
        to_the_end(raw)
        return raw.frames()


# ---- M_FILE announcements -----------------------------------------------------------------

@pytest.mark.parametrize("args, data, answers, log", [
    # a size below zero: the bytes can never add up to it, so it is never completed
    (f"neg.bin -100 {MTIME} 0", b"x" * 10, [], r"rcvd 110 extra bytes!"),
    # sizes no inbound has room for (one overflows the number as well)
    pytest.param(f"huge.bin {LONG_MAX} {MTIME} 0", b"",
                 [("SKIP", f"huge.bin {LONG_MAX} {MTIME}")], r"no enough free space in "),
    pytest.param(f"over.bin 99999999999999999999 {MTIME} 0", b"",
                 [("SKIP", f"over.bin {LONG_MAX} {MTIME}")], r"no enough free space in "),
    # offsets we do not hold are answered with the bytes we do hold, and the file
    # still arrives when it is then offered from there
    (f"off.bin 3 {MTIME} -5", b"abc", [("GET", f"off.bin 3 {MTIME} 0"),
                                        ("GOT", f"off.bin 3 {MTIME}")], r"have 0 byte"),
    (f"off.bin 3 {MTIME} {LONG_MAX}", b"abc", [("GET", f"off.bin 3 {MTIME} 0"),
                                                ("GOT", f"off.bin 3 {MTIME}")], r"have 0 byte"),
    (f"off.bin 3 {MTIME} 4", b"abc", [("GET", f"off.bin 3 {MTIME} 0"),
                                       ("GOT", f"off.bin 3 {MTIME}")], r"have 0 byte"),
    # times at the ends of the range are only stamped as far as the file system allows
    (f"future.bin 3 {LONG_MAX} 0", b"abc", [("GOT", f"future.bin 3 {LONG_MAX}")],
     r"rcvd: future"),
    ("past.bin 3 -1 0", b"abc", [("GOT", "past.bin 3 -1")], r"rcvd: past"),
], ids=["negative-size", "huge-size", "overflowing-size", "negative-offset", "huge-offset",
        "offset-beyond", "huge-time", "negative-time"])
def test_file_announcements_out_of_range(server, args, data, answers, log):
    name, size, mtime, offset = args.split()

    def steps(raw):
        raw.send_command(M_FILE, args.encode())
        if any(a[0] == "GET" for a in answers):
            await_command(raw, "GET")
            raw.send_command(M_FILE, f"{name} {size} {mtime} 0".encode())
        if data:
            raw.send_data(data)
        raw.send_data(b"")

    frames = session(server, steps)
    got = [(f.name, f.text) for f in frames if f.name in ("GOT", "SKIP", "GET", "ERR")]
    assert got == answers
    log_text = server.system.log_text()
    assert re.search(log, log_text)
    assert re.search(r"done \(from %s, OK" % re.escape(PEER), log_text)
    server.finish()
    landed = snapshot(server.system.inbound)
    assert landed == ({name: sha(data)} if answers and answers[-1][0] == "GOT" else {})


def test_file_announcement_with_too_few_words_ends_the_session(server):
    frames = session(server, lambda raw: raw.send_command(M_FILE, b"few.bin 100"))
    assert texts(frames, "ERR") == ["M_FILE: cannot parse args"]
    assert "done (from %s, failed" % PEER in server.system.log_text()
    server.finish()


@pytest.mark.parametrize("wire, landed", [
    (b"..", "__"),
    (b".", "_"),
    (b"../../../escape.txt", ".._.._.._escape.txt"),
    (b"/tmp/abs.txt", "_tmp_abs.txt"),
    (b"sub/../../x", "sub_.._.._x"),
    (b"a\x01b\x7f.txt", "a_b_.txt"),
    (b"\x1b[31mred", "_[31mred"),
    (b"nul\\x00byte", "nul_byte"),
    (b"c:\\windows", "c__windows"),
    (b"tail\\", "tail_"),
    (b"bad\\xZZescape", "bad_xZZescape"),
    (b"\xff\xfe.bin", "\udcff\udcfe.bin"),
    (b"n" * 32000, "n" * 254),
], ids=["dotdot", "dot", "up-three", "absolute", "down-and-up", "control", "escape-seq",
        "quoted-nul", "drive", "trailing-backslash", "bad-quote", "high-bytes", "overlong"])
def test_raw_hostile_names_stay_in_the_inbound(server, wire, landed):
    data = payload(1000, 1)
    # where a name taken as a path would have gone (perhaps outside the tree watched)
    naive = os.fsdecode(os.path.normpath(os.path.join(os.fsencode(server.system.inbound),
                                                      wire)))
    inside = naive.startswith(str(server.system.inbound) + "/")
    existed = present(naive)

    def steps(raw):
        raw.send_command(M_FILE, wire + f" 1000 {MTIME} 0".encode())
        raw.send_data(data)
        raw.send_data(b"")

    frames = session(server, steps)
    gots = texts(frames, "GOT")
    assert len(gots) == 1 and gots[0].endswith(f" 1000 {MTIME}")
    server.finish()
    got = snapshot(server.system.inbound)
    assert got == {landed: sha(data)}, got
    assert inside or present(naive) == existed


# ---- file commands before the login is complete -------------------------------------------

PLANTED = b"EVIL!"


@pytest.mark.parametrize("frames, what", [
    ([encode_command(M_FILE, f"x.bin {len(PLANTED)} {MTIME} 0".encode()),
      encode_data(PLANTED), encode_data(b"")], "M_FILE"),
    ([encode_command(M_GET, f"x.bin {len(PLANTED)} {MTIME} 0".encode())], "M_GET"),
    ([encode_command(M_GOT, f"x.bin {len(PLANTED)} {MTIME}".encode())], "M_GOT"),
    ([encode_command(M_SKIP, f"x.bin {len(PLANTED)} {MTIME}".encode())], "M_SKIP"),
    ([encode_data(PLANTED), encode_data(b"")], "data"),
], ids=["file", "get", "got", "skip", "data"])
def test_file_commands_and_data_without_the_password_end_the_session(server, tmp_path, frames,
                                                                    what):
    # the banner of a caller presenting the protected node's address, and no M_PWD; all
    # in one piece, since kestd hangs up at the first frame it refuses
    stream = encode_command(M_NUL, b"SYS intruder") + encode_command(M_ADR, PEER.encode())
    stream += b"".join(frames) + encode_command(M_EOB)
    with server.connect() as raw:
        raw.send(stream)
        got = to_the_end(raw, eobs=False)
    assert texts(got, "ERR") == [f"{what} before the login is complete"], got
    assert [f.name for f in got if f.name in ("OK", "GOT", "GET", "SKIP", "EOB")] == []
    log = server.system.log_text().splitlines()
    text = f"remote sent {what} before the login was complete: session refused"
    assert [line for line in log if line.endswith(text) and line.startswith("?")], log
    assert any("done (from %s, failed" % PEER in line for line in log)
    for d in (server.system.inbound, server.system.inbound_nonsecure,
              server.system.temp_inbound):
        assert os.listdir(d) == [], d
    # the real node then sends a file of that name, size and time: it arrives as sent
    data = payload(len(PLANTED), 5)
    res = Peer(peer_config(tmp_path, files=[SendFile("x.bin", data=data, mtime=MTIME)])
               ).call(server.system.port)
    assert res.ok, res
    assert snapshot(server.system.inbound) == {"x.bin": sha(data)}
    server.finish()


# ---- frames at and beyond their limits -----------------------------------------------------

def test_longest_command_frames_are_taken_and_cut(server):
    huge_sys = b"SYS " + b"s" * (32767 - 1 - 4)

    def body(raw):
        raw.send_command(M_NUL, huge_sys)                      # a body of 32767 bytes
        # one M_ADR of 1000 more addresses, each locked for the session
        others = " ".join(f"2:5020/{i}@fidonet" for i in range(1000, 2000))
        frames = logged_in(raw, f"{PEER} {others}", PASSWORD)
        assert texts(frames, "OK") == ["secure"]
        assert len(busy_files(server.system)) == 1001
        raw.send_command(M_NUL, b"ZYZ " + b"z" * 32762)
        return frames + to_the_end(raw)

    with server.connect() as raw:
        body(raw)
    log = server.system.log_text()
    assert re.search(r"done \(from %s, OK" % re.escape(PEER), log)
    assert ("SYS " + "s" * 1000) in log
    assert busy_files(server.system) == []
    server.finish()


def test_overlong_address_is_a_bad_address(server):
    def steps(raw):
        raw.send_command(M_ADR, b"2:5020/2@" + b"d" * 32700)
    frames = session(server, steps, login=False)
    assert texts(frames, "ERR") == ["Bad address"]
    server.finish()


def test_commands_without_code_or_unknown_between_data_frames(server):
    data = payload(20000, 2)

    def steps(raw):
        raw.send_command(M_FILE, f"mixed.bin 20000 {MTIME} 0".encode())
        for i in range(0, 20000, 5000):
            raw.send_data(data[i:i + 5000])
            raw.send(b"\x80\x00")                   # no code at all
            raw.send(b"\x80\x01" + bytes([11 + i // 5000 * 80]))  # 11, 91, 171, 251
        raw.send_data(b"")

    frames = session(server, steps)
    assert texts(frames, "GOT") == [f"mixed.bin 20000 {MTIME}"]
    log = server.system.log_text()
    assert log.count("zero length command from remote (must be at least 1)") == 4
    for code in (11, 91, 171, 251):
        assert f"unknown msg type from remote: {code}" in log
    server.finish()
    assert snapshot(server.system.inbound) == {"mixed.bin": sha(data)}


def test_data_beyond_the_size_is_never_confirmed(server):
    def steps(raw):
        raw.send_command(M_FILE, f"long.bin 100 {MTIME} 0".encode())
        raw.send_data(b"L" * 32767)                # the longest data frame, for 100 bytes

    frames = session(server, steps)
    assert texts(frames, "GOT") == []
    log = server.system.log_text()
    assert "rcvd 32667 extra bytes!" in log
    assert "receiving of long.bin interrupted" in log
    server.finish()
    assert snapshot(server.system.inbound) == {}


def test_file_after_an_overlong_pair_can_still_arrive(tmp_path):
    system = make_system(tmp_path / "k")
    server = HostileServer(system, tmp_path)
    try:
        with server.connect() as raw:
            logged_in(raw, PEER, PASSWORD)
            raw.send_command(M_FILE, f"long.bin 100 {MTIME} 0".encode())
            raw.send_data(b"L" * 200)
            to_the_end(raw)
        data = payload(100, 3)
        res = Peer(peer_config(tmp_path, files=[SendFile("long.bin", data=data,
                                                         mtime=MTIME)])).call(system.port)
        assert all(int(t.split()[3]) <= 100 for t in res.commands("GET"))
        assert res.ok, res
        assert snapshot(system.inbound) == {"long.bin": sha(data)}
    finally:
        server.proc.stop()


# ---- requests for files kestd sends --------------------------------------------------------

@pytest.mark.parametrize("offset, name, log", [
    (5001, "out.txt", r"GET: error seeking out\.txt to 5001"),
    (-5, "out.txt", r"GET: error seeking out\.txt to -5"),
    (LONG_MAX, "out.txt", r"GET: error seeking out\.txt to %d" % LONG_MAX),
    (0, "other.txt", r"unexpected M_GET for other\.txt"),
], ids=["one-beyond", "negative", "huge", "unknown-file"])
def test_get_that_cannot_be_served_ends_the_session_and_keeps_the_file(tmp_path, offset,
                                                                       name, log):
    system = make_system(tmp_path / "k")
    src = tmp_path / "out.txt"
    src.write_bytes(payload(5000, 4))
    os.utime(src, (MTIME, MTIME))
    flo = flow_path(system)
    flo.write_text(f"^{src}\n")
    server = HostileServer(system, tmp_path)
    started = time.time()
    with server.connect() as raw:
        logged_in(raw, PEER, PASSWORD)
        offer = await_command(raw, "FILE").text
        _, size, mtime, _ = offer.split()
        raw.send_command(M_GET, f"{name} {size} {mtime} {offset}".encode())
        frames = to_the_end(raw)
    assert texts(frames, "EOB") == []
    syslog = system.log_text()
    assert re.search(log, syslog)
    assert "done (from %s, failed" % PEER in syslog
    # the file and its line stay for a later session (its times may be renewed)
    server.finish(touched=[src])
    assert flo.read_text() == f"^{src}\n"
    assert src.read_bytes() == payload(5000, 4)
    # a file that could not be positioned is stamped now, so its next offer starts afresh
    if "seeking" in log:
        assert int(mtime) == MTIME and src.stat().st_mtime >= int(started)
    else:
        assert src.stat().st_mtime == MTIME


def test_confirmations_of_files_never_sent_are_ignored(server):
    def steps(raw):
        raw.send_command(M_GOT, f"never.txt 10 {MTIME}".encode())
        raw.send_command(M_SKIP, f"never.txt 10 {MTIME}".encode())
    frames = session(server, steps)
    assert texts(frames, "ERR") == []
    assert re.search(r"done \(from %s, OK" % re.escape(PEER), server.system.log_text())
    server.finish()


@pytest.mark.parametrize("code, name", [(M_GOT, "M_GOT"), (M_GET, "M_GET"),
                                        (M_SKIP, "M_SKIP")])
def test_file_commands_with_too_few_words_end_the_session(server, code, name):
    frames = session(server, lambda raw: raw.send_command(code, b"one"))
    assert texts(frames, "ERR") == [f"{name}: cannot parse args"]
    server.finish()


# ---- more callers than maxservers ---------------------------------------------------------

def test_flood_of_connections_over_maxservers(tmp_path):
    # every connection comes from the loopback address: only maxservers may refuse them
    system = make_system(tmp_path / "k", extra="maxservers 3\nmaxlogins-per-ip 100\n")
    server = HostileServer(system, tmp_path)
    conns = [server.connect() for _ in range(15)]
    try:
        # each gets the banner; those over the limit get M_BSY after it and are dropped
        outcomes = []
        for c in conns:
            frames = c.read_until(lambda f: f.name in ("BSY", "ADR"))
            if frames[-1].name == "ADR":
                more = []
                try:
                    more = c.read_until(lambda f: f.name == "BSY", timeout=1.0 * SLOW)
                except AssertionError:
                    pass
                frames += more
            outcomes.append(texts(frames, "BSY"))
        served = [o for o in outcomes if not o]
        assert len(served) == 3, outcomes
        assert all(o in ([], ["Too many servers"]) for o in outcomes)
    finally:
        for c in conns:
            c.close()
    server.wait_sessions(16)
    # the daemon still answers properly
    res = Peer(peer_config(tmp_path)).call(system.port)
    assert res.ok, res
    log = system.log_text()
    assert log.count("too many servers") == 12
    server.wait_sessions(17)
    server.finish()


def test_a_busy_file_left_by_a_power_cut_stops_blocking_after_a_minute(server, tmp_path):
    """-s mode runs no outbound scan: the session meeting the empty busy file at its login
    judges it, as the scan would."""
    system = server.system
    bsy = system.outbound / "139c0002.bsy"
    bsy.write_bytes(b"")              # a holder may not have written its id yet
    res = Peer(peer_config(tmp_path)).call(system.port)
    assert res.remote_busy == "No AKAs in common domains or all AKAs are busy", res
    assert bsy.exists()
    then = time.time() - 90
    os.utime(bsy, (then, then))
    res = Peer(peer_config(tmp_path)).call(system.port)
    assert res.ok and res.login == "secure", res
    assert not bsy.exists()
    lines = [l for l in system.log_text().splitlines() if "found stale" in l]
    assert len(lines) == 1 and re.search(
        r"found stale \.bsy file for 2:5020/2@fidonet \(no process id in it, 9\d s old\)$",
        lines[0]), lines
    server.finish()


def test_a_burst_of_callers_is_taken_at_once(tmp_path):
    """The listen queue is the system's longest, and the manager takes every connection
    waiting when it wakes: a burst beyond the old queue of 5 all get their sessions."""
    system = make_system(tmp_path / "k", extra="maxlogins-per-ip 100\nmaxservers 100\n")
    server = HostileServer(system, tmp_path)
    most = int(open("/proc/sys/net/core/somaxconn").read())
    out = subprocess.run(["ss", "-ltnH", f"sport = :{system.port}"], capture_output=True,
                         text=True, check=True).stdout
    assert out and all(int(l.split()[2]) == most for l in out.splitlines()), out
    conns = [server.connect() for _ in range(60)]
    try:
        for c in conns:                     # each one's banner: none was lost or refused
            assert c.read_until(lambda f: f.name == "ADR") is not None
    finally:
        for c in conns:
            c.close()
    server.wait_sessions(61)
    assert "refused" not in system.log_text()
    server.finish()
