"""Files through real kestd sessions, against the independent peer.

Receiving: what the peer sends lands in the inbound identical (bytes and time); offers at
-1, skip masks, files already here, no room, ND holding, hostile names. Sending: flow
files with every kind of line, the same file listed twice, refusals, confirmations of a
file being offered, a status entry first in NR, the TRF totals, the calling side.
Every test checks the bytes and that nothing is lost or doubled on either side.
"""

import os
import re

import pytest

from harness import wait_for
from peer import SendFile, preload_partial
from transfer_env import (MTIME, PEER, PEER_BASE, flow_path, inetd_session, make_system,
                          payload, peer_config, poll_session, sha, snapshot)


def inbound_files(system):
    return snapshot(system.inbound)


def assert_no_partials(system):
    assert snapshot(system.temp_inbound) == {}


def mtime_of(path):
    return int(os.stat(path).st_mtime)


# ---- receiving ---------------------------------------------------------------------------

def test_received_files_are_identical_in_bytes_and_time(tmp_path):
    system = make_system(tmp_path / "k")
    files = [SendFile("empty.dat", data=b"", mtime=MTIME),
             SendFile("one.txt", data=b"1", mtime=MTIME + 2),
             SendFile("block.bin", data=payload(4096, 1), mtime=MTIME + 4),
             SendFile("big.zip", data=payload(300000, 2), mtime=MTIME + 6),
             SendFile("My File.txt", data=b"blank in the name", mtime=MTIME + 8)]
    res, status = inetd_session(system, peer_config(tmp_path, files=files))
    assert res.ok, res
    assert status == 0
    assert sorted(res.sent) == sorted(f.netname for f in files)
    assert res.violations == []
    got = inbound_files(system)
    assert got == {f.name: f.sha256() for f in files}
    for f in files:
        assert mtime_of(system.inbound / f.name) == f.mtime
    assert_no_partials(system)
    assert re.search(r"done \(from %s, OK, S/R: 0/5 \(0/%d bytes\)\)" % (
        re.escape(PEER), sum(f.real_size for f in files)), system.log_text())


def test_offer_at_minus_one_is_answered_with_the_bytes_present(tmp_path):
    system = make_system(tmp_path / "k")
    data = payload(50000, 3)
    res, status = inetd_session(system, peer_config(
        tmp_path, nr=True, files=[SendFile("nr.bin", data=data, mtime=MTIME)]))
    assert res.ok and status == 0, res
    assert [o.offset for o in res.offers] == []  # kestd had nothing to send
    assert res.commands("GET") == [f"nr.bin 50000 {MTIME} 0"]
    assert inbound_files(system) == {"nr.bin": sha(data)}
    assert "got offset request for nr.bin" in system.log_text()


def test_skip_mask_and_already_here_confirm_without_receiving(tmp_path):
    system = make_system(tmp_path / "k", extra="skipmask *.tmp *.bak\n")
    # here already: the same node sent it before
    res, _ = inetd_session(system, peer_config(
        tmp_path, files=[SendFile("have.txt", data=b"already", mtime=MTIME)]))
    assert res.ok, res
    files = [SendFile("junk.tmp", data=b"junk", mtime=MTIME),
             SendFile("have.txt", data=b"already", mtime=MTIME),
             SendFile("new.txt", data=b"new", mtime=MTIME)]
    res, status = inetd_session(system, peer_config(tmp_path, files=files))
    assert res.ok and status == 0, res
    # confirmed, whether or not the peer had sent the data yet
    assert sorted(res.sent + res.remote_had) == ["have.txt", "junk.tmp", "new.txt"]
    assert inbound_files(system) == {"have.txt": sha(b"already"), "new.txt": sha(b"new")}
    log = system.log_text()
    assert "skipping junk.tmp (destructive, 4 byte(s), skipmask *.tmp, " in log
    assert "already have have.txt" in log
    assert_no_partials(system)


