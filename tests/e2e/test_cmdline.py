"""The command line of the real binary: usage, version, switches and their errors."""

import re

import pytest

from harness import VERSION, System, run_kestd

USAGE_FIRST = "usage: kestd [-CcDipqsv] [-Pnode] config"


@pytest.mark.parametrize("args, status, out, err", [
    ([], 1, USAGE_FIRST, None),
    (["--help"], 1, USAGE_FIRST, None),
    (["-"], 1, USAGE_FIRST, None),
    (["-v"], 0, None, None),
    (["-q"], 1, None, r"kestd: invalid command line: config name must be specified"),
    (["-x", "cfg"], 1, USAGE_FIRST, r"kestd: -x: unknown command line switch"),
    (["--foo", "cfg"], 1, None, r"kestd: --foo: unknown command line switch"),
    (["cfg", "-P"], 1, None, r"kestd: -P: missing requred argument"),
    (["-l", "cfg", "-w"], 1, None, r"kestd: -w: missing requred argument"),
    (["-l", "-w", "2h", "cfg"], 1, None, r"kestd: -w: 2h: a number of hours is expected"),
    (["-p", "-s", "cfg"], 1, None, r"-p and -s cannot be used together"),
    (["-ps", "cfg"], 1, None, r"-p and -s cannot be used together"),
])
def test_switches(args, status, out, err):
    r = run_kestd(args)
    assert r.returncode == status, (r.stdout, r.stderr)
    if out is not None:
        assert r.stdout.splitlines()[0] == out
    if err is not None:
        assert re.search(err, r.stderr), r.stderr
        # a fatal record is one line on the console, marked '!'
        assert re.search(r"! \d\d:\d\d \[\d+\] ", r.stderr)


def test_usage_lists_every_switch():
    r = run_kestd([])
    lines = r.stdout.splitlines()
    assert lines[1:16] == [
        "  -D       run as daemon",
        "  -C       exit(3) on config change",
        "  -c       run client only",
        "  -i       run from inetd",
        "  -P node  poll a node",
        "  -p       run client only, poll, quit",
        "  -q       be quiet",
        "  -s       run server only",
        "  -v       be verbose / dump version and quit",
        "  -m       disable CRAM-MD5 authorization",
        "  -t       check the configuration and quit",
        "  -l       list the outbound and the links' health and quit (-l -v: every file)",
        "  -j       with -l: the listing as JSON",
        "  -w HOURS with -l: exit 3 when a node has failed with traffic older than HOURS",
        "           (-l exits 3 too when some traffic has no route)",
    ]
    assert lines[16] == ""


def test_version_banner():
    r = run_kestd(["-v"])
    assert r.returncode == 0
    assert re.fullmatch(
        rf"Kestd {re.escape(VERSION)} \([A-Z][a-z]{{2}} [ 0-9]\d \d{{4}} \d\d:\d\d:\d\d/\w+\)\n", r.stdout), r.stdout


def test_daemon_mode_needs_the_server(tmp_path):
    sysm = System(tmp_path)
    r = run_kestd(["-D", "-c", sysm.config])
    assert r.returncode == 1
    assert "Only server can be run in the daemon mode" in r.stderr


@pytest.mark.parametrize("switches, console_level", [
    (["-vq"], 4), (["-q", "-v"], 4), (["-vv"], 6), (["-q"], None), ([], None)])
def test_verbosity_over_the_configuration(tmp_path, switches, console_level):
    # -p with an empty outbound: the client manager finds nothing and quits at once
    sysm = System(tmp_path)
    r = run_kestd(switches + ["-p", sysm.config])
    assert r.returncode == 0, r.stderr
    assert "the queue is empty, quitting..." in sysm.log_text()
    if console_level is None:
        assert "BEGIN" not in r.stderr
        return
    assert f"BEGIN, kestd/{VERSION}" in r.stderr  # level 4
    # a level-6 record (written at exit) reaches the console only with -vv
    assert ("bsy_remove_all: done" in r.stderr) == (console_level >= 6)


def test_three_v_dump_the_configuration(tmp_path):
    sysm = System(tmp_path, extra='node 2:5020/2 localhost "sec ret" -md\n')
    r = run_kestd(["-vvv", "-p", sysm.config])
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("addr: 2:5020/1@fidonet\n")
    assert re.search(r"^2:5020/2@fidonet +localhost \S+ f - -$", r.stdout, re.M), r.stdout
    assert "sec ret" not in r.stdout + r.stderr + sysm.log_text()


@pytest.mark.parametrize("form", [["-P", "2:5020/100"], ["-P2:5020/100"]])
def test_poll_switch_after_the_configuration(tmp_path, form):
    # the polls are made before the role is chosen, so even a refused role leaves them
    sysm = System(tmp_path)
    r = run_kestd(form + ["-D", "-c", sysm.config])
    assert r.returncode == 1
    assert "Only server can be run in the daemon mode" in r.stderr
    assert "creating a poll for 2:5020/100@fidonet (`i' flavour)" in sysm.log_text()
    assert (sysm.outbound / "139c0064.ilo").exists()


def test_inetd_role_keeps_the_console_off_the_connection(tmp_path):
    # -vv would print records, the queue and progress; under inetd the standard streams
    # are the connection, so nothing but frames may be written there
    from kestp_fixtures import InetdSession, make_system
    from peer import PeerConfig

    system = make_system(tmp_path)
    s = InetdSession(system, args=["-vv"])
    result, status = s.run_peer(PeerConfig(password="-"))
    assert status == 0 and result.ok, result.reason
    assert s.proc.stdout == b"" and s.proc.stderr == b"", (s.proc.stdout, s.proc.stderr)
    assert f"BEGIN, kestd/{VERSION} -i -vv " in system.log_text()
