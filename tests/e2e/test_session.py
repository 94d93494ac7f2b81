"""Whole sessions of the real daemon against the independent peer: the banner, a
session with nothing to send on both sides (answering through inetd and as a server,
and calling), maxservers, the idle timeout, and a remote that offers a file."""

import os
import re
import signal
import time

from harness import SLOW, VERSION, wait_for
from kestp_fixtures import (LOCAL, REMOTE, InetdSession, Server, busy_files, calling_system,
                            make_system, poll_peer)
from peer import M_ADR, M_EOB, M_NUL, M_PWD, PeerConfig, SendFile, encode_command


def texts(frames, name):
    return [f.text for f in frames if f.name == name]


def test_banner_contents_and_order(tmp_path):
    system = make_system(tmp_path)
    result, status = InetdSession(system).run_peer()
    assert status == 0
    assert result.ok, result.reason
    cmds = [f for f in result.frames_in if f.is_command]
    names = [f.name for f in cmds[:9]]
    assert names == ["NUL"] * 7 + ["ADR", "NUL"]
    t = [f.text for f in cmds[:9]]
    assert re.fullmatch(r"OPT CRAM-MD5-[0-9a-f]{32}", t[0])
    assert t[1:5] == ["SYS Test System", "ZYZ Test Sysop", "LOC Test Location",
                      "NDL TCP,IBN"]
    assert re.fullmatch(r"TIME (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [ 123]\d "
                        r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
                        r"\d\d:\d\d:\d\d [+-]\d{4}", t[5]), t[5]
    assert t[6] == f"VER kestd/{VERSION}/Linux kestp/1.1"
    assert t[7] == " " + LOCAL
    assert t[8] == "OPT ND CRYPT PLZ"
    assert result.remote.version == (1, 1)


def test_both_sides_empty_end_ok_after_two_eob(tmp_path):
    system = make_system(tmp_path)
    with Server(system) as server:
        result = server.call()
        assert result.ok, result.reason
        assert result.login == "non-secure"
        # After the login: our M_EOB and theirs, nothing else.
        assert texts(result.frames_in, "EOB") == [""]
        assert result.batches == [2]
        system.wait_log(r"done \(from 2:5020/2@fidonet, OK, S/R: 0/0 \(0/0 bytes\)\)")
    log = system.log_text()
    assert "there were 2 msgs in this batch" in log
    assert "session with 127.0.0.1 (127.0.0.1)" in log
    assert busy_files(system) == []


def test_calling_side_ends_ok_and_consumes_the_poll(tmp_path):
    system = calling_system(tmp_path, extra="try 3\n")
    result, status = poll_peer(system, PeerConfig(addresses=[REMOTE]))
    assert status == 0
    assert result.ok, result.reason
    assert result.remote.addresses == [LOCAL]
    log = system.log_text()
    assert re.search(r"done \(to 2:5020/2@fidonet, OK, S/R: 0/0 \(0/0 bytes\)\)", log)
    # The poll was an empty flow file: it is gone, and the try file records the success.
    assert list(system.outbound.glob("*.?lo")) == []
    tryfile = next(system.outbound.glob("*.try")).read_bytes()
    assert tryfile[5:] == b"CONNECT/BND"
    assert busy_files(system) == []


def test_too_many_servers(tmp_path):
    system = make_system(tmp_path, extra="maxservers 0\n")
    with Server(system) as server:
        result = server.call()
        system.wait_log(r"done \(")
    assert result.remote_busy == "Too many servers"
    # The whole banner came first.
    cmds = [f for f in result.frames_in if f.is_command]
    assert [f.name for f in cmds][-2:] == ["NUL", "BSY"]
    assert "ADR" in [f.name for f in cmds]
    log = system.log_text()
    assert "too many servers" in log
    assert "done (?, failed, S/R: 0/0 (0/0 bytes))" in log


def test_idle_timeout(tmp_path):
    system = make_system(tmp_path, extra="timeout 2\n")

    def silent(raw):
        frames = []
        start = time.monotonic()
        while True:
            f = raw.read_frame(timeout=15 * SLOW)
            if f is None:
                return frames, time.monotonic() - start
            frames.append(f)

    (frames, waited), status = InetdSession(system).run_raw(silent)
    assert status == 0
    assert 1.5 <= waited < 12 * SLOW
    assert "ADR" in [f.name for f in frames]
    log = system.log_text()
    assert "timeout!" in log
    assert "done (?, failed, S/R: 0/0 (0/0 bytes))" in log


