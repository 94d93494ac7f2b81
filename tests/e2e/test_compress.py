"""Compressed data frames between kestd and the independent peer: both directions, with
the session cipher and inside TLS, the 14-bit frames of the mode, a receiver asking for
no more (NZ), damaged and over-bound frames from the remote, and a remote without the
option, which sees the wire as it always was."""

import os
import re

import pytest

from harness import free_port, wait_for
from peer import Peer, PeerConfig, SendFile, packets
from test_tls import client_context, listener_lines, make_cert, start_tls_server
from transfer_env import (MTIME, OUR, PASSWORD, flow_path, inetd_session, make_system,
                          peer_config, sha, snapshot)


def outbound_file(system, name, data):
    """A file for the peer, listed in its flow file."""
    path = system.root / name
    path.write_bytes(data)
    flow_path(system).write_text(f"{path}\n")
    return path


def session_over(system, count):
    wait_for(lambda: system.log_text().count("kestp deinit done") >= count, what="session end")


def pair_data(system):
    return {p.name: p.stat().st_size for p in system.temp_inbound.glob("*.dt")}


@pytest.mark.parametrize("cipher", [False, True], ids=["plain", "cipher"])
def test_compressed_frames_both_ways(tmp_path, cipher):
    system = make_system(tmp_path / "k", options="-crypt" if cipher else "")
    up = packets.message_packet(600000, 1)
    down = packets.message_packet(400000, 2)
    noise = os.urandom(150000)
    outbound_file(system, "notes.txt", down)
    files = [SendFile("0000abcd.pkt", data=up, mtime=MTIME),
             SendFile("0000abcd.zip", data=noise, mtime=MTIME)]
    res, status = inetd_session(system, peer_config(tmp_path, plz=True, crypt=cipher,
                                                    files=files))
    assert res.ok and status == 0, res
    assert res.violations == []
    assert "PLZ" in res.remote.opts and res.compression and res.crypt == cipher
    # kestd compressed what shrinks, the peer's compressed frames arrived whole
    assert res.file("notes.txt").sha256 == sha(down)
    assert res.compressed_in > 0 and res.wire_data_in < 0.35 * len(down)
    assert snapshot(system.inbound) == {"0000abcd.pkt": sha(up), "0000abcd.zip": sha(noise)}
    assert res.compressed_out > 0
    # counts in file bytes, not wire bytes
    log = system.log_text()
    assert re.search(rf"rcvd: 0000abcd\.pkt \({len(up)}, ", log), log
    assert re.search(rf"sent: \S*notes\.txt \({len(down)}, ", log), log


def test_compressed_frames_inside_tls(tmp_path):
    port = free_port()
    system = make_system(tmp_path / "k", extra=listener_lines(port, *make_cert(tmp_path / "c")))
    text = packets.message_packet(300000, 3)
    outbound_file(system, "notes.txt", text)
    up = packets.message_packet(200000, 4)
    with start_tls_server(system, port):
        res = Peer(peer_config(tmp_path, tls=client_context(), plz=True,
                               files=[SendFile("up.txt", data=up, mtime=MTIME)])).call(port)
    assert res.ok and res.violations == [], res
    assert res.tls and res.compression and res.compressed_in > 0 and res.compressed_out > 0
    assert res.file("notes.txt").sha256 == sha(text)
    wait_for(lambda: snapshot(system.inbound) == {"up.txt": sha(up)}, what="up.txt")


@pytest.mark.parametrize("plz", [True, False], ids=["mode", "no-option"])
def test_frames_of_the_mode_are_at_most_16383_bytes(tmp_path, plz):
    # with the largest oblksize: 14 bits of length in the mode, the old frames without it
    system = make_system(tmp_path / "k", extra="oblksize 32767\n")
    data = os.urandom(200000)
    outbound_file(system, "noise.bin", data)
    res, status = inetd_session(system, peer_config(tmp_path, plz=plz))
    assert res.ok and status == 0 and res.violations == [], res
    assert res.file("noise.bin").sha256 == sha(data)
    assert res.compressed_in == 0  # nothing of it shrinks
    sizes = {len(f.payload) for d, f in res.trace if d == "<" and f.is_data}
    assert max(sizes) == (16383 if plz else 32767)
    assert res.compression == plz and ("PLZ" in res.remote.opts)


def test_remote_without_the_option_sees_the_wire_as_ever(tmp_path):
    system = make_system(tmp_path / "k")
    text = packets.message_packet(100000, 5)
    outbound_file(system, "notes.txt", text)
    res, status = inetd_session(system, peer_config(tmp_path))
    assert res.ok and status == 0 and res.violations == [], res
    assert not res.compression and res.compressed_in == 0
    data = [len(f.payload) for d, f in res.trace if d == "<" and f.is_data]
    assert data == [4096] * (len(text) // 4096) + [len(text) % 4096, 0]
    assert res.file("notes.txt").sha256 == sha(text)


def test_nz_switches_compression_off_and_the_file_is_sent_again_from_there(tmp_path):
    system = make_system(tmp_path / "k")
    text = packets.message_packet(800000, 6)
    outbound_file(system, "notes.txt", text)
    res, status = inetd_session(system, peer_config(tmp_path, plz=True, nz_at=200000))
    assert res.ok and status == 0 and res.violations == [], res
    assert res.nz_sent is not None and res.compressed_in > 0
    assert res.compressed_after_nz == 0
    resent = [o for o in res.offers if o.name == "notes.txt"]
    assert [o.offset for o in resent] == [0, res.nz_sent]
    assert res.file("notes.txt").sha256 == sha(text)


@pytest.mark.parametrize("fault", ["corrupt", "too_big"])
def test_bad_compressed_frame_is_refused_and_the_file_resumes_from_the_good_bytes(
        tmp_path, fault):
    system = make_system(tmp_path / "k")
    text = packets.message_packet(500000, 7)
    f = SendFile("notes.txt", data=text, mtime=MTIME)
    res, status = inetd_session(system, peer_config(tmp_path, plz=True, files=[f],
                                                    compress_fault=(fault, 3)))
    assert not res.ok
    session_over(system, 1)
    # (the peer may still be sending when kestd hangs up, and miss the M_ERR)
    assert "send message ERR Bad compressed data frame: " in system.log_text()
    assert res.remote_error is None or res.remote_error.startswith("Bad compressed data")
    good = sum(len(fr.payload) for fr in [fr for d, fr in res.trace
                                          if d == ">" and fr.is_data][:2])
    assert snapshot(system.inbound) == {}
    assert list(pair_data(system).values()) == [good]

    res, status = inetd_session(system, peer_config(tmp_path, plz=True, files=[f]))
    assert res.ok and status == 0, res
    assert res.commands("GET") == [f"notes.txt {len(text)} {MTIME} {good}"]
    assert snapshot(system.inbound) == {"notes.txt": sha(text)}
    assert snapshot(system.temp_inbound) == {}