def test_no_room_skips_the_rest_and_a_later_session_delivers(tmp_path):
    system = make_system(tmp_path / "k", extra="minfree 2147483647\n")
    files = [SendFile("a.txt", data=b"aaa", mtime=MTIME),
             SendFile("b.txt", data=b"bbb", mtime=MTIME)]
    res, status = inetd_session(system, peer_config(tmp_path, files=files))
    assert res.ok and status == 0, res
    assert sorted(res.skipped_by_remote) == ["a.txt", "b.txt"]
    assert inbound_files(system) == {}
    assert "skipping b.txt (non-destructive)" in system.log_text()

    system.write_config(f"node {PEER} - secret\n")
    res, status = inetd_session(system, peer_config(tmp_path, files=files))
    assert res.ok and status == 0, res
    assert inbound_files(system) == {"a.txt": sha(b"aaa"), "b.txt": sha(b"bbb")}
    assert_no_partials(system)


def test_nd_confirms_at_once_and_renames_at_the_next_offer_or_eob(tmp_path):
    system = make_system(tmp_path / "k")
    files = [SendFile("first.txt", data=b"first", mtime=MTIME),
             SendFile("second.txt", data=b"second", mtime=MTIME)]
    seen = []

    def hook(session, event, info):
        if event == "recv:GOT":
            # kestd has confirmed the file; until we speak again it stays in its pair
            name = session.result.sent[-1]
            pair = [p for p in system.temp_inbound.iterdir() if not p.name.startswith(".")]
            seen.append((name, (system.inbound / name).exists(), len(pair)))

    res, status = inetd_session(system, peer_config(tmp_path, nd=True, files=files, hook=hook))
    assert res.ok and status == 0, res
    assert res.nd
    assert seen == [("first.txt", False, 2), ("second.txt", False, 2)]
    assert inbound_files(system) == {"first.txt": sha(b"first"), "second.txt": sha(b"second")}
    assert_no_partials(system)


def test_nd_file_stays_in_its_pair_when_the_link_breaks(tmp_path):
    system = make_system(tmp_path / "k")
    data = payload(20000, 4)
    f = SendFile("held.arc", data=data, mtime=MTIME)
    res, _ = inetd_session(system, peer_config(tmp_path, nd=True, files=[f],
                                               close_at={"recv:GOT"}))
    assert res.sent == ["held.arc"]
    wait_for(lambda: "kestp deinit done" in system.log_text(), what="session end")
    assert inbound_files(system) == {}
    pair = snapshot(system.temp_inbound)
    assert sorted(k[-3:] for k in pair) == [".dt", ".hr"]
    assert sha(data) in pair.values()

    # offered again, the complete pair only needs the empty frame
    res, status = inetd_session(system, peer_config(tmp_path, nd=True, files=[f]))
    assert res.ok and status == 0, res
    assert res.commands("GET") == [f"held.arc 20000 {MTIME} 20000"]
    assert inbound_files(system) == {"held.arc": sha(data)}
    assert_no_partials(system)


@pytest.mark.parametrize("wire, landed", [
    ("..\\x2f..\\x2fescape.txt", ".._.._escape.txt"),
    ("\\x2fetc\\x2fpasswd", "_etc_passwd"),
    ("a:b\\x5cc", "a_b_c"),
    ("\\x2e\\x2e", "__"),
    ("ctl\\x01\\x1b.txt", "ctl__.txt"),
    ("00000001.hr", None),     # the pair names of the inbound are never taken
    ("00000001.DT", None),
    ("x" * 254, "x" * 254),
])
def test_hostile_names_land_inside_the_inbound(tmp_path, wire, landed):
    system = make_system(tmp_path / "k", extra=f"temp-inbound {tmp_path / 'k' / 'in'}\n")
    data = payload(777, 5)
    before = snapshot(tmp_path)
    res, status = inetd_session(system, peer_config(
        tmp_path, files=[SendFile("x", wire_name=wire, data=data, mtime=MTIME)]))
    assert res.ok and status == 0, res
    got = inbound_files(system)
    assert list(got.values()) == [sha(data)]
    name = next(iter(got))
    assert "/" not in name
    if landed is not None:
        assert name == landed
    else:
        assert not re.fullmatch(r"[0-9a-fA-F]{8}\.(hr|dt)", name, re.I), name
    # nothing appeared anywhere else but the inbound, the log and the peer's inbound
    after = snapshot(tmp_path)
    extra = {k for k in after if k not in before and not k.startswith(("k/in/", "peer-in/"))}
    assert extra <= {"k/kestd.log", "k/kestd.conf"}


