"""Both address families: answering, listen lines, calling, the address check, proxies.

Only ::1 and 127.0.0.1 are used. The names v6only.kestd.example (::1 only) and
dual.kestd.example (::1 and 127.0.0.1) come from the private hosts file that
scripts/deps.sh `offline' gives the test run; tests that need them are skipped without it.
"""

import os
import re
import socket
import subprocess

import pytest

from harness import KESTD_BIN, SLOW, Kestd, System, free_port, run_kestd
from peer import Peer, PeerConfig
from proxies import (A_ADDR, DANTED, PAIR_PASSWORD, TINYPROXY, Danted, Pair, Tinyproxy,
                     have, log_lines, start_server)


def resolves_to(name):
    try:
        return {ai[4][0] for ai in socket.getaddrinfo(name, None, type=socket.SOCK_STREAM)}
    except socket.gaierror:
        return set()


def need_name(name, addrs):
    if resolves_to(name) != addrs:
        pytest.skip(f"{name} does not resolve to {addrs} here (run the tests through "
                    "scripts/test, whose private hosts file names it)")


def a_calls(pair, hosts, extra=""):
    """A's host list for B becomes hosts (PORT stands for B's port)."""
    text = pair.a.config.read_text()
    port = pair.b.port
    pair.a.config.write_text(
        text.replace(f"127.0.0.1:{port}", hosts.replace("PORT", str(port))) + extra)


def messages(system):
    return log_lines(system.log_text())


def test_default_listener_takes_both_families(tmp_path):
    """Without listen lines one socket answers IPv4 (shown as IPv4) and IPv6 peers."""
    b = System(tmp_path / "b")
    with start_server(b):
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            with socket.socket(family) as s:
                s.connect((host, b.port))
                s.recv(1)  # the banner: the session child runs
        b.wait_log(r"session with \[::1\] \(\[::1\]\)")
        log = messages(b)
    assert "incoming from 127.0.0.1 (127.0.0.1)" in log, log
    assert "session with 127.0.0.1 (127.0.0.1)" in log, log
    assert "incoming from [::1] ([::1])" in log, log
    assert not any("::ffff:" in m for m in log), log


def test_listen_lines_bind_only_what_they_name(tmp_path):
    p4, p6 = free_port(), free_port()
    b = System(tmp_path / "b", extra=f"listen 127.0.0.1:{p4}\nlisten [::1]:{p6}\n")
    with start_server(b, listening=f"127.0.0.1:{p4} [::1]:{p6}"):
        for family, host, port in ((socket.AF_INET, "127.0.0.1", p4),
                                   (socket.AF_INET6, "::1", p6)):
            with socket.create_connection((host, port), timeout=5) as s:
                s.recv(1)
        # the iport itself, and each address on the other's port, are not bound
        for family, host, port in ((socket.AF_INET, "127.0.0.1", b.port),
                                   (socket.AF_INET, "127.0.0.1", p6),
                                   (socket.AF_INET6, "::1", p4)):
            with socket.socket(family) as s, pytest.raises(ConnectionRefusedError):
                s.connect((host, port))
        b.wait_log(r"session with \[::1\]")
    assert "incoming from 127.0.0.1 (127.0.0.1)" in messages(b)


def test_a_host_name_in_listen_binds_its_addresses(tmp_path):
    need_name("dual.kestd.example", {"::1", "127.0.0.1"})
    b = System(tmp_path / "b", extra="listen dual.kestd.example\n")
    p = b.port
    with start_server(b, listening=f"[::1]:{p} 127.0.0.1:{p}"):
        for host in ("::1", "127.0.0.1"):
            with socket.create_connection((host, p), timeout=5) as s:
                s.recv(1)


@pytest.mark.parametrize("listen, message", [
    ("[::1]:{busy}", "bind: [::1]:{busy}: Address already in use"),
    ("127.0.0.1 [::1]:{busy}", "bind: [::1]:{busy}: Address already in use"),
    ("192.0.2.1", "bind: 192.0.2.1:{port}: Cannot assign requested address"),
    ("no-such-host.invalid", "listen no-such-host.invalid: unknown host"),
    ("[::1", "kestd.conf: 17: [::1: incorrect listen address"),
])
def test_a_listen_address_that_cannot_be_bound_is_fatal(tmp_path, listen, message):
    with socket.socket(socket.AF_INET6) as busy:
        busy.bind(("::1", 0))
        busy.listen(1)
        bport = busy.getsockname()[1]
        b = System(tmp_path / "b", extra=f"listen {listen.format(busy=bport)}\n")
        r = run_kestd(["-s", b.config], cwd=b.root)
    assert r.returncode == 1, r.stderr
    assert message.format(busy=bport, port=b.port) in r.stderr, r.stderr
    assert ("servmgr started" in b.log_text()) == (listen != "[::1")


