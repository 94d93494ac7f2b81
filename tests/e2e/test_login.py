"""Logins of the real daemon against the independent peer: non-secure, plain and
CRAM-MD5 passwords, the session cipher, every refusal the remote can meet, the -m
switch, the address check, commands out of order, and the calling side's logins."""

import pytest

from harness import SLOW
from kestp_fixtures import (LOCAL, REMOTE, InetdSession, busy_files, calling_system,
                            make_system, node_line, poll_peer)
from peer import M_ADR, M_EOB, M_NUL, M_OK, M_PWD, PeerConfig

PASSWORD = "Sesame42"


def inetd(tmp_path, extra="", args=()):
    system = make_system(tmp_path, extra)
    return system, InetdSession(system, args)


def assert_no_password_in_log(system):
    assert PASSWORD not in system.log_text()
    assert PASSWORD.lower() not in system.log_text().lower()


def test_unlisted_caller_is_non_secure(tmp_path):
    system, s = inetd(tmp_path)
    result, status = s.run_peer(password="-")
    assert status == 0 and result.ok, result.reason
    assert result.login == "non-secure"
    assert "pwd protected session" not in system.log_text()


def test_plain_password_secure_login(tmp_path):
    system, s = inetd(tmp_path, node_line(password=PASSWORD))
    result, status = s.run_peer(password=PASSWORD, cram=False)
    assert status == 0 and result.ok, result.reason
    assert result.login == "secure"
    assert not result.md5_used
    assert "pwd protected session (plain text)" in system.log_text()
    assert_no_password_in_log(system)


def test_cram_md5_secure_login(tmp_path):
    system, s = inetd(tmp_path, node_line(password=PASSWORD))
    result, status = s.run_peer(password=PASSWORD, cram=True)
    assert status == 0 and result.ok, result.reason
    assert result.login == "secure" and result.md5_used
    assert result.remote.pwd is None  # we never send a password on the answering side
    assert "pwd protected session (MD5)" in system.log_text()
    assert_no_password_in_log(system)


def test_cipher_with_cram_md5_both_ways(tmp_path):
    system, s = inetd(tmp_path, node_line(password=PASSWORD))
    result, status = s.run_peer(password=PASSWORD, cram=True, crypt=True)
    assert status == 0 and result.ok, result.reason
    assert result.crypt
    assert result.violations == []
    log = system.log_text()
    assert "session in CRYPT mode" in log
    assert "done (from 2:5020/2@fidonet, OK" in log


def test_cipher_refused_without_cram(tmp_path):
    system, s = inetd(tmp_path, node_line(password=PASSWORD))
    result, status = s.run_peer(password=PASSWORD, cram=False, crypt=True)
    assert status == 0 and result.ok, result.reason
    assert not result.crypt
    assert "Crypt allowed only with MD5 authorization" in system.log_text()


@pytest.mark.parametrize("case", [
    dict(name="wrong password", node=node_line(password=PASSWORD),
         peer=dict(password="Wrong", cram=True), error="Bad password"),
    dict(name="wrong plain password", node=node_line(password=PASSWORD),
         peer=dict(password="sesame42", cram=False), error="Bad password"),
    dict(name="missing domain", node="",
         peer=dict(adr_text=" 2:5020/2"), error="Bad address"),
    dict(name="md5 required", node=node_line(password=PASSWORD, options="-md"),
         peer=dict(password=PASSWORD, cram=False), error="You must support MD5"),
    dict(name="inconsistent passwords",
         node=node_line(password=PASSWORD) + node_line("2:5020/3@fidonet", password="Other"),
         peer=dict(addresses=[REMOTE, "2:5020/3@fidonet"], password=PASSWORD, cram=True),
         error="Bad password"),
], ids=lambda c: c["name"])
def test_refused_logins(tmp_path, case):
    system, s = inetd(tmp_path, case["node"])
    result, status = s.run_peer(**case["peer"])
    assert status == 0
    assert not result.ok
    assert result.remote_error == case["error"]
    assert "done (" in system.log_text() and ", failed," in system.log_text()
    assert_no_password_in_log(system)
    assert busy_files(system) == []


def test_busy_address(tmp_path):
    system, s = inetd(tmp_path)
    busy = system.outbound / "139c0002.bsy"
    busy.write_text("1\n")
    result, status = s.run_peer()
    assert result.remote_busy == "No AKAs in common domains or all AKAs are busy"
    assert busy.exists()  # somebody else's lock stays


def test_no_md5_switch(tmp_path):
    system, s = inetd(tmp_path, node_line(password=PASSWORD), args=["-m"])
    result, status = s.run_peer(password=PASSWORD, cram=True)
    assert status == 0 and result.ok, result.reason
    assert result.remote.challenge is None
    assert not any(o.startswith("CRAM-") for o in result.remote.opts)
    assert result.login == "secure" and not result.md5_used


