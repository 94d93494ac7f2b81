"""Nodelists: a calling kestd reaches nodes it has no node line for, at the hosts the
network's nodelist gives, and follows a newer nodelist while it runs."""

import hashlib
import os
import socket
import time

import pytest

from harness import Kestd, System, run_kestd, wait_for
from nodelist_env import DOWN_ADDR, DOWN_BASE, HOLD_ADDR, HOLD_BASE, SYS, nodelist
from proxies import A_ADDR, B_ADDR, B_BASE, log_lines, start_server


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def systems(tmp_path, nodelist_path, extra=""):
    a = System(tmp_path / "a", address=A_ADDR)
    a.write_config(f"nodelist fidonet {nodelist_path}\n{extra}")
    b = System(tmp_path / "b", address=B_ADDR)
    return a, b


def test_crash_mail_reaches_a_node_known_only_from_the_nodelist(tmp_path):
    """30,000 entries; B has no node line at A, nor A at B. A's poll run delivers B's crash
    packet; the Down and the Hold node's packets stay and neither is called, and the run
    ends telling of the node it held."""
    nl_dir = tmp_path / "nodelist"
    nl_dir.mkdir()
    a, b = systems(tmp_path, nl_dir / "nodelist.*")
    entries = nodelist(nl_dir / "nodelist.100", b.port, down_port=b.port)
    packet = a.outbound / f"{B_BASE}.cut"
    packet.write_bytes(os.urandom(4321))
    want = sha256(packet)
    down_packet = a.outbound / f"{DOWN_BASE}.cut"
    down_packet.write_bytes(os.urandom(1234))
    hold_packet = a.outbound / f"{HOLD_BASE}.cut"
    hold_packet.write_bytes(os.urandom(1234))

    with start_server(b):
        r = run_kestd(["-vvv", "-p", a.config], cwd=a.root, timeout=60)
        assert r.returncode == 2, r.stderr
        assert f"poll: 1 call(s), 0 failed, 0 busy; held: {HOLD_ADDR}; busy: -\n" in r.stderr
        b.wait_log(r"done \(from 2:5020/1@fidonet, OK, S/R: 0/1 \(0/4321 bytes\)\)")

    assert f"nodelist fidonet {nl_dir}/nodelist.100: {entries} entries" in r.stdout
    got = list(b.inbound_nonsecure.iterdir())
    assert [sha256(p) for p in got] == [want]
    assert not packet.exists() and down_packet.exists() and hold_packet.exists()
    msgs = log_lines(a.log_text())
    assert msgs.count(f"call to {B_ADDR}") == 1
    assert f"trying 127.0.0.1, port {b.port}..." in msgs
    assert f"call to {DOWN_ADDR}" not in msgs
    assert f"{DOWN_ADDR} is Down in the nodelist, not called" in msgs
    assert f"call to {HOLD_ADDR}" not in msgs
    assert f"{HOLD_ADDR} is Hold in the nodelist, held" in msgs
    assert sum(m.startswith("done (from") for m in log_lines(b.log_text())) == 1


@pytest.mark.parametrize("first", ["listed", "defnode"])
def test_a_newer_nodelist_changes_the_host_while_the_daemon_runs(tmp_path, first):
    """B is called at a dead port, which the old nodelist gives (listed) or, B not being in
    it, the default node lends (defnode); the newer nodelist's host is called next."""
    nl_dir = tmp_path / "nodelist"
    nl_dir.mkdir()
    refused = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    refused.bind(("127.0.0.1", 0))  # bound, never listening: calls are refused
    dead_port = refused.getsockname()[1]
    lent = first == "defnode"
    a, b = systems(tmp_path, nl_dir / "nodelist.*",
                   extra=f"defnode 127.0.0.1:{dead_port}\n" if lent else "")
    old = nl_dir / "nodelist.100"
    nodelist(old, None if lent else dead_port, size=50)
    past = time.time() - 3600
    os.utime(old, (past, past))
    packet = a.outbound / f"{B_BASE}.cut"
    packet.write_bytes(os.urandom(2222))
    want = sha256(packet)
    try:
        with start_server(b), Kestd(["-c", a.config], cwd=a.root):
            a.wait_log(rf"trying 127\.0\.0\.1, port {dead_port}\.\.\.", timeout=20)
            a.wait_log(r"unable to connect to 127\.0\.0\.1:%d: Connection refused" % dead_port)
            nodelist(nl_dir / "nodelist.101", b.port, size=50)
            a.wait_log(r"done \(to 2:5020/2@fidonet, OK, S/R: 1/0 \(2222/0 bytes\)\)", timeout=30)
            wait_for(lambda: not packet.exists(), what="the packet sent and removed")
    finally:
        refused.close()
    msgs = log_lines(a.log_text())
    assert f"nodelist {nl_dir}/nodelist.101: 50 entries" in msgs
    assert f"trying 127.0.0.1, port {b.port}..." in msgs
    assert [sha256(p) for p in b.inbound_nonsecure.iterdir()] == [want]


