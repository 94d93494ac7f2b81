"""kestd calling kestd on loopback: two real daemons with their own configurations."""

import os

from proxies import A_BASE, PAIR_PASSWORD, Pair, log_lines, sha256, start_server


def test_poll_run_empties_both_directions_in_one_session(tmp_path):
    pair = Pair(tmp_path)
    pair.fill()
    with pair.start_b():
        r = pair.call()
    pair.check_exchange(r)
    a_log = log_lines(pair.a.log_text())
    assert a_log.count(f"call to {pair.b.address}") == 1
    assert not any(m.startswith("restoring poll") for m in a_log)


def test_default_role_calls_out_from_its_client_manager(tmp_path):
    """B in the default role has a packet for A: its client manager calls A's server."""
    pair = Pair(tmp_path)
    pair.b.write_config(f"node {pair.a.address} 127.0.0.1:{pair.a.port} {PAIR_PASSWORD}\n")
    packet = pair.b.outbound / f"{A_BASE}.out"
    packet.write_bytes(os.urandom(3333))
    want = sha256(packet)
    with start_server(pair.a) as ka, start_server(pair.b, args=()) as kb:
        pair.b.wait_log(r"done \(to 2:5020/1@fidonet, OK, S/R: 1/0 \(3333/0 bytes\)\)",
                        timeout=30)
        pair.a.wait_log(r"done \(from 2:5020/2@fidonet, OK, S/R: 0/1 \(0/3333 bytes\)\)")
        got = list(pair.a.inbound.iterdir())
        assert len(got) == 1 and sha256(got[0]) == want
        assert not packet.exists()
        assert ka.running() and kb.running()
    b_log = pair.b.log_text()
    cm = int(pair.b.wait_log(r"\[(\d+)\] clientmgr started").group(1))
    caller = int(pair.b.wait_log(r"\[(\d+)\] call to 2:5020/1@fidonet").group(1))
    assert f"[{cm}] started client #1, id={caller}" in b_log
    assert kb.pid not in (cm, caller)
