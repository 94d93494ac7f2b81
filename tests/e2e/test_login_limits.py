"""Remotes that never log in cannot hold the server: a session must complete its login
within login-timeout however busy the remote keeps it, and only maxlogins-per-ip sessions
from one address may be logging in at a time. The server serves a real caller afterwards.
"""

import time

from fault_env import HostileServer, logged_in
from harness import SLOW
from peer import M_ADR, M_NUL, Peer, encode_command
from transfer_env import PASSWORD, PEER, make_system, peer_config


def level1(log, text):
    return [line for line in log.splitlines() if line.startswith("?") and text in line]


def test_dribbling_caller_is_dropped_at_the_login_timeout(tmp_path):
    # timeout stays 20 s: one byte a second never lets the session fall silent
    system = make_system(tmp_path / "k", extra="login-timeout 3\n")
    server = HostileServer(system, tmp_path)
    banner = (encode_command(M_NUL, b"SYS dribbler " + b"d" * 30)
              + encode_command(M_ADR, PEER.encode()))
    started = time.monotonic()
    with server.connect() as raw:
        try:
            raw.send_dribble(banner, pause=1.0)
        except OSError:
            pass                                # kestd hung up in the middle
        took = time.monotonic() - started
        while raw.read_frame(timeout=20 * SLOW) is not None:
            pass
    assert took < 15 * SLOW, took
    server.wait_sessions(2)
    log = system.log_text()
    assert level1(log, "login not complete after 3 s: session ended"), log
    assert "timeout!" not in log
    res = Peer(peer_config(tmp_path)).call(system.port)
    assert res.ok, res
    server.finish()


def test_sessions_logging_in_from_one_address_are_limited(tmp_path):
    system = make_system(tmp_path / "k", extra="maxlogins-per-ip 2\n")
    server = HostileServer(system, tmp_path)
    conns = [server.connect() for _ in range(4)]
    try:
        # the first two get a session (their banner); the others are closed at once
        for c in conns[:2]:
            assert c.read_frame() is not None
        for c in conns[2:]:
            assert c.read_frame(timeout=10 * SLOW) is None
        # a login completed makes room for the next caller from that address
        frames = logged_in(conns[0], PEER, PASSWORD)
        assert [f.text for f in frames if f.name == "OK"] == ["secure"]
        late = server.connect()
        conns.append(late)
        late.read_until(lambda f: f.name == "ADR")
        assert server.connect().read_frame(timeout=10 * SLOW) is None
    finally:
        for c in conns:
            c.close()
    server.wait_sessions(4)
    log = system.log_text()
    assert len(level1(log, "refused 127.0.0.1: 2 sessions from it are logging in")) == 3, log
    res = Peer(peer_config(tmp_path)).call(system.port)
    assert res.ok, res
    server.finish()
