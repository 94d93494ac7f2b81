"""The long-running roles of the real binary: server manager, restart, pid file, signals."""

import os
import re
import signal
import socket
import time

import pytest

from harness import VERSION, Kestd, System, wait_for, run_kestd
from proxies import process_title


def start_server(tmp_path, extra="", args=("-s",)):
    sysm = System(tmp_path / "a", extra=extra)
    d = Kestd(list(args) + [sysm.config], cwd=sysm.root)
    sysm.wait_log(r"servmgr started")
    sysm.wait_log(r"created .*" if "pid-file" in extra else r"servmgr started")
    return sysm, d


def wait_listening(sysm, pid):
    """Until the server manager's title names its port: it is set once the manager
    listens, after the manager's first look at the configuration's time ("servmgr
    started" comes before both)."""
    want = f"kestd: server manager (listen {sysm.port})"
    wait_for(lambda: process_title(pid) == want, what=want)


def change_config(sysm):
    """Give the configuration a modification time of another second than it had."""
    t = sysm.config.stat().st_mtime + 2
    os.utime(sysm.config, (t, t))


def test_sigterm_removes_pid_file_and_exits_0(tmp_path):
    pid = tmp_path / "kestd.pid"
    sysm, d = start_server(tmp_path, extra=f"pid-file {pid}\n")
    with d:
        wait_for(lambda: pid.exists() and pid.read_text().strip(), what="pid file")
        assert pid.read_text() == f"{d.pid}\n"
        d.signal(signal.SIGTERM)
        assert d.wait() == 0
    assert not pid.exists()
    assert re.search(r"\[%d\] got signal #15\.\n" % d.pid, sysm.log_text())


def test_stale_pid_file_is_replaced(tmp_path):
    pid = tmp_path / "kestd.pid"
    pid.write_text("99999\n")
    sysm, d = start_server(tmp_path, extra=f"pid-file {pid}\n")
    with d:
        sysm.wait_log(r"unexpected pid_file: .*kestd\.pid: unlinked")
        wait_for(lambda: pid.exists() and pid.read_text() == f"{d.pid}\n", what="new pid file")


def test_port_in_use_is_fatal(tmp_path):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", 0))
        s.listen(1)
        sysm = System(tmp_path / "a", port=s.getsockname()[1])
        r = run_kestd(["-s", sysm.config])
        assert r.returncode == 1
        assert "bind: Address already in use" in r.stderr


@pytest.mark.parametrize("args, kept", [
    (("-s", "-D"), "-s"),
    # an address after -P that reads like the switch is an argument, not the switch
    (("-P", "-D", "-s", "-D"), "-P -D -s"),
])
def test_sighup_restarts_with_the_same_arguments_and_port(tmp_path, args, kept):
    sysm, d = start_server(tmp_path, args=args)
    # -D detached: the server manager is the daemon's child; find its pid in the log
    with d:
        m = sysm.wait_log(r"\[(\d+)\] servmgr started")
        mgr = int(m.group(1))
        start = len(sysm.log_text())
        os.kill(mgr, signal.SIGHUP)
        sysm.wait_log(r"servmgr started", start=start)
        wait_listening(sysm, mgr)
        text = sysm.log_text()[start:]
        order = [text.index(x) for x in
                 ("got SIGHUP", "Closing socket # ", "exec ", f"BEGIN, kestd/{VERSION}")]
        assert order == sorted(order), text
        # the -D switch is gone
        assert re.search(r"exec \S+ %s \S+kestd\.conf\n" % re.escape(kept), text), text
        # still answering on the same port
        with socket.create_connection(("127.0.0.1", sysm.port), timeout=5):
            pass
        os.kill(mgr, signal.SIGTERM)
        wait_for(lambda: not os.path.exists(f"/proc/{mgr}") or
                 open(f"/proc/{mgr}/stat").read().split()[2] == "Z", what="manager gone")


def test_checkcfg_restarts_on_touched_config(tmp_path):
    sysm, d = start_server(tmp_path, args=("-s", "-C"))
    with d:
        wait_listening(sysm, d.pid)
        start = len(sysm.log_text())
        change_config(sysm)
        sysm.wait_log(r"kestd\.conf changed! Restart kestd\.\.\.", timeout=10, start=start)
        sysm.wait_log(r"servmgr started", start=start)


