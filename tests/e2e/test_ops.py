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


def link_health_outbound(tmp_path):
    """B: a node line, its last call failed two hours ago, held, with a three-hour-old
    packet; C: no node line, no default node, no nodelist: a flow file nobody calls."""
    sysm = System(tmp_path / "k", extra=f"node {B_ADDR} 127.0.0.1:1 -\ntry 3\nhold 3600\n")
    out = sysm.outbound
    now = time.time()
    packet = out / f"{B_BASE}.out"
    packet.write_bytes(b"p" * 100)
    os.utime(packet, (now - 3 * 3600, now - 3 * 3600))
    tries = out / f"{B_BASE}.try"
    tries.write_bytes(bytes([0, 0, 1, 0, 18]) + b"Connection refused")
    os.utime(tries, (now - 2 * 3600, now - 2 * 3600))
    (out / f"{B_BASE}.hld").write_text(str(int(now) + 1800))
    (out / "139c0003.flo").write_text("")
    return sysm, int(now) + 1800


def test_listing_shows_link_health_and_traffic_without_a_route(tmp_path):
    sysm, until = link_health_outbound(tmp_path)
    r = run_kestd(["-l", sysm.config])
    assert r.returncode == 3, r.stdout  # C's traffic has no route
    lines = r.stdout.splitlines()
    b = lines.index(next(ln for ln in lines if ln.startswith(B_ADDR)))
    assert re.fullmatch(r"  last call failed \S+ \S+ \(Connection refused\); failures 1; "
                        r"held since \S+ \S+ until \S+ \S+ after: Connection refused",
                        lines[b + 1]), lines
    c = lines.index(next(ln for ln in lines if ln.startswith("2:5020/3@fidonet")))
    assert lines[c + 1] == "  no route: no node line, default node or nodelist entry", lines

    j = run_kestd(["-l", "-j", sysm.config])
    assert j.returncode == 3
    nodes = {n["node"]: n for n in json.loads(j.stdout)}
    assert nodes[B_ADDR]["route"] == "node" and nodes[B_ADDR]["problem"] is None
    assert (nodes[B_ADDR]["last_result"], nodes[B_ADDR]["failures"]) == ("failed", 1)
    assert nodes[B_ADDR]["last_message"] == "Connection refused"
    assert nodes[B_ADDR]["hold_until"] == until
    assert nodes[B_ADDR]["hold_cause"] == "Connection refused"
    assert nodes[B_ADDR]["files"] == 1 and nodes[B_ADDR]["bytes"] == 100
    assert nodes["2:5020/3@fidonet"]["route"] == "none"
    assert nodes["2:5020/3@fidonet"]["problem"] == "no route"


@pytest.mark.parametrize("hours, status", [(4, 0), (2, 3)])
def test_listing_warns_about_a_node_failing_longer_than_given(tmp_path, hours, status):
    sysm, _ = link_health_outbound(tmp_path)
    (sysm.outbound / "139c0003.flo").unlink()  # only B is left
    assert run_kestd(["-l", sysm.config]).returncode == 0
    r = run_kestd(["-l", "-w", str(hours), "-j", sysm.config])
    assert r.returncode == status, r.stdout
    (b,) = json.loads(r.stdout)
    assert b["problem"] == (None if status == 0 else "failing")


def test_client_manager_tells_traffic_without_a_route_once_per_scan(tmp_path):
    sysm = System(tmp_path)
    (sysm.outbound / "139c0003.flo").write_text("")
    (sysm.outbound / "139c0004.hlo").write_text("")  # Hold: waits for the remote's call
    r = run_kestd(["-p", sysm.config], cwd=sysm.root)
    assert r.returncode == 0, r.stderr
    log = log_lines(sysm.log_text())
    told = [m for m in log if "routes it" in m]
    # one scan in this run: told once, and only for the traffic someone would call
    assert told == ["2:5020/3@fidonet: traffic waits, but no node line, default node or "
                    "nodelist entry routes it"], log


@pytest.mark.parametrize("mode, told", [(0o644, True), (0o640, True), (0o600, False)])
def test_secrets_readable_by_others_are_told_in_the_check_and_at_start(tmp_path, mode, told):
    sysm = System(tmp_path)
    pw, key = tmp_path / "passwords", tmp_path / "key.pem"
    pw.write_text(f"{B_ADDR} secret\n")
    key.write_text("not read here\n")
    for p in (pw, key):
        os.chmod(p, mode)
    sysm.write_config(f"passwords {pw}\ntls-key {key}\n")
    check = run_kestd(["-t", sysm.config]).stderr
    run_kestd(["-p", sysm.config], cwd=sysm.root)  # a start logs it too
    for p in (pw, key):
        line = f"{p}: the file is readable by group or others (mode {mode:04o}): keep it 0600"
        assert (line in check) == told, check
        assert (line in sysm.log_text()) == told, sysm.log_text()


def test_poll_run_ends_when_its_last_call_has_ended(tmp_path):
    # a rescan delay far longer than the run may take: the run must not wait for it
    pair = Pair(tmp_path, a_extra="rescan-delay 3600\n")
    pair.fill()
    with pair.start_b():
        r = run_kestd(["-p", pair.a.config], cwd=pair.a.root, timeout=60)
    pair.check_exchange(r)