@pytest.mark.parametrize("hosts,allowed", [("127.0.0.1", True), ("127.0.0.2", False),
                                           ("localhost;127.0.0.3", True)])
def test_address_check_of_ip_nodes(tmp_path, hosts, allowed):
    system, s = inetd(tmp_path, node_line(hosts=hosts, password=PASSWORD, options="-ip"))
    result, status = s.run_peer(password=PASSWORD)
    assert result.ok == allowed, result.reason
    log = system.log_text()
    assert ("not from allowed remote address" in log) != allowed


def raw_login(system, steps):
    """Send the steps (code, text) as the calling side after reading the banner; return
    the frames received."""
    def body(raw):
        for code, text in steps:
            raw.send_command(code, text.encode())
        got = []
        while True:
            f = raw.read_frame(timeout=10 * SLOW)
            if f is None:
                return got
            got.append(f)
    return InetdSession(system).run_raw(body)


@pytest.mark.parametrize("steps,error", [
    ([(M_PWD, "-")], "Unexpected M_PWD"),
    ([(M_ADR, REMOTE), (M_ADR, "2:5020/3@fidonet")], "Unexpected M_ADR"),
    ([(M_ADR, REMOTE), (M_PWD, "-"), (M_PWD, "-")], "Unexpected M_PWD"),
    ([(M_ADR, REMOTE), (M_OK, "secure")], "Unexpected M_OK"),
], ids=["pwd-before-adr", "second-adr", "second-pwd", "ok-to-answering-side"])
def test_out_of_order_login_commands(tmp_path, steps, error):
    system = make_system(tmp_path)
    frames, status = raw_login(system, [(M_NUL, "VER raw/1 kestp/1.1")] + steps)
    assert status == 0
    assert [f.text for f in frames if f.name == "ERR"] == [error]
    assert "done (" in system.log_text() and ", failed," in system.log_text()
    assert busy_files(system) == []


def test_zero_length_and_unknown_frames_are_skipped(tmp_path):
    system = make_system(tmp_path)

    def body(raw):
        raw.send(b"\x80\x00")                      # a command frame without a code
        raw.send(b"\x80\x04\x0bxyz")               # code 11
        raw.send_command(M_ADR, REMOTE.encode())
        raw.send_command(M_PWD, b"-")
        got = []
        while True:
            f = raw.read_frame(timeout=10 * SLOW)
            if f is None:
                return got
            got.append(f)
            if f.name == "EOB":
                raw.send_command(M_EOB)

    frames, status = InetdSession(system).run_raw(body)
    assert [f.text for f in frames if f.name == "OK"] == ["non-secure"]
    log = system.log_text()
    assert "zero length command from remote (must be at least 1)" in log
    assert "unknown msg type from remote: 11" in log
    assert "done (from 2:5020/2@fidonet, OK" in log


# --- the calling side ---

@pytest.mark.parametrize("cram,crypt", [(False, False), (True, False), (True, True)])
def test_calling_side_secure_login(tmp_path, cram, crypt):
    # a plain password goes only to a node that says -nomd
    options = "-crypt" if crypt else "" if cram else "-nomd"
    system = calling_system(tmp_path, password=PASSWORD, options=options)
    peer = PeerConfig(addresses=[REMOTE], passwords={LOCAL: PASSWORD}, cram=cram, crypt=crypt)
    result, status = poll_peer(system, peer)
    assert status == 0
    assert result.ok, result.reason
    assert result.login == "secure"
    assert result.md5_used == cram
    assert result.crypt == crypt
    if cram:
        assert result.remote.pwd.startswith("CRAM-MD5-")
    else:
        assert result.remote.pwd == PASSWORD
    log = system.log_text()
    assert "done (to 2:5020/2@fidonet, OK" in log
    assert ("session in CRYPT mode" in log) == crypt
    assert_no_password_in_log(system)


def test_calling_side_follows_non_secure_answer(tmp_path):
    # We hold a password and ask for the cipher; the remote has no password for us and
    # says "non-secure": neither side switches the cipher on, and the session works.
    system = calling_system(tmp_path, password=PASSWORD, options="-crypt")
    peer = PeerConfig(addresses=[REMOTE], passwords={}, cram=True, crypt=True)
    result, status = poll_peer(system, peer)
    assert result.ok, result.reason
    assert result.login == "non-secure"
    assert not result.crypt
    log = system.log_text()
    assert "session in CRYPT mode" not in log
    assert "pwd protected session" not in log
    assert "done (to 2:5020/2@fidonet, OK" in log