@pytest.mark.parametrize("hosts", ["[::1", "[::1]:99999", "127.0.0.1:65536"])
def test_a_host_list_that_cannot_be_called_fails_the_check(tmp_path, hosts):
    s = System(tmp_path / "k", extra=f"node 2:5020/9 {hosts} -\n")
    line = s.config.read_text().splitlines().index(f"node 2:5020/9 {hosts} -") + 1
    r = run_kestd(["-t", s.config], cwd=s.root)
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert f"{s.config}: {line}: {hosts}: error parsing host list (word 1)" in r.stderr
    assert "configuration OK" not in r.stdout


def test_nodelist_entries_with_flags_that_cannot_be_called_are_bad_lines(tmp_path):
    nl = tmp_path / "nodelist.100"
    nl.write_text("\r\n".join([
        f"Zone,2,Zone_Two,{SYS},CM", f"Host,5020,Net_5020,{SYS}",
        f",2,Bad_Port,{SYS},IBN:127.0.0.1:65536", f",3,Open_Bracket,{SYS},IBN:[::1",
        f",4,Fine,{SYS},IBN:f4.example.net"]) + "\r\n")
    a = System(tmp_path / "a", address=A_ADDR)
    a.write_config(f"nodelist fidonet {nl}\n")
    r = run_kestd(["-p", a.config], cwd=a.root)      # nothing queued: it reads and ends
    assert r.returncode == 0, r.stderr
    msgs = log_lines(a.log_text())
    assert f"{nl}: 3: bad IP flag, line skipped" in msgs
    assert f"{nl}: 4: bad IP flag, line skipped" in msgs
    assert f"nodelist {nl}: 3 entries" in msgs


def test_a_private_node_with_an_ip_flag_is_called_one_without_is_not(tmp_path):
    nl = tmp_path / "nodelist.100"
    a, b = systems(tmp_path, nl)
    nl.write_text("\r\n".join([
        f"Zone,2,Zone_Two,{SYS},CM", f"Host,5020,Net_5020,{SYS}",
        f"Pvt,2,Node_B,{SYS},IBN:127.0.0.1:{b.port}", f"Pvt,5,Node_Five,{SYS},CM"]) + "\r\n")
    packet = a.outbound / f"{B_BASE}.cut"
    packet.write_bytes(os.urandom(3210))
    want = sha256(packet)
    unlisted = a.outbound / "139c0005.cut"
    unlisted.write_bytes(b"for a private node without a host")
    with start_server(b):
        r = run_kestd(["-p", a.config], cwd=a.root, timeout=60)
        b.wait_log(r"done \(from 2:5020/1@fidonet, OK, S/R: 0/1 \(0/3210 bytes\)\)")
    assert [sha256(p) for p in b.inbound_nonsecure.iterdir()] == [want], r.stderr
    assert not packet.exists() and unlisted.exists()
    msgs = log_lines(a.log_text())
    assert "call to 2:5020/5@fidonet" not in msgs
    assert "2:5020/5@fidonet is Pvt in the nodelist, not called" in msgs
