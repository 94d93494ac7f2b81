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
"""

import hashlib
import os
import random
import re
import signal
import stat
import time
from pathlib import Path

from harness import SLOW, System, wait_for
from peer import M_ADR, M_NUL, M_PWD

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
