"""Helpers for the fault, hostile-peer and secrecy tests.

    big_file(path, size, seed)       write a file of seeded bytes; returns its sha256
    session_children(system, kind)   pids the managers logged as started ("server" or
                                     "client"), oldest first
    child_exits(system)              {pid: raw wait status} of the "rc(pid)=status" lines
    kill9(pid)                       SIGKILL a process and wait until it is gone
    pair_bytes(system)               bytes held in the temporary pairs of the system
    sanitizer_reports(text)          the sanitizer or UB reports in a stream of output
    tree_state(root, skip)           everything below root (files with their sha256 and
                                     mode, directories, links), leaving out the paths that
                                     begin with one of skip
    two_daemons(tmp_path, ...)       an answering system A (2:5020/1) and a calling system
                                     B (2:5020/2) that know each other with a password
    GatedRelay(is_open, port)        a loopback relay that holds what a caller sends while
                                     is_open() is false: a kill lands mid-transfer
    logged_in(raw, address, pwd)     a raw connection's login as the calling side
    HostileServer(system, root)      kestd -s whose end, children and tree are checked
    tinyproxy(dir, extra), danted(dir, socksmethod)
                                     Debian's HTTP proxy and SOCKS server on loopback
    SystemUser(name, password)       a throwaway login for danted's user name method
"""

import hashlib
import os
import random
import re
import select
import signal
import socket
import stat
import subprocess
import threading
import time
from pathlib import Path

from harness import SLOW, Kestd, System, free_port, wait_for, wait_port
from peer import M_ADR, M_NUL, M_PWD, RawConnection

A_ADDR = "2:5020/1@fidonet"
B_ADDR = "2:5020/2@fidonet"
A_BASE = "139c0001"      # outbound base names (5020 = 0x139c)
B_BASE = "139c0002"
PASSWORD = "secret"


def big_file(path, size, seed=0):
    """size seeded pseudo-random bytes at path; returns their sha256."""
    data = random.Random(seed).randbytes(size)
    Path(path).write_bytes(data)
    return hashlib.sha256(data).hexdigest()


def session_children(system, kind="server", start=0):
    """Process ids of the session children the manager logged (from offset start)."""
    rx = re.compile(r"started %s #\d+, id=(\d+)" % kind)
    return [int(m.group(1)) for m in rx.finditer(system.log_text(), start)]


def child_exits(system):
    """{pid: raw wait status} as the managers logged them when they reaped a child."""
    return {int(p): int(s) for p, s in re.findall(r"\] rc\((\d+)\)=(-?\d+)$",
                                                   system.log_text(), re.M)}