def test_deleted_config_does_not_restart(tmp_path):
    sysm, d = start_server(tmp_path, args=("-s", "-C"))
    with d:
        os.unlink(sysm.config)
        time.sleep(2.5)
        assert "changed!" not in sysm.log_text()
        assert d.running()


def test_twenty_callers_at_once_are_all_served(tmp_path):
    from concurrent.futures import ThreadPoolExecutor
    from kestp_fixtures import Server, make_system
    from peer import PeerConfig

    # all of them call from the loopback address, and all may be logging in at once
    system = make_system(tmp_path, extra="maxlogins-per-ip 20\n")
    with Server(system, args=["-s"]) as server:
        def one(i):
            cfg = PeerConfig(addresses=[f"2:5020/{100 + i}@fidonet"], password="-")
            return server.call(cfg)

        with ThreadPoolExecutor(max_workers=20) as pool:
            results = list(pool.map(one, range(20)))
    assert [r.outcome for r in results] == ["ok"] * 20, [r.reason for r in results]
    # (one more connection came from waiting for the port)
    log = system.log_text()
    assert len(re.findall(r"incoming from ", log)) == 21
    assert len(re.findall(r"done \(from 2:5020/1\d\d@fidonet, OK,", log)) == 20, log


def test_changed_config_with_an_image_that_cannot_be_replaced(tmp_path, monkeypatch):
    # the program file is gone (an upgrade in progress): the restart fails once, the
    # manager goes on in the old image and the same change never restarts it again
    import shutil
    import harness

    copy = tmp_path / "kestd-copy"
    shutil.copy2(harness.KESTD_BIN, copy)
    monkeypatch.setattr(harness, "KESTD_BIN", str(copy))
    sysm, d = start_server(tmp_path, args=("-C",))
    with d:
        sysm.wait_log(r"clientmgr started")
        wait_listening(sysm, d.pid)
        copy.unlink()
        start = len(sysm.log_text())
        change_config(sysm)
        sysm.wait_log(r"execv: No such file or directory", start=start)
        sysm.wait_log(r"servmgr started", start=start)
        sysm.wait_log(r"clientmgr started", start=start)
        wait_listening(sysm, d.pid)
        time.sleep(3 * harness.SLOW)  # several rescan delays
        text = sysm.log_text()[start:]
        assert text.count("changed! Restart kestd...") == 1, text
        assert text.count("execv: ") == 1, text
        assert d.running()
        # the old image still answers, with one client manager again
        assert len(re.findall(r"clientmgr started", text)) == 1, text
        with socket.create_connection(("127.0.0.1", sysm.port), timeout=5):
            pass


def test_restart_finds_the_program_through_path(tmp_path, monkeypatch):
    # started by a bare name, as a shell finds it: the restart looks the name up too
    import shutil
    import harness

    bindir = tmp_path / "bin"
    bindir.mkdir()
    shutil.copy2(harness.KESTD_BIN, bindir / "kestd-on-path")
    monkeypatch.setattr(harness, "KESTD_BIN", "kestd-on-path")
    monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}{os.environ.get('PATH', '')}")
    sysm, d = start_server(tmp_path)
    with d:
        start = len(sysm.log_text())
        d.signal(signal.SIGHUP)
        sysm.wait_log(r"servmgr started", start=start)
        text = sysm.log_text()[start:]
        assert "exec kestd-on-path -s " in text, text
        assert "execv:" not in text, text
        assert f"BEGIN, kestd/{VERSION} -s " in text, text


def test_client_only_process_whose_image_cannot_be_replaced_ends_with_1(tmp_path, monkeypatch):
    import shutil
    import harness

    copy = tmp_path / "kestd-copy"
    shutil.copy2(harness.KESTD_BIN, copy)
    monkeypatch.setattr(harness, "KESTD_BIN", str(copy))
    sysm = System(tmp_path / "a")
    with Kestd(["-c", "-C", sysm.config], cwd=sysm.root) as d:
        sysm.wait_log(r"clientmgr started")
        copy.unlink()
        start = len(sysm.log_text())
        # The client manager logs nothing once it has first looked at the configuration's
        # time, and a change made before that look is no change to it: the file changes
        # again every half second until one is seen.
        wait_for(lambda: change_config(sysm) or not d.running(), interval=0.5,
                 what="a change seen")
        assert d.wait() == 1
    text = sysm.log_text()[start:]
    assert re.search(r"changed! Restart kestd\.\.\.\n.*\n?.*exec .*\n.*execv: No such file or directory\n",
                     text), text
    assert "servmgr started" not in text
