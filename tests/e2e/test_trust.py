"""Trust on first use inside TLS: the key a node showed in its first password-protected
session is recorded, and a later call meeting another key is refused before any password
or file goes out. A pin, and a line deleted by the sysop, still let a new key in."""

import os
import stat

from kestp_fixtures import LOCAL, calling_system, poll_peer
from peer import PeerConfig
from proxies import log_lines, read_try
from test_tls import make_cert, server_context, spki_pin

PASSWORD = "tofu-Secret"
NODE = "2:5020/2@fidonet"


def call_with(system, certs, options):
    """One poll of the node by kestd, answered by the peer inside TLS on certs."""
    for f in list(system.outbound.glob("139c0002.[ht][lr][dy]")):
        f.unlink()                        # the last refusal's hold and try files
    system.node_args["options"] = options
    (system.outbound / "139c0002.out").write_bytes(b"mail " * 200)
    pwd = system.node_args["password"]
    peer = PeerConfig(tls=server_context(*certs), passwords={LOCAL: pwd} if pwd != "-" else {})
    start = len(system.log_text())
    result, status = poll_peer(system, peer)
    return result, log_lines(system.log_text()[start:])


def test_a_changed_key_is_refused_after_the_first_session(tmp_path):
    first = make_cert(tmp_path / "first")
    second = make_cert(tmp_path / "second")
    system = calling_system(tmp_path, extra="try 1\nhold 600\n", password=PASSWORD,
                            options="-tls")
    known = system.root / "tls-known-nodes"     # beside the outbound

    r, lines = call_with(system, first, "-tls")
    assert r.ok, r
    assert known.read_text() == f"{NODE} {spki_pin(first[0])}\n"
    assert stat.S_IMODE(known.stat().st_mode) == 0o600
    assert f"recorded the TLS key of {NODE} in {known}" in lines

    # the same key again: the session runs, the file stays as it is
    r, _ = call_with(system, first, "-tls")
    assert r.ok, r
    known.write_text("# kept by the sysop\n" + known.read_text())

    # another key: nothing but the handshake happened
    r, lines = call_with(system, second, "-tls")
    assert not r.ok
    assert r.remote.pwd is None and not r.received and r.frames_in == []
    refusal = [m for m in lines if "other than the one recorded" in m]
    assert refusal == [f"{NODE} showed a TLS key ({spki_pin(second[0])}) other than the one "
                       f"recorded in {known}: call refused; if the node has a new key, "
                       f"delete line 2 of that file to accept it"], lines
    level1 = [l for l in system.log_text().splitlines() if "other than the one" in l]
    assert level1[0].startswith("?")
    assert (system.outbound / "139c0002.out").exists()
    assert read_try(system.outbound / "139c0002.try")[2] == (
        "TLS: the peer's key is not the one recorded for it")
    assert PASSWORD not in system.log_text()

    # a pin overrides what was recorded, and records nothing
    r, _ = call_with(system, second, f"-tls-pin {spki_pin(second[0])}")
    assert r.ok, r
    assert known.read_text().count(NODE) == 1 and spki_pin(first[0]) in known.read_text()

    # the line deleted as the log says: the new key is taken and recorded
    known.write_text("# kept by the sysop\n")
    r, _ = call_with(system, second, "-tls")
    assert r.ok, r
    assert known.read_text() == f"# kept by the sysop\n{NODE} {spki_pin(second[0])}\n"


def test_no_key_is_recorded_without_a_password_and_the_named_file_is_used(tmp_path):
    certs = make_cert(tmp_path / "c")
    known = tmp_path / "keys" / "known"
    os.makedirs(known.parent)
    system = calling_system(tmp_path, extra=f"tls-known-nodes {known}\ntry 1\nhold 600\n",
                            options="-tls")
    r, _ = call_with(system, certs, "-tls")
    assert r.ok and r.login == "non-secure", r
    assert not known.exists() and not (system.root / "tls-known-nodes").exists()
    # with a password the named file is used
    system.node_args["password"] = PASSWORD
    r, _ = call_with(system, certs, "-tls")
    assert r.ok and r.login == "secure", r
    assert known.read_text() == f"{NODE} {spki_pin(certs[0])}\n"
