"""kestd as a service: the console format a pipe and the journal get, the check switch -t,
the exit statuses a service manager or cron acts on, and the rate its transfer lines log."""

import os
import re
import signal
import socket
import subprocess
import time

import pytest

from harness import KESTD_BIN, SLOW, VERSION, Kestd, System, run_kestd, wait_port
from peer import PeerConfig, SendFile
from kestp_fixtures import REMOTE, calling_system, poll_peer
from proxies import B_BASE
from transfer_env import MTIME, flow_path, inetd_session, make_system, payload, peer_config

RECORD = r"[!?+\- ] \d\d:\d\d \[\d+\] "


def run_on_pipe(args, journal):
    """Run kestd with stderr on a pipe; JOURNAL_STREAM names that pipe when journal is
    True, another stream when it is "other", nothing when False. Returns (status, stderr)."""
    r, w = os.pipe()
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    env.pop("JOURNAL_STREAM", None)
    if journal:
        st = os.fstat(w if journal is True else 0)
        env["JOURNAL_STREAM"] = f"{st.st_dev}:{st.st_ino}"
    proc = subprocess.Popen([KESTD_BIN] + [str(a) for a in args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=w, env=env)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        err = f.read().decode(errors="replace")
    return proc.wait(timeout=30 * SLOW), err


@pytest.mark.parametrize("journal", [False, True, "other"])
def test_console_records_on_a_pipe_and_in_the_journal(tmp_path, journal):
    sysm = System(tmp_path)
    # -v: level 4 records; -p with an empty outbound ends at once
    status, err = run_on_pipe(["-v", "-p", sysm.config], journal)
    assert status == 0, err
    assert "\r" not in err and " " * 30 not in err
    lines = err.splitlines()
    begin = next(ln for ln in lines if f"BEGIN, kestd/{VERSION}" in ln)
    if journal is True:
        # every line carries its syslog priority: level 4 is informational
        assert all(re.match(r"<[0-7]>" + RECORD, ln) for ln in lines), err
        assert begin.startswith("<6>  ")
    else:
        assert all(re.match(RECORD, ln) for ln in lines), err
        assert begin.startswith("  ")
    # the status lines of a terminal ("scan", "idle") are not written to a pipe
    assert "scan" not in err and "idle" not in err


def test_journal_priority_of_errors(tmp_path):
    sysm = System(tmp_path)
    sysm.config.write_text(sysm.config_text() + "bogus 1\n")
    status, err = run_on_pipe([sysm.config], True)
    assert status == 1
    assert re.search(r"^<3>! \d\d:\d\d \[\d+\] .*: \d+: bogus: unknown keyword$", err, re.M), err


MAX_INCLUDE_LEVEL = 8  # include lines nested deeper are refused


def test_check_reports_every_problem_and_touches_nothing(tmp_path):
    sysm = System(tmp_path, extra="pid-file {}\n".format(tmp_path / "kestd.pid"))
    (tmp_path / "more.conf").write_text("rescan-delay 5\nnosuchword x\n")
    (tmp_path / "pw").write_text("2:5020/7 secret\n")
    (tmp_path / "pw").chmod(0o600)
    text = sysm.config_text().replace('sysop "Test Sysop"\n', "")
    # more include lines without a file than may nest: each is one problem, and the
    # include after them still reads its file
    bad_includes = MAX_INCLUDE_LEVEL + 1
    sysm.config.write_text(text + "include\n" * bad_includes +
                           f"include {tmp_path / 'more.conf'}\n"
                           "timeout 0\n"
                           f"passwords {tmp_path / 'pw'}\n"
                           f"passwords {tmp_path / 'nopw'}\n"
                           "node 2:5020/7 - - -zz\n"
                           f"nodelist fidonet {tmp_path / 'nodelists'}/nodelist.*\n"
                           f"tls-port 24553\ntls-cert {tmp_path / 'no.pem'}\n"
                           f"tls-key {tmp_path / 'no.key'}\n")
    before = sorted(p.name for p in tmp_path.rglob("*"))
    r = run_kestd(["-t", sysm.config])
    assert r.returncode == 1
    n = len(text.splitlines())
    expected = [rf"kestd\.conf: {n + i}: filename expected" for i in range(1, bad_includes + 1)]
    n += bad_includes
    expected += [
        rf"more\.conf: 2: nosuchword: unknown keyword",
        rf"kestd\.conf: {n + 2}: 0: incorrect value",
        rf"kestd\.conf: {n + 4}: unable to open password file \(.*nopw\)",
        rf"kestd\.conf: {n + 5}: -zz: unknown option for `node' keyword",
        r"kestd\.conf: sysop should be defined",
        rf"nodelist {tmp_path}/nodelists/nodelist\.\*: .*No such file or directory",
        rf"tls-cert {tmp_path}/no\.pem: ",
    ]
    got = [ln for ln in r.stderr.splitlines() if re.match(RECORD, ln)]
    assert len(got) == len(expected), r.stderr
    for line, rx in zip(got, expected):
        assert re.search(rx, line), (rx, line)
    assert "configuration OK" not in r.stdout
    # neither the log file nor the pid file, nor anything else, was written
    assert sorted(p.name for p in tmp_path.rglob("*")) == before


def test_check_of_a_sound_configuration_beside_a_running_daemon(tmp_path):
    sysm = System(tmp_path)
    with Kestd(["-s", sysm.config]):
        wait_port(sysm.port)
        sysm.wait_log(r"rc\(\d+\)=")  # the probe's session is over
        size = sysm.log.stat().st_size
        r = run_kestd(["-t", sysm.config])
        assert (r.returncode, r.stdout, r.stderr) == (0, "configuration OK\n", "")
        assert sysm.log.stat().st_size == size


def poll_system(tmp_path, hosts, extra=""):
    a = System(tmp_path / "a")
    a.write_config(f"node {REMOTE} {hosts} -\n" + extra)
    (a.outbound / f"{B_BASE}.flo").write_text("")
    return a


def refused_hosts():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s, f"127.0.0.1:{s.getsockname()[1]}"


def end_of_poll(case, tmp_path):
    """Run one poll-mode case; returns (exit status, console, log)."""
    if case == "empty":
        a = System(tmp_path / "a")
        r = run_kestd(["-p", a.config])
    elif case == "call failed":
        keep, hosts = refused_hosts()
        try:
            a = poll_system(tmp_path, hosts, "try 1\nhold 600\n")
            r = run_kestd(["-p", a.config])
        finally:
            keep.close()
    elif case == "held":
        a = poll_system(tmp_path, "127.0.0.1:1")
        (a.outbound / f"{B_BASE}.hld").write_text(str(int(time.time()) + 600))
        r = run_kestd(["-p", a.config])
    elif case == "busy":
        a = poll_system(tmp_path, "127.0.0.1:1")
        # held by a live process (one whose process is gone would be stale)
        (a.outbound / f"{B_BASE}.bsy").write_text(f"{os.getpid()}\n")
        r = run_kestd(["-p", a.config])
    return r.returncode, r.stderr, a.log_text()


@pytest.mark.parametrize("case, status, summary", [
    ("empty", 0, None),
    ("call failed", 2, r"poll: 1 call\(s\), 1 failed, 0 busy; held: 2:5020/2@fidonet; busy: -"),
    ("held", 2, r"poll: 0 call\(s\), 0 failed, 0 busy; held: 2:5020/2@fidonet; busy: -"),
    ("busy", 2, r"poll: 0 call\(s\), 0 failed, 0 busy; held: -; busy: 2:5020/2@fidonet"),
])
def test_poll_exit_status(tmp_path, case, status, summary):
    got, console, log = end_of_poll(case, tmp_path)
    assert got == status, (console, log)
    assert "the queue is empty, quitting..." in log
    if summary is None:
        assert console == ""
        return
    # one line on the console (conlog is 0), the same record in the log
    assert re.fullmatch(summary + "\n", console), console
    assert re.search(r"\? .* " + summary, log)


def test_poll_after_good_and_failed_sessions(tmp_path):
    # a session that ends well: 0; one the remote ends with an error: 2
    a = calling_system(tmp_path / "ok")
    _, status = poll_peer(a, PeerConfig())
    assert status == 0, a.log_text()
    b = calling_system(tmp_path / "bad", extra="try 1\nhold 600\n")
    _, status = poll_peer(b, PeerConfig(busy="Busy now"))
    assert status == 2, b.log_text()
    assert re.search(r"poll: 1 call\(s\), 1 failed", b.log_text())


@pytest.mark.parametrize("args, sig, status", [
    (["-s"], signal.SIGTERM, 0),
    (["-s"], signal.SIGINT, 0),
    ([], signal.SIGTERM, 0),       # server manager with its client manager child
    (["-c"], signal.SIGTERM, 0),
])
def test_a_requested_stop_is_a_success(tmp_path, args, sig, status):
    sysm = System(tmp_path)
    with Kestd(args + [sysm.config]) as k:
        sysm.wait_log("clientmgr started" if args != ["-s"] else "servmgr started")
        k.signal(sig)
        assert k.wait(20) == status, k.stderr
    assert f"got signal #{int(sig)}." in sysm.log_text()


def test_errors_keep_status_1(tmp_path):
    sysm = System(tmp_path)
    with Kestd(["-s", sysm.config]):
        wait_port(sysm.port)
        r = run_kestd(["-s", sysm.config])  # the port is taken
    assert r.returncode == 1 and "bind: " in r.stderr
    sysm.config.write_text(sysm.config_text() + "bogus\n")
    assert run_kestd([sysm.config]).returncode == 1


def test_rate_of_the_sent_and_received_lines_counts_fractions_of_a_second(tmp_path):
    # 200 kB each way on loopback take far less than a second: whole seconds would log the
    # size itself as the rate
    system = make_system(tmp_path / "k")
    out = tmp_path / "out.bin"
    out.write_bytes(payload(200000, 1))
    flow_path(system).write_text(f"{out}\n")
    files = [SendFile("in.bin", data=payload(200000, 2), mtime=MTIME)]
    res, status = inetd_session(system, peer_config(tmp_path, files=files))
    assert res.ok and status == 0, res
    log = system.log_text()
    for what in ("rcvd: in.bin", f"sent: {out}"):
        m = re.search(re.escape(what) + r" \(200000, ([\d.]+) CPS, ", log)
        assert m, (what, log)
        assert float(m.group(1)) > 200000, m.group(0)