@pytest.mark.parametrize("options,sent", [("", False), ("-nomd", True)])
def test_answerer_without_a_challenge_gets_no_password(tmp_path, options, sent):
    """Whoever answers a call may be the wrong host: without a CRAM-MD5 challenge it
    proves nothing, so the password stays here unless the node line says -nomd."""
    system = calling_system(tmp_path, extra="try 1\nhold 600\n", password=PASSWORD,
                            options=options)
    (system.outbound / "139c0002.out").write_bytes(b"mail for the real node")
    # a fake answerer that takes any password
    peer = PeerConfig(addresses=[REMOTE], passwords={LOCAL: PASSWORD}, cram=False)
    result, status = poll_peer(system, peer)
    assert result.ok == sent, result.reason
    log = system.log_text()
    if sent:
        assert result.remote.pwd == PASSWORD
        return
    assert result.remote.pwd is None
    assert not result.received and (system.outbound / "139c0002.out").exists()
    assert [m for m in log.splitlines() if m.startswith("?") and
            "2:5020/2@fidonet offered no CRAM-MD5 challenge: the password is not sent in "
            "the clear" in m and "-nomd" in m], log
    tryfile = next(system.outbound.glob("*.try")).read_bytes()
    assert tryfile[5:] == b"CRAM-MD5 is not supported by remote"
    assert_no_password_in_log(system)


def test_calling_side_requires_md5(tmp_path):
    system = calling_system(tmp_path, extra="try 1\nhold 600\n", password=PASSWORD, options="-md")
    peer = PeerConfig(addresses=[REMOTE], passwords={LOCAL: PASSWORD}, cram=False)
    result, status = poll_peer(system, peer)
    assert not result.ok
    log = system.log_text()
    assert "CRAM-MD5 is not supported by remote" in log
    tryfile = next(system.outbound.glob("*.try")).read_bytes()
    assert tryfile[5:] == b"CRAM-MD5 is not supported by remote"


def test_calling_side_without_the_called_address(tmp_path):
    system = calling_system(tmp_path, extra="try 1\nhold 600\n")
    peer = PeerConfig(addresses=["2:5020/3@fidonet"])
    result, status = poll_peer(system, peer)
    assert not result.ok
    assert "called 2:5020/2@fidonet, but remote has no such AKA" in system.log_text()
    tryfile = next(system.outbound.glob("*.try")).read_bytes()
    assert tryfile[5:] == b"Remote has no needed AKA"


# --- which own addresses a remote sees ---

def two_domains(tmp_path, extra=""):
    other = tmp_path / "othernet"
    return (f"domain othernet {other}/outbound 21\naddress 21:1/100@othernet\n"
            f"address 2:5020/100@fidonet\n" + extra)


@pytest.mark.parametrize("policy,seen", [
    ("", [LOCAL, "21:1/100@othernet", "2:5020/100@fidonet"]),
    ("present-akas same-domain\n", [LOCAL, "2:5020/100@fidonet"]),
], ids=["all", "same-domain"])
def test_a_caller_sees_the_addresses_of_its_domains(tmp_path, policy, seen):
    system, s = inetd(tmp_path, two_domains(tmp_path, policy))
    result, status = s.run_peer(password="-")
    assert status == 0 and result.ok, result.reason
    assert result.remote.addresses == seen


@pytest.mark.parametrize("options,seen", [
    ("", [LOCAL, "2:5020/100@fidonet"]),
    ("-akas 2:5020/100@fidonet", ["2:5020/100@fidonet"]),
], ids=["same-domain", "akas"])
def test_a_called_node_sees_the_addresses_its_line_allows(tmp_path, options, seen):
    system = calling_system(tmp_path, extra=two_domains(tmp_path, "present-akas same-domain\n"),
                            options=options)
    peer = PeerConfig(addresses=[REMOTE], called_address=seen[0])
    result, status = poll_peer(system, peer)
    assert result.ok, result.reason
    assert result.remote.addresses == seen
    # the session's records keep the address the call was made for
    assert "done (to 2:5020/2@fidonet, OK" in system.log_text()


def test_an_answered_akas_list_goes_out_after_the_callers_addresses(tmp_path):
    system = make_system(tmp_path, two_domains(tmp_path) + node_line(
        options="-akas 21:1/100@othernet,2:5020/1@fidonet"))

    def body(raw):
        banner = raw.read_until(lambda f: f.name == "NUL" and f.text.startswith("OPT N"))
        raw.send_command(M_NUL, b"VER raw/1 kestp/1.1")
        raw.send_command(M_ADR, REMOTE.encode())
        return banner, raw.read_command("ADR")

    (banner, adr), status = InetdSession(system).run_raw(body)
    assert [f.name for f in banner if f.name == "ADR"] == []   # none before ours arrived
    assert adr.text == " 21:1/100@othernet 2:5020/1@fidonet"
