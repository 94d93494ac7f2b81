"""File requests end to end: the peer sends a .req, kestd runs the request processor of
an `exec' rule with *S, and the files of its response list go to the peer in the same
session. Also the flag rules: an immediate flag at once, a deferred one at the end of the
session.

The processor is a small script written by the test: it keeps a copy of the request
information file it was given (for the test to read) and writes a response list with a
'+' (send), an '=' (send, delete once confirmed) and a '-' (send, delete at the end of
the session) line, plus a line that is to be ignored.
"""

import sys

import pytest

from peer import SendFile
from transfer_env import (MTIME, OUR, PEER, PEER_BASE, flow_path, inetd_session, make_system,
                          payload, peer_config, sha, snapshot)

PROCESSOR = """\
import shutil, sys
srf = sys.argv[1]
shutil.copyfile(srf, {copy!r})
lines = open(srf).read().splitlines()
rsp = [l.split(" ", 1)[1] for l in lines if l.startswith("ResponseList ")][0]
with open(rsp, "w") as f:
    f.write("+{plus}\\n={eq} text after the name\\n-{minus}\\nx{ignored}\\n")
"""


def request_setup(tmp_path, immediate, extra=""):
    """A kestd system whose request processor answers *.req with three files."""
    files = tmp_path / "files"
    files.mkdir()
    names = {"plus": "keep.zip", "eq": "once.zip", "minus": "gone.zip", "ignored": "no.zip"}
    data = {}
    for i, (key, name) in enumerate(names.items()):
        data[name] = payload(20000 + 1000 * i, 60 + i)
        (files / name).write_bytes(data[name])
    copy = tmp_path / "srif-copy"
    script = tmp_path / "freq.py"
    script.write_text(PROCESSOR.format(copy=str(copy),
                                       **{k: str(files / n) for k, n in names.items()}))
    bang = "!" if immediate else ""
    system = make_system(tmp_path / "k",
                         extra=f'exec "{bang}{sys.executable} {script} *S" *.req\n{extra}')
    return system, files, names, data, copy


def file_frames_after_first_eob(res):
    """Names of the M_FILE frames kestd sent after its first M_EOB."""
    names, seen_eob = [], False
    for direction, frame in res.trace:
        if direction != "<":
            continue
        if frame.name == "EOB":
            seen_eob = True
        elif frame.name == "FILE" and seen_eob:
            names.append(frame.text.split(" ")[0])
    return names


@pytest.mark.parametrize("immediate", [False, True], ids=["deferred", "immediate"])
def test_request_is_answered_in_the_same_session(tmp_path, immediate):
    busy = ""
    big = None
    if immediate:
        # kestd is still sending this while the request arrives, so the immediate
        # processor's files go out in the first batch and the queue is used up there
        big = tmp_path / "big.bin"
        big.write_bytes(payload(3_000_000, 70))
    system, files, names, data, copy = request_setup(tmp_path, immediate)
    if big:
        flow_path(system).write_text(f"{big}\n")
    req = SendFile.request(["KEEP.ZIP", "ONCE.ZIP"], name="00000001.req", mtime=MTIME)
    res, status = inetd_session(system, peer_config(tmp_path, files=[req]))
    assert res.ok and status == 0, res
    assert res.violations == []
    log = system.log_text()

    # the request information file as the processor read it
    srif = copy.read_text().splitlines()
    assert srif == ["Sysop sysop", f"AKA {PEER}", "Baud 115200", "Time -1",
                    f"RequestList {system.inbound / '00000001.req'}",
                    f"ResponseList {system.outbound / (PEER_BASE + '.rsp')}",
                    "RemoteStatus PROTECTED", "SystemStatus LISTED", "CallerID 127.0.0.1",
                    "SessionType OTHER"]
    assert not (system.outbound / f"{PEER_BASE}.srf").exists()
    assert not (system.outbound / f"{PEER_BASE}.rsp").exists()

    sent = {names["plus"], names["eq"], names["minus"]}
    got = {r.name: r.sha256 for r in res.received}
    assert {n: got.get(n) for n in sent} == {n: sha(data[n]) for n in sent}
    assert names["ignored"] not in got
    if immediate:
        assert got["big.bin"] == sha(big.read_bytes())
    else:
        # the deferred processor runs at the end of the first batch: a second one follows
        assert sorted(file_frames_after_first_eob(res)) == sorted(sent)
        assert len(res.batches) >= 2

    # '+' stays, '=' went once the peer confirmed it, '-' at the end of the session
    assert sorted(p.name for p in files.iterdir()) == sorted([names["plus"], names["ignored"]])
    done_at = log.index("done (from ")
    assert log.index(f"unlinked `{files / names['eq']}'") < done_at
    assert log.index(f"unlinked `{files / names['minus']}'") > done_at
    assert snapshot(system.inbound) == {"00000001.req": req.sha256()}


def test_flags_immediate_at_once_deferred_at_session_end(tmp_path):
    now_flag = tmp_path / "now.flag"
    later_flag = tmp_path / "later.flag"
    system = make_system(tmp_path / "k",
                         extra=f"flag !{now_flag} *.txt\nflag {later_flag} *.pkt *.txt\n")
    seen = {}

    def hook(session, event, info):
        if event == "recv:GOT" and "now" not in seen:
            seen["now"] = now_flag.exists()
            seen["later"] = later_flag.exists()

    files = [SendFile("note.txt", data=b"a note", mtime=MTIME),
             SendFile("0000abcd.pkt", data=payload(3000, 80), mtime=MTIME)]
    res, status = inetd_session(system, peer_config(tmp_path, files=files, hook=hook))
    assert res.ok and status == 0, res
    # the immediate flag existed when kestd confirmed the first file; the deferred one
    # (it counted both files) was only made when the session ended
    assert seen == {"now": True, "later": False}
    assert now_flag.exists() and later_flag.exists()
    log = system.log_text()
    assert log.index(f"got *.pkt (1), creating {later_flag}") > log.index("session closed")
    assert f"got *.txt, creating {now_flag}" in log