# ---- sending -----------------------------------------------------------------------------

def test_flow_file_lines_and_their_actions(tmp_path):
    system = make_system(tmp_path / "k")
    src = tmp_path / "files"
    src.mkdir()
    contents = {"del.pkt": payload(1000, 6), "trunc.tic": payload(2000, 7),
                "done.txt": b"marked done", "keep.zip": payload(9000, 8)}
    for n, d in contents.items():
        (src / n).write_bytes(d)
    flo = flow_path(system)
    flo.write_text(f"^{src}/del.pkt\n#{src}/trunc.tic\n~{src}/done.txt\n\n  \n{src}/keep.zip\n")
    res, status = inetd_session(system, peer_config(tmp_path))
    assert res.ok and status == 0, res
    assert res.violations == [] and res.duplicates == []
    assert {r.name: r.sha256 for r in res.received} == {
        n: sha(contents[n]) for n in ("del.pkt", "trunc.tic", "keep.zip")}
    assert not (src / "del.pkt").exists()
    assert (src / "trunc.tic").read_bytes() == b""
    assert (src / "done.txt").read_bytes() == b"marked done"
    assert (src / "keep.zip").read_bytes() == contents["keep.zip"]
    assert not flo.exists()
    assert "S/R: 3/0 (12000/0 bytes)" in system.log_text()


def test_same_file_listed_twice_goes_once(tmp_path):
    system = make_system(tmp_path / "k")
    f = tmp_path / "twice.zip"
    f.write_bytes(payload(5000, 9))
    digest = sha(f.read_bytes())
    flow_path(system).write_text(f"^{f}\n{f}\n")
    res, status = inetd_session(system, peer_config(tmp_path))
    assert res.ok and status == 0, res
    assert [r.name for r in res.received] == ["twice.zip"]
    assert res.received[0].sha256 == digest
    assert res.duplicates == [] and res.violations == []
    assert not f.exists()
    assert not flow_path(system).exists()


def test_refused_file_keeps_its_line_and_goes_later(tmp_path):
    system = make_system(tmp_path / "k")
    src = tmp_path / "files"
    src.mkdir()
    (src / "s.txt").write_bytes(b"skipped first")
    (src / "o.txt").write_bytes(b"other")
    flo = flow_path(system)
    flo.write_text(f"^{src}/s.txt\n^{src}/o.txt\n")
    res, status = inetd_session(system, peer_config(tmp_path, skip={"s.txt"}))
    assert res.ok and status == 0, res
    assert [r.name for r in res.received] == ["o.txt"]
    assert flo.read_text() == f"^{src}/s.txt\n~{src}/o.txt\n"
    assert (src / "s.txt").read_bytes() == b"skipped first"
    assert "s.txt skipped by remote" in system.log_text()

    res, status = inetd_session(system, peer_config(tmp_path))
    assert res.ok and status == 0, res
    assert [r.name for r in res.received] == ["s.txt"]
    assert res.received[0].sha256 == sha(b"skipped first")
    assert not flo.exists() and not (src / "s.txt").exists()


def test_confirmation_of_the_file_being_offered_is_not_a_sent_file(tmp_path):
    system = make_system(tmp_path / "k")
    f = tmp_path / "r.txt"
    f.write_bytes(b"remote has it")
    flow_path(system).write_text(f"^{f}\n")
    # NR: the offer waits for our answer, so the confirmation meets it still being offered
    res, status = inetd_session(system, peer_config(tmp_path, nr=True, refuse={"r.txt"}))
    assert res.ok and status == 0, res
    assert res.received == []
    log = system.log_text()
    assert "remote already has r.txt" in log
    assert "S/R: 0/0 (0/0 bytes)" in log
    assert not f.exists() and not flow_path(system).exists()


