"""Remotes that never log in cannot hold the server: a session must complete its login
within login-timeout however busy the remote keeps it, and only maxlogins-per-ip sessions
from one address may be logging in at a time; an address that keeps guessing passwords is
refused at accept, and refusals write a line a minute at most. The server serves a real
caller afterwards.
"""

import socket
import ssl
import time

from fault_env import HostileServer, logged_in
from harness import SLOW, free_port, wait_for
from kestp_fixtures import make_system as tls_system
from kestp_fixtures import node_line
from peer import M_ADR, M_NUL, Peer, PeerConfig, RawConnection, encode_command
from test_tls import PASSWORD as TLS_PASSWORD
from test_tls import client_context, listener_lines, make_cert, start_tls_server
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
    # three refusals within a minute: one line
    assert len(level1(log, "refused 127.0.0.1: 2 sessions from it are logging in")) == 1, log
    res = Peer(peer_config(tmp_path)).call(system.port)
    assert res.ok, res
    server.finish()


def test_tls_handshakes_hold_a_login_slot_only_while_they_last(tmp_path):
    """On the TLS port the handshake counts as logging in: a silent connection holds its
    address's slot for login-timeout, not for the much longer `timeout', and a handshake
    that failed gives the slot back at once."""
    port = free_port()
    system = tls_system(tmp_path, listener_lines(port, *make_cert(tmp_path / "certs"))
                        + node_line(password=TLS_PASSWORD)
                        + "timeout 120\nlogin-timeout 3\nmaxlogins-per-ip 1\n")
    tls_peer = PeerConfig(tls=client_context(), password=TLS_PASSWORD)
    with start_tls_server(system, port) as srv:
        def probes_gone():
            # the start probed both ports: each was taken or refused, and every child is gone
            log = system.log_text()
            taken = log.count("incoming from")
            return (taken + log.count("sessions from it are logging in") >= 2
                    and taken == log.count("downing server"))
        wait_for(probes_gone, what="the start's port probes gone")
        assert Peer(tls_peer).call(port).ok
        seen = system.log_text().count("incoming from")
        t0 = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=30 * SLOW) as silent:
            wait_for(lambda: system.log_text().count("incoming from") > seen,
                     what="the silent connection's child")
            # while it is in its handshake, its address has no slot left
            with RawConnection.connect(system.port, timeout=10 * SLOW) as other:
                assert other.read_frame(timeout=10 * SLOW) is None
            assert silent.recv(100) == b""
        assert 2.5 <= time.monotonic() - t0 < 3 * SLOW + 5
        system.wait_log(r"TLS handshake with 127\.0\.0\.1 failed: timeout")
        # no wait: the failed handshake has given its slot back
        r = Peer(tls_peer).call(port)
        assert r.ok, r
        assert srv.running()
    # one line a minute: the refusal of a start's probe, if there was one, stands for this
    log = system.log_text()
    assert len(level1(log, "refused 127.0.0.1: 1 sessions from it are logging in")) == 1, log


def test_an_address_guessing_passwords_is_refused_at_accept(tmp_path):
    system = make_system(tmp_path / "k")         # bad-login-limit 5 600 by default
    server = HostileServer(system, tmp_path)
    for i in range(5):
        with server.connect() as raw:
            t0 = time.monotonic()
            frames = logged_in(raw, PEER, f"Wr0ng-{i}")
            assert [f.text for f in frames if f.name == "ERR"] == ["Bad password"]
            assert time.monotonic() - t0 >= 0.9  # each guess costs its second
    # the sixth connection, and every one after it, is closed before any banner
    for _ in range(30):
        with server.connect() as raw:
            assert raw.read_frame(timeout=10 * SLOW) is None
    res = Peer(peer_config(tmp_path)).call(system.port)   # even the right password
    assert not res.ok and res.remote.lines == [], res
    server.wait_sessions(6)
    log = system.log_text()
    # one refusal line for the 31 refusals of the minute
    assert len(level1(log, "refused 127.0.0.1: 5 failed logins from it within 600 s")) == 1, log
    assert log.count("incoming from") == 6
    assert "Wr0ng" not in log
    server.finish()


def test_the_tls_handshake_counts_within_the_login_timeout(tmp_path):
    """A peer slow to start its handshake has that much less time for its login: the
    session ends login-timeout after the accept, not after the handshake."""
    port = free_port()
    system = tls_system(tmp_path, listener_lines(port, *make_cert(tmp_path / "certs"))
                        + node_line(password=TLS_PASSWORD) + "timeout 120\nlogin-timeout 6\n")
    with start_tls_server(system, port) as srv:
        t0 = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=30 * SLOW) as s:
            time.sleep(4)                       # the peer's hello comes late
            tls = client_context().wrap_socket(s)
            try:
                while tls.recv(4096):           # the banner, then nothing from us
                    pass
            except (ssl.SSLError, OSError):
                pass
        took = time.monotonic() - t0
        assert srv.running()
    assert 5.5 <= took < 8.5 * SLOW, took      # 10 s when the login's clock began late
    assert level1(system.log_text(), "login not complete after")
