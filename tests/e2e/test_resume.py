"""Broken transfers resumed in a later session, both ways, with the independent peer."""

import pytest

from harness import wait_for
from peer import SendFile
from transfer_env import (MTIME, flow_path, inetd_session, make_system, payload, peer_config,
                          sha, snapshot)


def pair_data(system):
    """The data files of the temporary pairs: {name: size}."""
    return {p.name: p.stat().st_size for p in system.temp_inbound.glob("*.dt")}


def session_over(system, count):
    wait_for(lambda: system.log_text().count("kestp deinit done") >= count, what="session end")


@pytest.mark.parametrize("nr", [False, True], ids=["offset-0", "offset-request"])
def test_received_file_resumes_from_the_bytes_present(tmp_path, nr):
    system = make_system(tmp_path / "k")
    data = payload(400000, 20)
    f = SendFile("archive.zip", data=data, mtime=MTIME)
    res, _ = inetd_session(system, peer_config(tmp_path, nr=nr, files=[f],
                                               cut_after_sent=150000))
    assert res.outcome == "cut"
    session_over(system, 1)
    parts = pair_data(system)
    assert len(parts) == 1
    have = next(iter(parts.values()))
    assert 0 < have <= 150000
    assert snapshot(system.inbound) == {}

    res, status = inetd_session(system, peer_config(tmp_path, nr=nr, files=[f]))
    assert res.ok and status == 0, res
    assert res.commands("GET") == [f"archive.zip 400000 {MTIME} {have}"]
    assert res.sent == ["archive.zip"]
    if nr:  # no data goes out before the answer to the offer
        assert res.data_bytes_sent == len(data) - have
    assert snapshot(system.inbound) == {"archive.zip": sha(data)}
    assert snapshot(system.temp_inbound) == {}


def test_half_received_packet_is_dropped_other_files_are_kept(tmp_path):
    system = make_system(tmp_path / "k")
    pkt = SendFile("0000abcd.pkt", data=payload(100000, 21), mtime=MTIME)
    res, _ = inetd_session(system, peer_config(tmp_path, files=[pkt], cut_after_sent=40000))
    assert res.outcome == "cut"
    session_over(system, 1)
    assert pair_data(system) == {}
    assert "0000abcd.pkt: partial .pkt" in system.log_text()

    other = SendFile("0000abcd.zip", data=payload(100000, 22), mtime=MTIME)
    res, _ = inetd_session(system, peer_config(tmp_path, files=[other], cut_after_sent=40000))
    assert res.outcome == "cut"
    session_over(system, 2)
    assert len(pair_data(system)) == 1
    assert snapshot(system.inbound) == {}


@pytest.mark.parametrize("late_get", [False, True], ids=["get-while-sending", "get-after-sent"])
def test_sent_file_is_resent_from_what_the_remote_holds(tmp_path, late_get):
    system = make_system(tmp_path / "k")
    src = tmp_path / "big.bin"
    data = payload(300000, 23)
    src.write_bytes(data)
    mtime = int(src.stat().st_mtime)
    flow_path(system).write_text(f"^{src}\n")

    res, _ = inetd_session(system, peer_config(tmp_path, cut_after_received=120000))
    assert res.outcome == "cut"
    session_over(system, 1)
    # nothing confirmed: the file and its line stay
    assert src.read_bytes() == data
    assert flow_path(system).read_text() == f"^{src}\n"

    # late: every byte is out and the file waits for its M_GOT when the M_GET comes
    delays = {"recv:FILE": 0.5} if late_get else {}
    res, status = inetd_session(system, peer_config(tmp_path, delays=delays))
    assert res.ok and status == 0, res
    assert res.sent_commands("GET") == [f"big.bin 300000 {mtime} 120000"]
    assert [(r.name, r.sha256) for r in res.received] == [("big.bin", sha(data))]
    assert res.duplicates == [] and res.violations == []
    assert not src.exists() and not flow_path(system).exists()
    assert "sending big.bin from 120000" in system.log_text()