def test_status_entry_goes_first_in_nr_and_is_completed(tmp_path):
    system = make_system(tmp_path / "k")
    stc = system.outbound / f"{PEER_BASE}.stc"
    stc.write_text(f"old.zip 5 {MTIME}")
    later = tmp_path / "later.txt"
    later.write_bytes(b"after the status")
    flow_path(system).write_text(f"^{later}\n")
    cfg = peer_config(tmp_path, nr=True, nd=True)
    # the peer got every byte of old.zip in an earlier session that broke before it noted it
    preload_partial(tmp_path / "peer-in" / ".peer-partial", "old.zip", 5, MTIME, b"12345")
    res, status = inetd_session(system, cfg)
    assert res.ok and status == 0, res
    assert res.offers[0].name == "old.zip" and res.offers[0].offset == -1
    assert res.commands("FILE")[:2] == [f"old.zip 5 {MTIME} -1", f"old.zip 5 {MTIME} 5"]
    assert {r.name: r.sha256 for r in res.received} == {
        "old.zip": sha(b"12345"), "later.txt": sha(b"after the status")}
    assert not stc.exists()
    assert not later.exists()


def test_trf_line_counts_mail_and_other_bytes(tmp_path):
    system = make_system(tmp_path / "k", extra="prescan\n")
    pkt = system.outbound / f"{PEER_BASE}.out"
    pkt.write_bytes(payload(1234, 10))
    src = tmp_path / "files"
    src.mkdir()
    (src / "a").write_bytes(b"a" * 100)
    (src / "b").write_bytes(b"b" * 50)
    (src / "c").write_bytes(b"c" * 200)
    flow_path(system).write_text(f"{src}/a\n~{src}/b\n#{src}/c\n")
    res, status = inetd_session(system, peer_config(tmp_path))
    assert res.ok and status == 0, res
    assert res.remote.trf == "1234 300"
    assert len(res.received) == 3 and not pkt.exists()
    assert sorted(r.sha256 for r in res.received if r.name.endswith(".pkt")) == [
        sha(payload(1234, 10))]


def test_calling_side_in_nd_sends_offers_at_minus_one_and_holds_after_a_skip(tmp_path):
    system = make_system(tmp_path / "k", options="-nd", hosts="127.0.0.1:@PEERPORT@",
                         extra="hold-skipped 600\n")
    src = tmp_path / "files"
    src.mkdir()
    (src / "go.txt").write_bytes(b"goes")
    (src / "no.txt").write_bytes(b"refused")
    flo = system.outbound / f"{PEER_BASE}.clo"
    flo.write_text(f"^{src}/go.txt\n^{src}/no.txt\n")
    res = poll_session(system, peer_config(tmp_path, nr=True, nd=True, skip={"no.txt"}))
    assert res.ok, res
    assert res.nd and res.nr
    first = {}
    for o in res.offers:
        first.setdefault(o.name, o.offset)
    assert first == {"go.txt": -1, "no.txt": -1}
    assert [r.name for r in res.received] == ["go.txt"]
    assert not (src / "go.txt").exists() and (src / "no.txt").exists()
    assert flo.read_text() == f"~{src}/go.txt\n^{src}/no.txt\n"
    assert (system.outbound / f"{PEER_BASE}.hld").exists()
    assert "holding skipped mail for 600 sec" in system.log_text()
    assert not (system.outbound / f"{PEER_BASE}.stc").exists()


def test_failed_call_restores_a_poll_of_the_best_flavour(tmp_path):
    system = make_system(tmp_path / "k", hosts="127.0.0.1:@PEERPORT@")
    pkt = system.outbound / f"{PEER_BASE}.cut"
    pkt.write_bytes(payload(200000, 11))
    res = poll_session(system, peer_config(tmp_path, cut_after_received=50000))
    assert res.outcome == "cut"
    wait_for(lambda: "restoring poll with `c' flavour" in system.log_text(), what="poll")
    assert (system.outbound / f"{PEER_BASE}.clo").exists()
    assert pkt.read_bytes() == payload(200000, 11)
