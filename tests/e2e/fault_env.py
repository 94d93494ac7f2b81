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
    logged_in(raw, address, pwd)     a raw connection's login as the calling side
    HostileServer(system, root)      kestd -s whose end, children and tree are checked
"""

import hashlib
import os
import random
import re
import signal
import stat
import time
from pathlib import Path

from harness import SLOW, Kestd, System, wait_for, wait_port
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
    return sum(p.stat().st_size for p in system.temp_inbound.glob("*.dt"))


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


def two_daemons(tmp_path, a_extra="", b_extra="", a_node="", b_node=""):
    """System A answers (2:5020/1), system B calls it (2:5020/2); both list the other
    with PASSWORD. a_node / b_node: options of their node lines."""
    a = System(Path(tmp_path) / "a", address=A_ADDR,
               extra=f"node {B_ADDR} - {PASSWORD} {a_node}\n{a_extra}")
    b = System(Path(tmp_path) / "b", address=B_ADDR,
               extra=f"node {A_ADDR} 127.0.0.1:{a.port} {PASSWORD} {b_node}\n{b_extra}")
    return a, b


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
        self.etc_passwd = Path("/etc/passwd").read_bytes()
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
        assert status == 1
        exits = child_exits(self.system)
        assert exits and set(exits.values()) == {0}, exits
        assert sanitizer_reports(self.proc.stderr) == []
        after = tree_state(self.root, self.skip)
        touched = {str(Path(p).relative_to(self.root)) for p in touched}
        for rel in touched:
            assert after[rel][3] == self.before[rel][3], rel  # same bytes, new times allowed
        assert {k: v for k, v in after.items() if k not in touched} == \
            {k: v for k, v in self.before.items() if k not in touched}
        assert Path("/etc/passwd").read_bytes() == self.etc_passwd
