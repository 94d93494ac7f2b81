"""Loopback fixtures for the calling tests.

Tinyproxy    Debian's tinyproxy in the foreground, with its own configuration, pid and
             log files in the test's directory (an HTTP CONNECT proxy, optionally with
             basic authentication)
Danted       Debian's danted in the foreground, likewise (SOCKS4 and SOCKS5, optionally
             with the user name and password method)
SystemUser   a throwaway login with a password, for danted's user name method (root)
Pair         two kestd systems, A and B, that know each other: A calls B; traffic for
             both directions and the checks of a finished exchange
FullListener a loopback listener whose accept queue is full: a connection to it never
             completes, so a connect attempt runs into its timeout

Every server process runs in its own process group and the whole group is stopped when
the fixture ends, whatever happened in the test.
"""

import hashlib
import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

from harness import Kestd, System, free_port, run_kestd, wait_for, wait_port

TINYPROXY = "/usr/bin/tinyproxy"
DANTED = "/usr/sbin/danted"


def have(path):
    return os.access(path, os.X_OK)


class _Server:
    """A program in its own process group; output to a file; stopped with its group."""

    def __init__(self, argv, out_path, port, host="127.0.0.1"):
        self.port = port
        self.host = host
        self.out_path = Path(out_path)
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(
                argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                start_new_session=True)
        try:
            wait_for(self._up, timeout=10, what=f"{argv[0]} on port {port}")
        except AssertionError:
            self.stop()
            raise AssertionError(f"{argv[0]} did not start: {self.output()}")

    def _up(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"exited with {self.proc.returncode}: {self.output()}")
        try:
            with socket.create_connection((self.host, self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def output(self):
        try:
            return self.out_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # helpers left in the group
        except (ProcessLookupError, PermissionError):
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def loopback_of(family):
    return "::1" if family == socket.AF_INET6 else "127.0.0.1"


class Tinyproxy(_Server):
    """tinyproxy on a free loopback port (of the family); extra lines go into its
    configuration."""

    def __init__(self, directory, extra="", family=socket.AF_INET):
        d = Path(directory)
        d.mkdir(parents=True, exist_ok=True)
        port = free_port()
        host = loopback_of(family)
        self.log_path = d / "tinyproxy.log"
        conf = d / "tinyproxy.conf"
        conf.write_text(
            f"Port {port}\nListen {host}\nTimeout 30\n"
            f'LogFile "{self.log_path}"\nLogLevel Info\n'
            f'PidFile "{d / "tinyproxy.pid"}"\n'
            f"MaxClients 20\nAllow {host}\n" + extra)
        super().__init__([TINYPROXY, "-d", "-c", str(conf)], d / "tinyproxy.out", port, host)

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""


class Danted(_Server):
    """danted on a free loopback port with the given SOCKS methods.

    rules go before the closing rule that lets loopback clients reach loopback targets.
    With family AF_INET6 it listens on ::1 and serves ::1 clients and targets.
    """

    def __init__(self, directory, socksmethod="none", rules="", family=socket.AF_INET):
        d = Path(directory)
        d.mkdir(parents=True, exist_ok=True)
        port = free_port()
        host = loopback_of(family)
        loop, anywhere = (("::1/128", "::/0") if family == socket.AF_INET6
                          else ("127.0.0.0/8", "0.0.0.0/0"))
        self.log_path = d / "danted.log"
        users = ""
        if os.geteuid() == 0:
            users = "user.privileged: root\nuser.unprivileged: nobody\n"
        conf = d / "danted.conf"
        conf.write_text(
            f"logoutput: {self.log_path}\n"
            f"internal: {host} port = {port}\n"
            f"external: {host}\n"
            "clientmethod: none\n"
            f"socksmethod: {socksmethod}\n" + users +
            f"client pass {{\n  from: {loop} to: {anywhere}\n}}\n" + rules +
            f"socks pass {{\n  from: {loop} to: {loop}\n"
            "  command: connect\n  log: error connect\n}\n")
        super().__init__([DANTED, "-f", str(conf), "-p", str(d / "danted.pid"), "-N", "1"],
                         d / "danted.out", port, host)

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""


def block_rule(port):
    """A danted rule that refuses connections to 127.0.0.1:port."""
    return ("socks block {\n  from: 0.0.0.0/0 to: 127.0.0.1/32 port = %d\n"
            "  log: error connect\n}\n" % port)


class SystemUser:
    """A login without home or shell, with a password; removed at the end (needs root)."""

    def __init__(self, name, password):
        self.name = name
        self.created = False
        if os.geteuid() != 0:
            raise AssertionError("a system user needs root")
        # the user database may be locked by a parallel test for a moment
        self.created = self._retry(["useradd", "-M", "-N", "-s", "/usr/sbin/nologin", name])
        if not self.created:
            raise AssertionError(f"cannot create the system user {name}")
        if not self._retry(["chpasswd"], f"{name}:{password}\n"):
            self.remove()
            raise AssertionError(f"cannot set the password of {name}")

    @staticmethod
    def _retry(argv, stdin=None):
        for _ in range(25):
            r = subprocess.run(argv, input=stdin, text=True, capture_output=True)
            if r.returncode == 0:
                return True
            time.sleep(0.2)
        return False

    def remove(self):
        if self.created:
            self._retry(["userdel", self.name])
            self.created = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()


class FullListener:
    """A listener on 127.0.0.1 whose accept queue is filled by our own connections.

    The kernel drops further SYNs while the queue is full, so another connect to it
    neither succeeds nor is refused until its own timeout.
    """

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        for _ in range(4):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.setblocking(False)
            try:
                c.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self.fillers.append(c)
        # a probe that cannot connect within a short time shows the queue is full
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        probe.settimeout(0.5)
        try:
            probe.connect(("127.0.0.1", self.port))
            full = False
        except OSError:
            full = True
        finally:
            probe.close()
        if not full:
            self.close()
            raise AssertionError("the accept queue of the listener did not fill up")

    def close(self):
        for c in self.fillers:
            c.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def read_try(path):
    """(good, bad, message) of a try file."""
    data = Path(path).read_bytes()
    good = data[0] | data[1] << 8
    bad = data[2] | data[3] << 8
    assert data[4] == len(data[5:]) % 256, data
    return good, bad, data[5:].decode()


def log_lines(text, pid=None):
    """The messages of a kestd log, optionally of one process only."""
    out = []
    for line in text.splitlines():
        m = re.match(r"^. \d\d \w\w\w \d\d:\d\d:\d\d \[(\d+)\] (.*)$", line)
        if m and (pid is None or int(m.group(1)) == pid):
            out.append(m.group(2))
    return out


def process_title(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return ""


def start_server(system, args=("-s",), listening=None):
    """kestd answering for system; returns once its own manager listens on the port
    (or on what the title `listening' names, for listen lines).

    The title is set after the bind, so a port taken meanwhile by someone else (the
    free port was only free when it was chosen) fails here instead of in the session.
    """
    k = Kestd(list(args) + [system.config], cwd=system.root)
    want = f"kestd: server manager (listen {listening or system.port})"

    def up():
        if not k.running():
            raise AssertionError(f"kestd ended: {k.proc.stderr.read()!r}")
        return process_title(k.pid) == want

    try:
        wait_for(up, what=want)
        if not listening:
            wait_port(system.port)
    except AssertionError:
        k.stop()
        raise
    return k


A_ADDR = "2:5020/1@fidonet"
B_ADDR = "2:5020/2@fidonet"
B_BASE = "139c0002"  # net 5020, node 2 in A's outbound
A_BASE = "139c0001"
PAIR_PASSWORD = "pair-Secret"


class Pair:
    """A (2:5020/1) calls B (2:5020/2) on loopback; both know the other's password.

    A has a mail packet and a flow file for B (lines to delete, truncate and leave);
    B has a file box for A. a_extra and b_extra go into the configurations (a proxy, a
    SOCKS server, try and hold settings ...). b_hosts is A's host list for B.
    """

    def __init__(self, root, a_extra="", b_extra="", b_hosts=None):
        root = Path(root)
        self.b = System(root / "b", address=B_ADDR)
        self.a = System(root / "a", address=A_ADDR)
        self.box = self.b.root / "box-for-a"
        self.box.mkdir()
        self.files = self.a.root / "files"
        self.files.mkdir()
        self.b_hosts = b_hosts or f"127.0.0.1:{self.b.port}"
        self.b.write_config(
            f"node {A_ADDR} - {PAIR_PASSWORD} f {self.box}\n" + b_extra)
        # try files are kept only with a try limit
        self.a.write_config(
            f"node {B_ADDR} {self.b_hosts} {PAIR_PASSWORD}\ntry 3\n" + a_extra)
        self.sent = {}      # name in B's inbound -> sha256, for the files A sends
        self.boxed = {}     # name -> sha256, for the files B's box holds for A
        self.packet_sha = None

    def fill(self, packet_size=1500, sizes=(4000, 2500, 70000), box_sizes=(3000, 12)):
        """Queue the traffic of both directions."""
        packet = self.a.outbound / f"{B_BASE}.out"
        packet.write_bytes(os.urandom(packet_size))
        self.packet_sha = sha256(packet)
        self.to_delete = self.files / "gone-after.bin"
        self.to_truncate = self.files / "emptied-after.tic"
        self.to_keep = self.files / "kept-after.zip"
        for path, size in zip((self.to_delete, self.to_truncate, self.to_keep), sizes):
            path.write_bytes(os.urandom(size))
            self.sent[path.name] = sha256(path)
        self.keep_sha = self.sent[self.to_keep.name]
        (self.a.outbound / f"{B_BASE}.flo").write_text(
            f"^{self.to_delete}\n#{self.to_truncate}\n{self.to_keep}\n")
        for i, size in enumerate(box_sizes):
            p = self.box / f"box-file-{i}.txt"
            p.write_bytes(os.urandom(size))
            self.boxed[p.name] = sha256(p)

    def start_b(self, args=("-s",)):
        return start_server(self.b, args)

    def call(self, timeout=60):
        """Run A in poll mode to its end; returns the completed process."""
        return run_kestd(["-p", self.a.config], cwd=self.a.root, timeout=timeout)

    def check_exchange(self, result):
        """Everything arrived once and intact; A's outbound is cleaned as its lines say."""
        a_log = self.a.log_text()
        assert result.returncode == 0, (result.stderr, a_log)
        assert "the queue is empty, quitting..." in a_log

        # B's secure inbound: the three listed files and one packet, nothing else
        got = {p.name: sha256(p) for p in self.b.inbound.iterdir()}
        packets = [n for n in got if re.fullmatch(r"[0-9a-f]{8}\.pkt", n)]
        assert len(packets) == 1, got
        assert got.pop(packets[0]) == self.packet_sha
        assert got == self.sent
        # A's secure inbound: the box files
        assert {p.name: sha256(p) for p in self.a.inbound.iterdir()} == self.boxed
        for d in (self.a.inbound_nonsecure, self.b.inbound_nonsecure,
                  self.a.temp_inbound, self.b.temp_inbound):
            # (kestd's index of who sent what lives beside the pairs)
            assert [p for p in d.iterdir() if p.name != ".kestd-senders"] == [], d
        assert list(self.box.iterdir()) == []

        # A's outbound: packet and flow file gone, the actions of the lines done
        assert not self.to_delete.exists()
        assert self.to_truncate.exists() and self.to_truncate.stat().st_size == 0
        assert sha256(self.to_keep) == self.keep_sha
        left = sorted(p.name for p in self.a.outbound.iterdir())
        assert left == [f"{B_BASE}.try"], left
        assert read_try(self.a.outbound / f"{B_BASE}.try") == (1, 0, "CONNECT/BND")

        sizes = sum(len(Path(self.b.inbound / n).read_bytes()) for n in self.b.inbound.iterdir())
        box_bytes = sum(len(Path(self.a.inbound / n).read_bytes())
                        for n in self.a.inbound.iterdir())
        assert re.search(r"done \(to %s, OK, S/R: 4/%d \(%d/%d bytes\)\)"
                         % (re.escape(B_ADDR), len(self.boxed), sizes, box_bytes), a_log), a_log
        assert re.search(r"done \(from %s, OK, S/R: %d/4 \(%d/%d bytes\)\)"
                         % (re.escape(A_ADDR), len(self.boxed), box_bytes, sizes),
                         self.b.log_text()), self.b.log_text()
        # no busy file is left on either side
        for d in (self.a.outbound, self.b.outbound):
            assert not [p for p in d.rglob("*") if p.suffix in (".bsy", ".csy")]

