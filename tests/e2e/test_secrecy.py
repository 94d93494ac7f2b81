"""No password ever shows: not in the log at loglevel 9, not on the console at conlog 9 or
with -vvv (which also dumps the configuration), not in the binary statistics files, on
either side of plain and CRAM-MD5 logins, for passwords read from a passwords file, for
wrong and unasked passwords a remote sends, and for proxy and SOCKS credentials.
"""

import base64
import os
import re

import pytest

from fault_env import (A_ADDR, B_ADDR, SystemUser, danted, sanitizer_reports, tinyproxy,
                       two_daemons)
from harness import Kestd, System, wait_port
from peer import Peer, PeerConfig
from transfer_env import payload, sha, snapshot

NODE_PWD = "N0de-Secr3t"          # A knows it from a passwords file, B from its node line
WRONG_PWD = "Wr0ng-Guess"
UNASKED_PWD = "Unask3d-Pwd"
PROXY_USER, PROXY_PWD = "pxuser", "Pr0xy-Secr3t"
SOCKS_PWD = "S0cks-Secr3t"


def chatty(root):
    """Everything that can be written, written: log and console at 9, progress, queue
    listings, and the binary statistics files."""
    return (f"loglevel 9\nconlog 9\npercents\nprintq\nbinlog {root}/bin.log\n"
            f"fdinhist {root}/in.hist\nfdouthist {root}/out.hist\n")


def leaks(secrets, systems, procs):
    """(where, secret) for every output that holds a secret in any case or as the
    base64 of a proxy's user:password."""
    forms = {s.lower().encode() for s in secrets}
    forms |= {base64.b64encode(f"{PROXY_USER}:{s}".encode()).lower() for s in secrets}
    outputs = {}
    for s in systems:
        for p in s.root.rglob("*"):
            if p.is_file() and p != s.config and p.parent.name != "passwords.d":
                outputs[str(p)] = p.read_bytes()
    for i, proc in enumerate(procs):
        outputs[f"process {i} stdout"] = proc.stdout
        outputs[f"process {i} stderr"] = proc.stderr
    return [(where, f) for where, blob in outputs.items() for f in forms if f in blob.lower()]


def with_passwords_file(system, address, password):
    d = system.root / "passwords.d"
    d.mkdir(exist_ok=True)
    pw = d / "passwords"
    pw.write_text(f"{address} {password}\n")
    return f"passwords {pw}\n"


# ---- kestd to kestd ------------------------------------------------------------------------

@pytest.mark.parametrize("verbosity", ["config", "-vvv"])
@pytest.mark.parametrize("login", ["plain", "cram", "cram-crypt"])
def test_kestd_to_kestd_logins_show_no_password(tmp_path, login, verbosity):
    a, b = two_daemons(tmp_path)
    # A takes B's password from a passwords file instead of its node line
    a.write_config(chatty(a.root) + with_passwords_file(a, B_ADDR, NODE_PWD))
    b.write_config(f"node {A_ADDR} 127.0.0.1:{a.port} {NODE_PWD} "
                   f"{'-crypt' if login == 'cram-crypt' else ''}\n" + chatty(b.root))
    # files both ways, so that every step of a session writes its lines
    src = tmp_path / "src"
    src.mkdir()
    (src / "to-a.zip").write_bytes(payload(70000, 1))
    (src / "to-b.zip").write_bytes(payload(50000, 2))
    (b.outbound / "139c0001.flo").write_text(f"^{src}/to-a.zip\n")
    (a.outbound / "139c0002.flo").write_text(f"^{src}/to-b.zip\n")
    flags = ["-vvv"] if verbosity == "-vvv" else []
    b_flags = flags + (["-m"] if login == "plain" else [])

    server = Kestd(["-s"] + flags + [a.config])
    wait_port(a.port)
    caller = Kestd(["-p"] + b_flags + [b.config])
    try:
        assert caller.wait(60) == 0
        a.wait_log(r"done \(from %s, OK" % re.escape(B_ADDR))
    finally:
        caller.stop()
        server.stop()
    expect = {"plain": "plain text", "cram": "MD5", "cram-crypt": "MD5"}[login]
    for s in (a, b):
        assert f"pwd protected session ({expect})" in s.log_text()
        assert ("session in CRYPT mode" in s.log_text()) == (login == "cram-crypt")
    assert snapshot(a.inbound) == {"to-a.zip": sha(payload(70000, 1))}
    assert snapshot(b.inbound) == {"to-b.zip": sha(payload(50000, 2))}
    if verbosity == "-vvv":
        assert b"addr: 2:5020/2@fidonet" in caller.stdout    # the configuration dump
    else:
        assert b"rcvd msg PWD" in server.stderr              # the console at level 9
    assert leaks([NODE_PWD], [a, b], [server, caller]) == []
    for proc in (server, caller):
        assert sanitizer_reports(proc.stderr) == []


