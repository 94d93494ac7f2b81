"""Binary statistics of real sessions, read back byte by byte with struct.

One system writes the session log and only the history of answered sessions, with
tzoff -3600: an originated session (kestd -p calling the peer), an answered one (the
peer calling kestd -i) and an answered one that fails before the remote presents an
address each leave what the record layouts say, and nothing more.
"""

import struct
import time

from peer import SendFile
from transfer_env import (MTIME, flow_path, hang_up_session, inetd_session, make_system,
                          payload, peer_config, poll_session)

SESSION = struct.Struct("<HHHHIIIIBBH")            # 28 bytes
HISTORY = struct.Struct("<HHHH16sII32s40sIII")      # 116 bytes
TZOFF = -3600


def stats_system(tmp_path):
    extra = (f"binlog {tmp_path / 'bin.log'}\nfdinhist {tmp_path / 'in.his'}\n"
             f"tzoff {TZOFF}\n")
    return make_system(tmp_path / "k", hosts="127.0.0.1:@PEERPORT@", extra=extra)


def records(path, layout):
    data = path.read_bytes() if path.exists() else b""
    assert len(data) % layout.size == 0, len(data)
    return [layout.unpack_from(data, i) for i in range(0, len(data), layout.size)]


def padded(text, width):
    return text.encode() + b"\0" * (width - len(text))


def check_times(start, length_or_end, before, after, is_end=False):
    assert before + TZOFF <= start <= after + TZOFF
    if is_end:
        assert start <= length_or_end <= after + TZOFF
    else:
        assert 0 <= length_or_end <= after - before


def test_originated_and_answered_sessions_leave_their_records(tmp_path):
    system = stats_system(tmp_path)
    out = tmp_path / "out.bin"
    out.write_bytes(payload(12345, 1))
    flow_path(system).write_text(f"^{out}\n")

    t0 = int(time.time())
    res = poll_session(system, peer_config(
        tmp_path, files=[SendFile("back.txt", data=b"x" * 500, mtime=MTIME)]))
    t1 = int(time.time())
    assert res.ok, res
    assert records(tmp_path / "in.his", HISTORY) == []   # no fdouthist: nothing at all

    files = [SendFile("a.bin", data=payload(3000, 2), mtime=MTIME),
             SendFile("b.bin", data=payload(4000, 3), mtime=MTIME)]
    res, status = inetd_session(system, peer_config(tmp_path, files=files))
    t2 = int(time.time())
    assert res.ok and status == 0, res

    called, answered = records(tmp_path / "bin.log", SESSION)
    assert called[:4] == (2, 5020, 2, 0)
    check_times(called[4], called[5], t0, t1)
    assert called[6:] == (500, 12345, 1, 1, 1)
    assert answered[:4] == (2, 5020, 2, 0)
    check_times(answered[4], answered[5], t1, t2)
    assert answered[6:] == (7000, 0, 2, 0, 2)

    (hist,) = records(tmp_path / "in.his", HISTORY)
    assert hist[:4] == (2, 5020, 2, 0)
    assert hist[4] == padded("fidonet", 16)
    check_times(hist[5], hist[6], t1, t2, is_end=True)
    assert hist[7] == padded("Peer System", 32)
    assert hist[8] == padded("Peer Location", 40)
    assert hist[9:] == (7000, 0, 0)
    # the long fields were cut as the layout says: whole records only
    assert (tmp_path / "in.his").stat().st_size == HISTORY.size
    assert (tmp_path / "bin.log").stat().st_size == 2 * SESSION.size


def test_session_failed_before_any_address(tmp_path):
    system = stats_system(tmp_path)
    # (a node whose host list can never be called is refused when the file is read)
    system.config.write_text(system.config.read_text().replace("@PEERPORT@", "24554"))
    t0 = int(time.time())
    hang_up_session(system)
    t1 = int(time.time())
    (rec,) = records(tmp_path / "bin.log", SESSION)
    assert rec[:4] == (0, 0, 0, 0)
    check_times(rec[4], rec[5], t0, t1)
    assert rec[6:] == (0, 0, 0, 0, 3)
    assert not (tmp_path / "in.his").exists()
    assert "done (?, failed, S/R: 0/0 (0/0 bytes))" in system.log_text()