def test_banner_lines_arriving_one_byte_at_a_time(tmp_path):
    system = make_system(tmp_path)

    def dribble(raw):
        stream = (encode_command(M_NUL, b"SYS Slow System") +
                  encode_command(M_NUL, b"VER slow/1 kestp/1.1") +
                  encode_command(M_ADR, REMOTE.encode()) + encode_command(M_PWD, b"-"))
        raw.send_dribble(stream, pause=0.002)
        got = []
        while True:
            f = raw.read_frame()
            if f is None:
                return got
            got.append(f)
            if f.name == "EOB":
                raw.send_command(M_EOB)

    frames, status = InetdSession(system).run_raw(dribble)
    assert status == 0
    assert [f.text for f in frames if f.name == "OK"] == ["non-secure"]
    log = system.log_text()
    assert "SYS Slow System" in log
    assert "done (from 2:5020/2@fidonet, OK" in log


def test_file_of_a_non_secure_session_lands_in_the_non_secure_inbound(tmp_path):
    system = make_system(tmp_path)
    result, status = InetdSession(system).run_peer(
        files=[SendFile("hello.txt", data=b"hello world\n", mtime=1700000000)])
    assert status == 0
    assert result.ok, result
    assert [p.name for p in system.inbound_nonsecure.iterdir()] == ["hello.txt"]
    assert (system.inbound_nonsecure / "hello.txt").read_bytes() == b"hello world\n"
    assert list(system.inbound.iterdir()) == []
    assert "done (from 2:5020/2@fidonet, OK, S/R: 0/1" in system.log_text()


def test_failed_call_restores_the_poll(tmp_path):
    # The poll is worked off at login; the remote hangs up without its M_EOB, so the call
    # failed and the poll comes back with the flavour it had. The node is held after that
    # failure (a reset) or the next one (the remote is busy), and the poller quits.
    def hang_up_after_ok(session, event, info):
        if event == "login":
            session.flush()
            session.sleep(0.5 * SLOW)
            session.close_abruptly()

    system = calling_system(tmp_path, extra="try 1\nhold 600\n")
    result, status = poll_peer(system, PeerConfig(addresses=[REMOTE], hook=hang_up_after_ok),
                               later=[PeerConfig(addresses=[REMOTE], busy="Busy now")])
    assert status == 2  # the calls failed
    log = system.log_text()
    assert "restoring poll with `i' flavour" in log
    assert "done (to 2:5020/2@fidonet, failed" in log
    assert [p.name for p in system.outbound.glob("*.?lo")] == ["139c0002.ilo"]
    assert busy_files(system) == []


def bump_batch(session, event, info):
    # One more command in the first batch, so that it counts more than the two M_EOB.
    if event == "login" and not getattr(session, "bumped", False):
        session.bumped = True
        session.send_command(M_NUL, b"TRF 0 0")


def test_version_rule_for_a_second_batch(tmp_path):
    system = make_system(tmp_path)
    result, status = InetdSession(system).run_peer(hook=bump_batch, version=(1, 1))
    assert status == 0 and result.ok, result.reason
    assert result.batches == [3, 2]
    log = system.log_text()
    assert log.index("there were 3 msgs in this batch") < log.index(
        "there were 2 msgs in this batch")
    assert texts(result.frames_in, "EOB") == ["", ""]


def test_version_10_remote_gets_one_batch(tmp_path):
    system = make_system(tmp_path)
    result, status = InetdSession(system).run_peer(hook=bump_batch, version=(1, 0))
    assert status == 0 and result.ok, result.reason
    assert result.batches == [3]
    assert texts(result.frames_in, "EOB") == [""]
    assert "there were 3 msgs in this batch" in system.log_text()


def test_sigterm_during_a_session_cleans_up(tmp_path):
    system = make_system(tmp_path)
    session = InetdSession(system)

    def body(raw):
        raw.send_command(M_ADR, REMOTE.encode())
        wait_for(lambda: busy_files(system), 10, what="the address to be locked")
        os.kill(session.proc.pid, signal.SIGTERM)
        while raw.read_frame(timeout=10 * SLOW) is not None:
            pass

    _, status = session.run_raw(body)
    assert status == 0
    assert "got signal #15." in system.log_text()
    assert busy_files(system) == []