@pytest.mark.parametrize("family", ["IPv6", "IPv4"])
def test_kestd_calls_kestd_over_either_family(tmp_path, family):
    """One configuration of A; B answers on both families, or on IPv4 only."""
    b_extra = "" if family == "IPv6" else "listen 127.0.0.1\n"
    pair = Pair(tmp_path / "pair", b_extra=b_extra)
    port = pair.b.port
    a_calls(pair, "[::1]:PORT,127.0.0.1:PORT")
    pair.fill()
    if family == "IPv6":
        b = start_server(pair.b)
    else:
        b = start_server(pair.b, listening=f"127.0.0.1:{port}")
    with b:
        r = pair.call()
    a_log, b_log = messages(pair.a), messages(pair.b)
    assert a_log.index(f"trying [::1], port {port}...") < a_log.index("connected"), a_log
    if family == "IPv6":
        pair.check_exchange(r)
        assert f"trying 127.0.0.1, port {port}..." not in a_log
        assert "session with [::1] ([::1])" in a_log
        assert "incoming from [::1] ([::1])" in b_log
    else:
        pair.check_exchange(r)  # the failed attempt is forgotten with the session
        assert f"unable to connect to [::1]:{port}: Connection refused" in a_log
        assert (a_log.index(f"unable to connect to [::1]:{port}: Connection refused")
                < a_log.index(f"trying 127.0.0.1, port {port}...")
                < a_log.index("connected")), a_log
        assert "incoming from 127.0.0.1 (127.0.0.1)" in b_log


def test_a_name_with_only_an_ipv6_address_is_called(tmp_path):
    need_name("v6only.kestd.example", {"::1"})
    pair = Pair(tmp_path / "pair")
    port = pair.b.port
    a_calls(pair, "v6only.kestd.example:PORT")
    pair.fill()
    with start_server(pair.b):
        r = pair.call()
    pair.check_exchange(r)
    a_log = messages(pair.a)
    assert a_log.index("resolving `v6only.kestd.example'...") < a_log.index(
        f"trying [::1], port {port}..."), a_log


@pytest.mark.parametrize("allowed, caller_host, accepted", [
    ("[::1]", "[::1]", True),
    ("127.0.0.1,[::1]", "[::1]", True),
    ("v6only.kestd.example", "[::1]", True),
    ("dual.kestd.example", "127.0.0.1", True),   # a mapped peer checked as IPv4
    ("127.0.0.1", "[::1]", False),
    ("[::2]", "[::1]", False),
    ("[::1]", "127.0.0.1", False),
])
def test_ip_check_of_both_families(tmp_path, allowed, caller_host, accepted):
    for name in ("v6only.kestd.example", "dual.kestd.example"):
        if name == allowed:
            need_name(name, {"v6only.kestd.example": {"::1"},
                             "dual.kestd.example": {"::1", "127.0.0.1"}}[name])
    pair = Pair(tmp_path / "pair", b_extra=f"node {A_ADDR} {allowed} {PAIR_PASSWORD} -ip\n")
    a_calls(pair, f"{caller_host}:PORT")
    pair.fill()
    refused = f"addr: {A_ADDR} (not from allowed remote address)"
    with start_server(pair.b):
        if accepted:
            r = pair.call()
        else:
            # the caller sees a closed connection and would call again and again
            with Kestd(["-p", pair.a.config], cwd=pair.a.root):
                pair.b.wait_log(re.escape(refused))
    if accepted:
        pair.check_exchange(r)
        assert refused not in messages(pair.b)
    else:
        assert list(pair.b.inbound.iterdir()) == []
        assert "done (to " in pair.a.log_text()


def ipv6_route(tmp_path, kind):
    """Servers on ::1 and A's settings for them."""
    d = tmp_path / "srv"
    if kind == "proxy":
        srv = Tinyproxy(d, family=socket.AF_INET6)
        return srv, f"proxy [::1]:{srv.port}\n"
    srv = Danted(d, "none", family=socket.AF_INET6)
    return srv, f"socks [::1]:{srv.port}{'/' if kind == 'socks5' else ''}\n"


@pytest.mark.skipif(not (have(TINYPROXY) and have(DANTED)),
                    reason="tinyproxy and dante-server are needed (scripts/deps.sh installs them)")