def gone(pid):
    """The process has ended (dead or waiting to be reaped)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError):
        return True


def kill9(pid):
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: gone(pid), timeout=10, what=f"process {pid} to die")


def pair_bytes(system):
    total = 0
    for p in system.temp_inbound.glob("*.dt"):
        try:
            total += p.stat().st_size
        except FileNotFoundError:
            pass  # a pair taken up or removed since the listing holds nothing now
    return total


def busy_files(system):
    return sorted(p.name for p in system.outbound.rglob("*.[bc]sy"))


SANITIZER = re.compile(
    r"(ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|"
    r"UndefinedBehaviorSanitizer|SUMMARY: \w+Sanitizer)")


def sanitizer_reports(text):
    if isinstance(text, bytes):
        text = text.decode("latin-1")
    return [line for line in text.splitlines() if SANITIZER.search(line)]


def tree_state(root, skip=()):
    """{relative path: description} of everything below root except the skipped parts."""
    base = Path(root)
    out = {}
    for dirpath, dirnames, filenames in os.walk(base):
        for name in dirnames + filenames:
            p = Path(dirpath) / name
            rel = str(p.relative_to(base))
            if any(rel == s or rel.startswith(s.rstrip("/") + "/") for s in skip):
                continue
            st = p.lstat()
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(p))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", stat.S_IMODE(st.st_mode))
            else:
                out[rel] = ("file", stat.S_IMODE(st.st_mode), st.st_mtime_ns,
                            hashlib.sha256(p.read_bytes()).hexdigest())
    return out


def two_daemons(tmp_path, a_extra="", b_extra="", a_node="", b_node="", a_port=None):
    """System A answers (2:5020/1), system B calls it (2:5020/2); both list the other
    with PASSWORD. a_node / b_node: options of their node lines; a_port: where B calls
    A (a relay's port), A's own port by default."""
    a = System(Path(tmp_path) / "a", address=A_ADDR,
               extra=f"node {B_ADDR} - {PASSWORD} {a_node}\n{a_extra}")
    b = System(Path(tmp_path) / "b", address=B_ADDR,
               extra=f"node {A_ADDR} 127.0.0.1:{a_port or a.port} {PASSWORD} {b_node}\n"
                     f"{b_extra}")
    return a, b


class GatedRelay:
    """A relay from a free loopback port to target_port (which may be set later, before
    the first connection), for every connection made to it.

    What a caller sends passes on only while is_open() is true (asked before each block),
    so a test can hold a transfer at a point of its choosing and kill a side while the
    transfer surely is unfinished, however slowly the test itself is scheduled. The
    target's answers pass freely. Little piles up in the relay itself (small socket
    buffers), so a transfer held as soon as the receiver has stored n bytes stops a few
    hundred KiB later at most, plus what the receiver itself has not yet read.

    An end that closes passes on as a close; one whose connection fails ends both sides.
    While the caller is held, an end gone on either side lets the held bytes go on, as
    they would have on a direct connection.
    """

    BLOCK = 32768

    def __init__(self, is_open, target_port=None):
        self.target_port = target_port
        self.is_open = is_open
        self.lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # (inherited by the accepted sockets: what a held caller sends waits on its side)
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2 * self.BLOCK)
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(16)
        self.port = self.lsock.getsockname()[1]
        self.lock = threading.Lock()
        self.socks = []
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                caller, _ = self.lsock.accept()
            except OSError:
                return
            target = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            target.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 2 * self.BLOCK)
            try:
                target.connect(("127.0.0.1", self.target_port))
            except OSError:
                caller.close()
                target.close()
                continue
            with self.lock:
                if self.closed:
                    caller.close()
                    target.close()
                    return
                self.socks += [caller, target]
            conn = {"pumps": 2, "ended": threading.Event()}
            for src, dst, held in ((caller, target, True), (target, caller, False)):
                threading.Thread(target=self._pump, args=(src, dst, held, conn),
                                 daemon=True).start()

    def _wait_open(self, src, conn):
        """Until the relay is open, or either end of the connection has gone."""
        p = select.poll()
        p.register(src, select.POLLRDHUP)   # (hang-ups and errors are always reported)
        while not self.is_open() and not conn["ended"].is_set():
            if p.poll(2):
                return

    def _pump(self, src, dst, held, conn):
        while True:
            if held:
                self._wait_open(src, conn)
            if not self._move(src, dst):
                break
        conn["ended"].set()
        with self.lock:
            conn["pumps"] -= 1
            if conn["pumps"] == 0:
                src.close()
                dst.close()

    def _move(self, src, dst):
        """One block from src to dst; False once this direction has ended."""
        try:
            data = src.recv(self.BLOCK)
            if data:
                dst.sendall(data)
                return True
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        return False

    def close(self):
        with self.lock:
            self.closed = True
            self.lsock.close()
            for s in self.socks:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def logged_in(raw, address=B_ADDR, password="-"):
    """Log a RawConnection in as the calling side; returns the frames up to M_OK."""
    raw.send_command(M_NUL, b"SYS hostile")
    raw.send_command(M_NUL, b"VER hostile/1 kestp/1.1")
    raw.send_command(M_ADR, address.encode())
    frames = raw.read_until(lambda f: f.name == "ADR")
    raw.send_command(M_PWD, password.encode())
    return frames + raw.read_until(lambda f: f.name in ("OK", "ERR", "BSY"))


def deadline(seconds):
    """A monotonic deadline scaled for slow builds."""
    return time.monotonic() + seconds * SLOW


class HostileServer:
    """kestd -s for a hostile remote, watched from outside.

    At finish(): the server was still running, it ends by SIGTERM with status 1, every
    session child it reaped had exited with status 0, nothing on stderr comes from a
    sanitizer, and below root nothing changed but the log, the inbound directories and
    the paths in `touched' (whose content must still be the same). The test's own
    directories below root (a peer's inbound) are named in skip.
    """

    def __init__(self, system, root, skip=("peer-in",)):
        self.system = system
        self.root = Path(root)
        self.skip = [str(Path(p).relative_to(self.root)) for p in (
            system.log, system.inbound, system.inbound_nonsecure, system.temp_inbound)]
        self.skip += list(skip)
        self.before = tree_state(self.root, self.skip)
        self.proc = Kestd(["-s", system.config], cwd=system.root)
        wait_port(system.port)
        self.wait_sessions(1)  # the probe's session is over before anyone counts

    def connect(self, timeout=10.0):
        return RawConnection.connect(self.system.port, timeout=timeout * SLOW)

    def wait_sessions(self, count):
        """Until count session children have been reaped (the port probe is one)."""
        wait_for(lambda: len(child_exits(self.system)) >= count, timeout=30,
                 what=f"{count} session children reaped")

    def finish(self, touched=()):
        running = self.proc.running()
        status = self.proc.stop()
        assert running, "the server manager died"
        assert status == 0  # a stop asked for
        exits = child_exits(self.system)
        assert exits and set(exits.values()) == {0}, exits
        assert sanitizer_reports(self.proc.stderr) == []
        after = tree_state(self.root, self.skip)
        touched = {str(Path(p).relative_to(self.root)) for p in touched}
        for rel in touched:
            assert after[rel][3] == self.before[rel][3], rel  # same bytes, new times allowed
        assert {k: v for k, v in after.items() if k not in touched} == \
            {k: v for k, v in self.before.items() if k not in touched}


class Helper:
    """A program of the system (tinyproxy, danted) in the foreground on a free loopback
    port, in its own process group; stopped at the end."""

    def __init__(self, argv, port, out):
        self.port = port
        self.out = Path(out)
        with open(self.out, "wb") as f:
            self.proc = subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            wait_port(port)
        except AssertionError:
            self.stop()
            raise AssertionError(f"{argv[0]} did not come up: {self.out.read_text()}")

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except Exception:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def tinyproxy(directory, extra=""):
    """Debian's tinyproxy on 127.0.0.1 (extra: more configuration, e.g. BasicAuth)."""
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    port = free_port()
    conf = d / "tinyproxy.conf"
    conf.write_text(f"Port {port}\nListen 127.0.0.1\nTimeout 30\n"
                    f"LogFile \"{d / 'tinyproxy.log'}\"\nLogLevel Info\n"
                    f"PidFile \"{d / 'tinyproxy.pid'}\"\nMaxClients 20\nAllow 127.0.0.1\n"
                    + extra)
    return Helper(["/usr/bin/tinyproxy", "-d", "-c", str(conf)], port, d / "tinyproxy.out")


def danted(directory, socksmethod="none"):
    """Debian's danted on 127.0.0.1, passing loopback clients on to loopback targets."""
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    port = free_port()
    users = "user.privileged: root\nuser.unprivileged: nobody\n" if os.geteuid() == 0 else ""
    conf = d / "danted.conf"
    conf.write_text(f"logoutput: {d / 'danted.log'}\ninternal: 127.0.0.1 port = {port}\n"
                    f"external: 127.0.0.1\nclientmethod: none\nsocksmethod: {socksmethod}\n"
                    + users +
                    "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                    "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n"
                    "  command: connect\n  log: error connect\n}\n")
    return Helper(["/usr/sbin/danted", "-f", str(conf), "-p", str(d / "danted.pid"), "-N", "1"],
                  port, d / "danted.out")


class SystemUser:
    """A throwaway login with a password (for a SOCKS server's user name method). Other
    tests may be changing the user database at the same time, so each step is retried."""

    def __init__(self, name, password):
        self.name = name
        self.created = False
        self.ok = False
        if os.geteuid() != 0:
            return
        self.created = self._retry(["useradd", "-M", "-N", "-s", "/usr/sbin/nologin", name])
        self.ok = self.created and self._retry(
            ["chpasswd"], input=f"{name}:{password}\n".encode())

    @staticmethod
    def _retry(cmd, **kw):
        for _ in range(20):
            if subprocess.run(cmd, capture_output=True, **kw).returncode == 0:
                return True
            time.sleep(0.2)
        return False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.created:
            self._retry(["userdel", self.name])