# ---- passwords a remote sends --------------------------------------------------------------

@pytest.mark.parametrize("case", [
    dict(node=NODE_PWD, peer=dict(password=WRONG_PWD, cram=False), error="Bad password"),
    dict(node=NODE_PWD, peer=dict(password=WRONG_PWD, cram=True), error="Bad password"),
    dict(node="-", peer=dict(password=UNASKED_PWD, cram=False), error=None),
], ids=["wrong-plain", "wrong-cram", "unasked"])
def test_passwords_a_remote_sends_are_not_shown(tmp_path, case):
    system = System(tmp_path / "k", address=A_ADDR)
    system.write_config(chatty(system.root) + with_passwords_file(system, B_ADDR, case["node"])
                        if case["node"] != "-" else chatty(system.root))
    for flags in ([], ["-vvv"]):
        server = Kestd(["-s"] + flags + [system.config])
        try:
            wait_port(system.port)
            res = Peer(PeerConfig(called_address=A_ADDR, inbound=str(tmp_path / "peer-in"),
                                  **case["peer"])).call(system.port)
        finally:
            server.stop()
        assert res.remote_error == case["error"]
        assert res.ok == (case["error"] is None)
        assert leaks([NODE_PWD, WRONG_PWD, UNASKED_PWD], [system], [server]) == []
    log = system.log_text()
    if case["error"]:
        assert "the remote's password is incorrect" in log
    else:
        assert "remote sent a password, but none is set for its addresses" in log


# ---- proxy and SOCKS credentials -----------------------------------------------------------

def call_through(tmp_path, setting):
    """kestd -p (once with the configuration at 9, once with -vvv) calls the peer through
    the given proxy/socks lines and sends it a file; returns the system and processes."""
    system = System(tmp_path / "k", address=A_ADDR)
    procs = []
    for n, flags in enumerate(([], ["-vvv"])):
        src = tmp_path / f"through{n}.txt"
        src.write_bytes(b"went through the tunnel %d" % n)
        with Peer(PeerConfig(passwords={A_ADDR: NODE_PWD},
                             inbound=str(tmp_path / "peer-in"))).listen() as listener:
            system.write_config(chatty(system.root) + setting +
                                f"node {B_ADDR} 127.0.0.1:{listener.port} {NODE_PWD}\n")
            (system.outbound / "139c0002.flo").write_text(f"^{src}\n")
            proc = Kestd(["-p"] + flags + [system.config])
            procs.append(proc)
            try:
                res = listener.result(0, timeout=60)
                assert proc.wait(30) == 0
            finally:
                proc.stop()
        assert res.ok, res
        assert [r.name for r in res.received] == [src.name]
        assert sanitizer_reports(proc.stderr) == []
    return system, procs


def test_proxy_credentials_are_not_shown(tmp_path):
    with tinyproxy(tmp_path / "tp", f"BasicAuth {PROXY_USER} {PROXY_PWD}\n") as tp:
        system, procs = call_through(
            tmp_path, f"proxy 127.0.0.1:{tp.port}/{PROXY_USER}/{PROXY_PWD}\n")
    assert f"connected to proxy 127.0.0.1:{tp.port}" in system.log_text()
    assert leaks([PROXY_PWD], [system], procs) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="danted's user name method needs a system user")
def test_socks_credentials_are_not_shown_also_behind_a_proxy(tmp_path):
    name = f"kstd{os.getpid()}"
    with SystemUser(name, SOCKS_PWD) as user:
        assert user.ok, f"could not create the system user {name}"
        with danted(tmp_path / "dt", "username") as dt:
            system, procs = call_through(
                tmp_path / "socks", f"socks 127.0.0.1:{dt.port}/{name}/{SOCKS_PWD}\n")
            assert "Socks5, Auth=2" in system.log_text()
            assert leaks([SOCKS_PWD], [system], procs) == []
            with tinyproxy(tmp_path / "tp", f"BasicAuth {PROXY_USER} {PROXY_PWD}\n") as tp:
                system, procs = call_through(
                    tmp_path / "both", f"proxy 127.0.0.1:{tp.port}/{PROXY_USER}/{PROXY_PWD}\n"
                    f"socks 127.0.0.1:{dt.port}/{name}/{SOCKS_PWD}\n")
            assert leaks([SOCKS_PWD, PROXY_PWD], [system], procs) == []
