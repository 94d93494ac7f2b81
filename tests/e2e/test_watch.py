"""Instant calls: a client manager with a long rescan delay calls as soon as new traffic
or a poll lands in its outbound, and its own busy, try and hold files start nothing."""

import hashlib

from harness import Kestd, wait_for
from proxies import B_ADDR, B_BASE, Pair, log_lines, start_server

UNROUTED = "139c0003.flo"  # 2:5020/3: no node line, so every scan tells it


def scans(system):
    return sum("2:5020/3@fidonet: traffic waits" in m for m in log_lines(system.log_text()))


def test_new_traffic_and_a_poll_by_hand_are_called_at_once(tmp_path):
    pair = Pair(tmp_path, a_extra="rescan-delay 3600\n")
    a = pair.a
    (a.outbound / UNROUTED).write_text("")
    with start_server(pair.b), Kestd([a.config], cwd=a.root):
        wait_for(lambda: scans(a) == 1, what="the first scan")
        # a tosser writes a packet: called within the quiet period, not an hour later
        packet = a.outbound / f"{B_BASE}.out"
        data = b"netmail for B" * 100
        staging = a.root / "staging.pkt"
        staging.write_bytes(data)
        staging.rename(packet)
        a.wait_log(rf"call to {B_ADDR}", timeout=30)
        wait_for(lambda: not packet.exists(), timeout=30, what="the packet sent")
        got = [p for p in pair.b.inbound.iterdir() if p.suffix == ".pkt"]
        assert [hashlib.sha256(p.read_bytes()).digest() for p in got] == [
            hashlib.sha256(data).digest()]
        calls = log_lines(a.log_text()).count(f"call to {B_ADDR}")
        # a poll made beside the running daemon, as "kestd -P" makes it, is called at once
        (a.outbound / f"{B_BASE}.ilo").write_text("")
        wait_for(lambda: log_lines(a.log_text()).count(f"call to {B_ADDR}") == calls + 1,
                 timeout=30, what="the poll's call")
        # three scans: the first, the packet's, the poll's; the busy, try and hold files
        # the sessions wrote started none of their own
        assert scans(a) == 3, a.log_text()
