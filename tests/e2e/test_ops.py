"""Day-to-day operation through the real binary: reloads that check the configuration
first, the check run's refusals and warnings, held nodes polled by hand, and the link
health listing with its exit status."""

import json
import os
import re
import signal
import socket
import time

import pytest

from harness import Kestd, System, free_port, run_kestd, wait_for
from proxies import B_ADDR, B_BASE, Pair, log_lines, process_title, read_try, start_server

TYPO = "maxclients abc\n"


def served(sysm):
    with socket.create_connection(("127.0.0.1", sysm.port), timeout=5):
        pass


def manager_pid(sysm):
    return int(sysm.wait_log(r"\[(\d+)\] servmgr started").group(1))


@pytest.mark.parametrize("how", ["sighup", "changed"])
def test_a_reload_with_a_typo_keeps_the_daemon_serving(tmp_path, how):
    sysm = System(tmp_path / "a")
    args = ["-s", "-C", sysm.config] if how == "changed" else ["-s", sysm.config]
    with Kestd(args, cwd=sysm.root) as d:
        pid = manager_pid(sysm)
        want = f"kestd: server manager (listen {sysm.port})"
        wait_for(lambda: process_title(pid) == want, what=want)
        start = len(sysm.log_text())
        good = sysm.config.read_text()
        sysm.config.write_text(good + TYPO)
        line = len(good.splitlines()) + 1
        if how == "changed":
            st = os.stat(sysm.config)
            os.utime(sysm.config, (st.st_atime, st.st_mtime + 5))  # seen as a change
        else:
            os.kill(pid, signal.SIGHUP)
        sysm.wait_log(r"has errors: not restarting, the running configuration stays",
                      start=start, timeout=20)
        text = sysm.log_text()[start:]
        assert f"{sysm.config}: {line}: abc: incorrect value" in text, text
        assert "exec " not in text and "servmgr started" not in text, text
        assert d.running()
        served(sysm)
        # the mended file restarts as before
        sysm.config.write_text(good)
        if how == "changed":
            os.utime(sysm.config, (st.st_atime, st.st_mtime + 10))
        else:
            os.kill(pid, signal.SIGHUP)
        sysm.wait_log(r"servmgr started", start=start + len(text), timeout=20)
        assert d.running()


# (extra configuration, what -t says about its first line)
REFUSED = [
    ("maxclients abc\n", "abc: incorrect value"),
    ("timeout 5m\n", "5m: incorrect value"),
    ("iport 99999\n", "99999: incorrect port"),
    ("listen 127.0.0.1:99999\n", "99999: incorrect port"),
]


@pytest.mark.parametrize("extra,message", REFUSED, ids=[m for _, m in REFUSED])
def test_check_refuses_what_is_no_number(tmp_path, extra, message):
    sysm = System(tmp_path)
    line = len(sysm.config_text().splitlines()) + 1
    sysm.write_config(extra)
    r = run_kestd(["-t", sysm.config])
    assert r.returncode == 1, r.stdout
    assert f"{sysm.config}: {line}: {message}" in r.stderr, r.stderr


def test_check_warns_about_relative_paths_under_d_and_a_missing_outbound(tmp_path):
    sysm = System(tmp_path)
    base = len(sysm.config_text().splitlines())
    sysm.write_config("log kestd.log\ndomain other ./nosuch 3\naddress 2:5020/1 2:5020/1\n")
    cfg = str(sysm.config)
    r = run_kestd(["-t", "-D", sysm.config], cwd=tmp_path)
    assert r.returncode == 0 and r.stdout == "configuration OK\n", r.stderr
    for line, text in [(base + 1, "kestd.log: a relative path, but the daemon (-D) may run in "
                                  "another directory"),
                       (base + 2, "./nosuch: a relative path"),
                       (base + 2, "./nosuch: the outbound directory does not exist"),
                       (base + 3, "2:5020/1: this address is already given")]:
        assert f"{cfg}: {line}: {text}" in r.stderr, (text, r.stderr)
    # without -D the relative paths are what the sysop means
    r = run_kestd(["-t", sysm.config], cwd=tmp_path)
    assert r.returncode == 0 and "relative path" not in r.stderr, r.stderr


def test_a_poll_by_hand_calls_a_held_node_and_clears_its_failures(tmp_path):
    pair = Pair(tmp_path, a_extra="hold 3600\n")
    pair.fill()
    hld = pair.a.outbound / f"{B_BASE}.hld"
    hld.write_text(str(int(time.time()) + 3600))
    tries = pair.a.outbound / f"{B_BASE}.try"
    tries.write_bytes(bytes([0, 0, 2, 0, 7]) + b"refused")
    # held: a plain poll run leaves it
    r = run_kestd(["-p", pair.a.config], cwd=pair.a.root)
    assert r.returncode == 2 and f"held: {B_ADDR}" in r.stderr, r.stderr
    with start_server(pair.b):
        r = run_kestd(["-P", B_ADDR, "-p", pair.a.config], cwd=pair.a.root, timeout=60)
    pair.check_exchange(r)
    log = log_lines(pair.a.log_text())
    assert f"{B_ADDR}: the hold is lifted by the poll" in log, log
    assert f"call to {B_ADDR}" in log
    assert not hld.exists()
    good, bad, _ = read_try(tries)
    assert (good, bad) == (1, 0)