@pytest.mark.parametrize("kind", ["proxy", "socks5", "socks4"])
def test_proxies_to_an_ipv6_target(tmp_path, kind):
    pair = Pair(tmp_path / "pair", a_extra="hold 3600\n")
    port = pair.b.port
    srv, settings = ipv6_route(tmp_path, kind)
    with srv:
        a_calls(pair, "[::1]:PORT", settings)
        pair.fill()
        with start_server(pair.b):
            r = pair.call()
    a_log = messages(pair.a)
    if kind == "socks4":
        assert r.returncode == 2  # the calls failed
        assert "socks4 cannot reach the IPv6 address [::1]" in a_log, a_log
        assert re.search(r"unable to connect to \S+: Address family not supported by protocol",
                         "\n".join(a_log)), a_log
        assert "done (from" not in pair.b.log_text()
        return
    pair.check_exchange(r)
    hop = "proxy" if kind == "proxy" else "socks5"
    assert a_log.index(f"connected to {hop} [::1]:{srv.port}") < a_log.index("connected")
    if kind == "proxy":
        assert re.search(r"CONNECT \[::1\]:%d\b" % port, srv.log()), srv.log()
    else:
        assert re.search(r"pass\(\d+\): tcp/connect \[: .* -> .* ::1\.%d\b" % port,
                         srv.log()), srv.log()
    assert "incoming from [::1] ([::1])" in messages(pair.b)


@pytest.mark.parametrize("bound, caller, shown", [
    ("::1", "::1", "[::1]"),
    ("::", "127.0.0.1", "127.0.0.1"),  # mapped by a socket of both families
    ("127.0.0.1", "127.0.0.1", "127.0.0.1"),
])
def test_inetd_role_takes_a_connection_of_either_family(tmp_path, bound, caller, shown):
    b = System(tmp_path / "b")
    family = socket.AF_INET6 if ":" in bound else socket.AF_INET
    with socket.socket(family) as lsock:
        if family == socket.AF_INET6:
            lsock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        lsock.bind((bound, 0))
        lsock.listen(1)
        csock = socket.create_connection((caller, lsock.getsockname()[1]), timeout=10)
        asock, _ = lsock.accept()
    with asock:
        daemon = Kestd(["-i", b.config], cwd=b.root, stdin=asock)
    try:
        with csock:
            r = Peer(PeerConfig(addresses=["2:5020/2@fidonet"], password="-")).run(
                csock, calling=True)
        assert r.outcome == "ok", r.reason
        assert daemon.wait(30) == 0
    finally:
        daemon.stop()
    assert f"session with {shown} ({shown})" in messages(b), b.log_text()


def test_backresolv_names_an_ipv6_peer(tmp_path):
    try:
        name = socket.gethostbyaddr("::1")[0]
    except OSError:
        name = "[::1]"
    b = System(tmp_path / "b", extra="backresolv\n")
    with start_server(b):
        with socket.socket(socket.AF_INET6) as s:
            s.connect(("::1", b.port))
            s.recv(1)
        b.wait_log(r"session with ")
    log = messages(b)
    assert f"incoming from {name} ([::1])" in log, log
    assert f"session with {name} ([::1])" in log, log


@pytest.mark.skipif(not have(DANTED), reason="dante-server is needed")
def test_socks5_resolves_a_name_unknown_here(tmp_path):
    """The caller's own hosts file lacks the name; danted's has it (address type 3)."""
    need_name("v6only.kestd.example", {"::1"})
    if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"]).returncode != 0:
        pytest.skip("a hosts file of the caller's own needs root and a mount namespace")
    hosts = tmp_path / "caller-hosts"
    hosts.write_text("127.0.0.1 localhost\n")
    pair = Pair(tmp_path / "pair")
    with Danted(tmp_path / "srv", "none", family=socket.AF_INET6) as srv:
        a_calls(pair, "v6only.kestd.example:PORT",
                f"socks [::1]:{srv.port}/\nsocks-remote-names\n")
        pair.fill()
        with start_server(pair.b):
            r = subprocess.run(
                ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"',
                 str(hosts), KESTD_BIN, "-p", str(pair.a.config)],
                cwd=pair.a.root, capture_output=True, text=True, timeout=60 * SLOW)
        danted_log = srv.log()
    pair.check_exchange(r)
    a_log = messages(pair.a)
    port = pair.b.port
    assert (a_log.index("v6only.kestd.example: no address here, the socks server resolves it")
            < a_log.index(f"trying v6only.kestd.example, port {port}...")
            < a_log.index(f"connected to socks5 [::1]:{srv.port}")), a_log
    assert re.search(r"-> .*::1\.%d\b" % port, danted_log), danted_log
