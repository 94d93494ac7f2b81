"""The client manager and the calling side of the real binary.

Failed calls (no session needed): host lookup, refused and timed-out connections, the
order in which a host list is tried, try counters and holding; poll mode; the default
role with its two managers and their signals; maxclients with sessions to real daemons.
"""

import os
import re
import signal
import socket
import time

import pytest

from harness import SLOW, Kestd, System, run_kestd, wait_for, wait_port
from proxies import B_BASE, FullListener, log_lines, process_title, read_try, start_server

B = "2:5020/2@fidonet"


def refused_port():
    """A loopback port on which connections are refused (bound, never listening)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    return s


def caller(tmp_path, hosts, extra=""):
    """System A with node B (the given host list) and a poll for B."""
    a = System(tmp_path / "a", address="2:5020/1@fidonet")
    a.write_config(f"node {B} {hosts} -\n" + extra)
    (a.outbound / f"{B_BASE}.flo").write_text("")
    return a


def default_port_blocker():
    """Keep 24554 (the default port) from being listened on while the test runs.

    A socket bound to it without SO_REUSEADDR and never listening: connections to
    127.0.0.1:24554 are refused and no other process can listen there meanwhile.
    """
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("0.0.0.0", 24554))
    except OSError:
        s.close()
        pytest.skip("port 24554 is in use on this machine")
    return s


@pytest.mark.parametrize("case", ["unknown host", "refused", "refused, maxclients 1", "timeout"])
def test_failed_calls_count_and_hold_the_node(tmp_path, case):
    """With try 2 and hold 3600 the second failure holds the node; no third call.

    With maxclients 1 the manager waits call-delay after each call; the quick failure is
    over by then, and poll mode must still scan again before it may quit.
    """
    extra = "try 2\nhold 3600\n"
    keep = None
    if case.endswith("maxclients 1"):
        extra += "maxclients 1\n"
    if case == "unknown host":
        hosts, reason = "nosuch.invalid", "Cannot gethostbyname"
        lines = ["resolving `nosuch.invalid'...", "nosuch.invalid: unknown host"]
    elif case.startswith("refused"):
        keep = refused_port()
        port = keep.getsockname()[1]
        hosts, reason = f"127.0.0.1:{port}", "Connection refused"
        lines = [f"trying 127.0.0.1, port {port}...",
                 f"unable to connect to 127.0.0.1:{port}: Connection refused"]
    else:
        keep = FullListener()
        hosts, reason = f"127.0.0.1:{keep.port}", "Connection timed out"
        lines = [f"trying 127.0.0.1, port {keep.port}...",
                 f"unable to connect to 127.0.0.1:{keep.port}: Connection timed out"]
        extra += "connect-timeout 1\n"
    try:
        a = caller(tmp_path, hosts, extra)
        began = time.time()
        r = run_kestd(["-p", a.config], cwd=a.root, timeout=30)
    finally:
        if keep:
            keep.close()
    log = log_lines(a.log_text())
    assert r.returncode == 2, (r.stderr, a.log_text())
    assert r.stderr == f"poll: 2 call(s), 2 failed, 0 busy; held: {B}; busy: -\n"
    assert log.count(f"call to {B}") == 2, a.log_text()
    for line in lines:
        assert log.count(line) == 2, (line, a.log_text())
    holding = [i for i, m in enumerate(log) if m.startswith(f"holding {B} (")]
    assert len(holding) == 1 and holding[0] > max(i for i, m in enumerate(log) if m == lines[-1])
    assert log[-3] == "the queue is empty, quitting...", log
    # in poll mode a calling child tells its manager that the call failed
    assert [m for m in log if m.startswith("rc(")] and \
        all(m.endswith(")=512") for m in log if m.startswith("rc("))

    # the counters start afresh, the last reason is kept, the hold lasts an hour
    assert read_try(a.outbound / f"{B_BASE}.try") == (0, 0, reason)
    until = int((a.outbound / f"{B_BASE}.hld").read_text())
    assert began + 3600 - 2 <= until <= time.time() + 3600 + 2
    assert (a.outbound / f"{B_BASE}.flo").exists()  # the poll is still waiting
    assert not (a.outbound / f"{B_BASE}.csy").exists()


def test_connect_timeout_ends_one_attempt_after_its_seconds(tmp_path):
    with FullListener() as fl:
        a = caller(tmp_path, f"127.0.0.1:{fl.port}", "try 1\nhold 600\nconnect-timeout 2\n")
        began = time.monotonic()
        r = run_kestd(["-p", a.config], cwd=a.root, timeout=30)
        spent = time.monotonic() - began
    assert r.returncode == 2, a.log_text()
    assert f"unable to connect to 127.0.0.1:{fl.port}: Connection timed out" in a.log_text()
    assert 2 <= spent < 2 + 5 * SLOW, spent


def test_host_list_is_tried_in_order_with_its_ports(tmp_path):
    """'a.invalid,127.0.0.1,127.0.0.1:P': the name, then the default port, then P."""
    with default_port_blocker():
        keep = refused_port()
        port = keep.getsockname()[1]
        hosts = f"a.invalid,127.0.0.1,127.0.0.1:{port}"
        a = caller(tmp_path, hosts, "oport 24554\ntry 3\nhold 3600\n")
        r = run_kestd(["-p", a.config], cwd=a.root, timeout=30)
        keep.close()
    assert r.returncode == 2, a.log_text()
    log = [m for m in log_lines(a.log_text())
           if re.match(r"(call to|resolving|a\.invalid|nosuch|\S+: 2: error|trying|unable|holding)",
                       m)]
    assert log == [
        f"call to {B}",
        "resolving `a.invalid'...",
        "a.invalid: unknown host",
        "trying 127.0.0.1...",
        "unable to connect to 127.0.0.1:24554: Connection refused",
        f"trying 127.0.0.1, port {port}...",
        f"unable to connect to 127.0.0.1:{port}: Connection refused",
        log[-1],
    ], a.log_text()
    # three failures of one call reached `try 3': held, so no second call
    assert log[-1].startswith(f"holding {B} (")
    assert read_try(a.outbound / f"{B_BASE}.try") == (0, 0, "Connection refused")


def test_try_file_counts_each_failed_attempt(tmp_path):
    """Below the limit every failed host of a call adds one; the last reason is kept."""
    keep = refused_port()
    port = keep.getsockname()[1]
    a = caller(tmp_path, f"nosuch.invalid,127.0.0.1:{port}", "try 9\nrescan-delay 60\n")
    with Kestd(["-c", a.config], cwd=a.root) as k:
        m = a.wait_log(r"\[\d+\] rc\((\d+)\)=0")
        k.stop()
    keep.close()
    assert read_try(a.outbound / f"{B_BASE}.try") == (0, 2, "Connection refused")
    assert not (a.outbound / f"{B_BASE}.hld").exists()
    assert log_lines(a.log_text()).count(f"call to {B}") == 1, m


def test_poll_mode_with_an_empty_outbound_quits_at_once(tmp_path):
    a = System(tmp_path / "a", extra="rescan-delay 60\n")
    began = time.monotonic()
    r = run_kestd(["-p", a.config], cwd=a.root)
    assert r.returncode == 0, r.stderr
    assert time.monotonic() - began < 10 * SLOW  # no rescan-delay sleep
    log = log_lines(a.log_text())
    assert log[log.index("clientmgr started") + 1] == "the queue is empty, quitting..."
    assert "call to" not in a.log_text()


@pytest.mark.parametrize("case, called", [
    ("poll", True),
    ("crash packet only", True),
    ("hold expired", True),
    ("call busy file", False),
    ("session busy file", False),
    ("held", False),
    ("hold flavour only", False),
    ("host list -", False),
])
def test_which_nodes_are_called(tmp_path, case, called):
    """Busy, held, hold-only and never-called nodes are passed over; poll mode then quits."""
    keep = refused_port()
    port = keep.getsockname()[1]
    a = caller(tmp_path, "-" if case == "host list -" else f"127.0.0.1:{port}",
               "try 1\nhold 3600\n")
    out = a.outbound
    marks = {
        "crash packet only": (f"{B_BASE}.cut", "x" * 60),
        "hold expired": (f"{B_BASE}.hld", str(int(time.time()) - 5)),
        "call busy file": (f"{B_BASE}.csy", f"{os.getpid()}\n"),
        "session busy file": (f"{B_BASE}.bsy", f"{os.getpid()}\n"),
        "held": (f"{B_BASE}.hld", str(int(time.time()) + 600)),
        "hold flavour only": (f"{B_BASE}.hlo", ""),
    }
    if case in ("crash packet only", "hold flavour only"):
        (out / f"{B_BASE}.flo").unlink()
    if case in marks:
        name, text = marks[case]
        (out / name).write_text(text)
    r = run_kestd(["-p", a.config], cwd=a.root)
    keep.close()
    # a failed call, or traffic left held or busy, is a failed poll run
    assert r.returncode == (0 if case in ("hold flavour only", "host list -") else 2), \
        a.log_text()
    assert log_lines(a.log_text()).count(f"call to {B}") == (1 if called else 0), a.log_text()
    if case in ("call busy file", "session busy file", "held"):
        assert (out / marks[case][0]).read_text() == marks[case][1]  # left alone
    if case == "hold expired":
        # the old hold went with the scan; the failed call made the new one
        assert int((out / f"{B_BASE}.hld").read_text()) > time.time() + 3000


# --- the default role: server manager with its client manager -----------------------

def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def start_default_role(tmp_path):
    pid_file = tmp_path / "kestd.pid"
    a = System(tmp_path / "a", extra=f"pid-file {pid_file}\n")
    k = Kestd([a.config], cwd=a.root)
    cm = int(a.wait_log(r"\[(\d+)\] clientmgr started").group(1))
    sm = int(a.wait_log(r"\[(\d+)\] servmgr started").group(1))
    wait_for(lambda: pid_file.exists() and pid_file.read_text() == f"{k.pid}\n",
             what="pid file")
    wait_port(a.port)
    return a, k, sm, cm, pid_file


def test_default_role_forks_the_client_manager_and_serves(tmp_path):
    a, k, sm, cm, pid_file = start_default_role(tmp_path)
    with k:
        assert sm == k.pid and cm != sm
        assert open(f"/proc/{cm}/stat").read().rsplit(")", 1)[1].split()[1] == str(sm)
        wait_for(lambda: process_title(cm) == "kestd: client manager", what="client title")
        wait_for(lambda: process_title(sm) == f"kestd: server manager (listen {a.port})",
                 what="server title")


@pytest.mark.parametrize("sig, status", [(signal.SIGKILL, 9), (signal.SIGTERM, 0)])
def test_death_of_the_client_manager_ends_the_server_manager_with_4(tmp_path, sig, status):
    a, k, sm, cm, pid_file = start_default_role(tmp_path)
    with k:
        os.kill(cm, sig)
        assert k.wait() == 4
    assert re.search(r"! .* \[%d\] client manager \(pid=%d\) exited, retcode %d\n"
                     % (sm, cm, status), a.log_text()), a.log_text()
    assert not pid_file.exists()


def test_sigterm_to_the_server_manager_stops_both(tmp_path):
    a, k, sm, cm, pid_file = start_default_role(tmp_path)
    with k:
        k.signal(signal.SIGTERM)
        assert k.wait() == 0
    text = a.log_text()
    first = re.search(r"\[%d\] got signal #15\. Killing %d and quitting\.\.\.\n" % (sm, cm), text)
    second = re.search(r"\[%d\] got signal #15\.\n" % cm, text)
    assert first and second and first.start() < second.start(), text
    assert not pid_file.exists()
    wait_for(lambda: gone(cm), what="client manager gone")


# --- maxclients with real sessions ---------------------------------------------------

def test_maxclients_1_calls_one_node_at_a_time_and_serves_all(tmp_path):
    remotes = []
    lines = ""
    for n in (2, 3, 4):
        r = System(tmp_path / f"r{n}", address=f"2:5020/{n}@fidonet")
        r.write_config("node 2:5020/1@fidonet - pw%d\n" % n)
        remotes.append(r)
        lines += f"node 2:5020/{n}@fidonet 127.0.0.1:{r.port} pw{n}\n"
    a = System(tmp_path / "a", address="2:5020/1@fidonet")
    a.write_config(lines + "maxclients 1\n")
    packets = {}
    for n in (2, 3, 4):
        p = a.outbound / f"139c000{n}.out"
        p.write_bytes(os.urandom(20000 + n))
        packets[n] = p.read_bytes()
    daemons = []
    try:
        for r in remotes:
            daemons.append(start_server(r))
        res = run_kestd(["-p", a.config], cwd=a.root, timeout=60)
    finally:
        for d in daemons:
            d.stop()
    logs = "\n".join(s.log_text() for s in [a] + remotes)
    assert res.returncode == 0, logs
    log = log_lines(a.log_text())
    order = [m for m in log if m.startswith(("call to", "done (to"))]
    assert len(order) == 6, logs
    called = []
    for call, done in zip(order[::2], order[1::2]):
        addr = call[len("call to "):]
        assert done.startswith(f"done (to {addr}, OK,"), logs
        called.append(addr)
    assert sorted(called) == [f"2:5020/{n}@fidonet" for n in (2, 3, 4)]
    assert all(m.startswith("started client #1,") for m in log if m.startswith("started client"))
    for n, r in zip((2, 3, 4), remotes):
        got = [p.read_bytes() for p in r.inbound.iterdir()]
        assert got == [packets[n]], n
    assert list(a.outbound.iterdir()) == []


def test_sighup_restarts_a_client_only_manager_but_not_its_calling_child(tmp_path):
    with FullListener() as fl:
        a = caller(tmp_path, f"127.0.0.1:{fl.port}", "connect-timeout 3\nrescan-delay 60\n")
        with Kestd(["-c", a.config], cwd=a.root) as k:
            child = int(a.wait_log(r"\[(\d+)\] trying 127\.0\.0\.1").group(1))
            os.kill(child, signal.SIGHUP)
            k.signal(signal.SIGHUP)
            a.wait_log(r"\[%d\] unable to connect to 127\.0\.0\.1:%d: Connection timed out"
                       % (child, fl.port))
            a.wait_log(r"\[%d\] exec \S+ -c \S+kestd\.conf\n" % k.pid)
            a.wait_log(r"\[%d\] clientmgr started(.|\n)*\[%d\] clientmgr started"
                       % (k.pid, k.pid))
            assert k.running()
    text = a.log_text()
    assert re.findall(r"\[(\d+)\] got SIGHUP", text) == [str(k.pid)], text
