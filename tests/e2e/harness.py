"""Helpers for driving the real kestd binary in end-to-end tests.

Every test works in its own temporary directory (pytest's tmp_path) and on free
loopback ports; every process started here is stopped, with a timeout, when the
test ends, whatever happened.
"""

import errno
import os
import random
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

KESTD_BIN = os.environ.get("KESTD_BIN") or str(
    Path(__file__).resolve().parents[2] / "build" / "kestd")
SANITIZED = os.environ.get("KESTD_SANITIZE", "OFF").upper() in ("ON", "1", "TRUE", "YES")


def _version():
    """The version the build reports, from the header it generated."""
    header = Path(KESTD_BIN).parent / "generated" / "util" / "version.hpp"
    return re.search(r'KESTD_VERSION\[\] = "([^"]+)"', header.read_text()).group(1)


VERSION = _version()

# Sanitized builds run several times slower; scale every wait with this.
SLOW = 4.0 if SANITIZED else 1.0


def _ephemeral_low():
    """The lowest port the system gives outgoing connections."""
    try:
        return int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _bindable(port):
    """Nothing is bound to port on 127.0.0.1 or ::1 (where the system has IPv6)."""
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((host, port))
        except OSError as e:
            if e.errno == errno.EADDRINUSE or family == socket.AF_INET:
                return False
    return True


_ports = random.SystemRandom()


def free_port():
    """A TCP port on loopback, both families, that nobody uses right now. It is taken
    below the system's range for outgoing connections, so that no connection of a test
    running beside this one gets it as its own port before kestd listens there; 24553,
    the conventional TLS port, is left to the tests that mean it."""
    top = max(_ephemeral_low(), 12000)
    for _ in range(500):
        port = _ports.randrange(10000, top)
        if port != 24553 and _bindable(port):
            return port
    raise RuntimeError("no free TCP port on loopback")


def wait_for(predicate, timeout=10.0, interval=0.02, what="condition"):
    """Poll predicate() until it is true; fail the test after timeout seconds."""
    deadline = time.monotonic() + timeout * SLOW
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


BASE_CONFIG = """\
sysname "Test System"
sysop "Test Sysop"
location "Test Location"
nodeinfo "TCP,IBN"
domain fidonet {outbound} 2
address {address}
log {log}
loglevel 9
inbound {inbound}
inbound-nonsecure {inbound_nonsecure}
temp-inbound {temp_inbound}
iport {port}
oport {port}
timeout 20
rescan-delay 1
call-delay 1
"""


class System:
    """One kestd system: its directory tree and configuration file.

    Directories: <root>/outbound, <root>/in (secure), <root>/in-unsec, <root>/tmp-in.
    """

    def __init__(self, root, address="2:5020/1@fidonet", port=None, extra=""):
        self.root = Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        self.address = address
        self.port = port or free_port()
        self.outbound = self.root / "outbound"
        self.inbound = self.root / "in"
        self.inbound_nonsecure = self.root / "in-unsec"
        self.temp_inbound = self.root / "tmp-in"
        for d in (self.outbound, self.inbound, self.inbound_nonsecure, self.temp_inbound):
            d.mkdir(parents=True, exist_ok=True)
        self.log = self.root / "kestd.log"
        self.config = self.root / "kestd.conf"
        self.write_config(extra)

    def config_text(self, extra=""):
        return BASE_CONFIG.format(
            outbound=self.outbound, address=self.address, log=self.log,
            inbound=self.inbound, inbound_nonsecure=self.inbound_nonsecure,
            temp_inbound=self.temp_inbound, port=self.port) + extra

    def write_config(self, extra=""):
        self.config.write_text(self.config_text(extra))
        return self.config

    def log_text(self):
        try:
            return self.log.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, pattern, timeout=10.0, start=0):
        """Wait until the log (from character offset start) matches the regex."""
        rx = re.compile(pattern)

        def found():
            return rx.search(self.log_text(), start)

        return wait_for(found, timeout, what=f"log line {pattern!r} in {self.log}")


class Kestd:
    """A running kestd process. Use as a context manager, or call stop()."""

    def __init__(self, args, cwd=None, env=None, stdin=subprocess.DEVNULL):
        self.args = [KESTD_BIN] + [str(a) for a in args]
        full_env = dict(os.environ)
        full_env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen(
            self.args, cwd=cwd, env=full_env, stdin=stdin,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.stdout = b""
        self.stderr = b""

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def wait(self, timeout=10.0):
        """Wait for the process to end by itself; returns its exit status."""
        try:
            out, err = self.proc.communicate(timeout=timeout * SLOW)
        except subprocess.TimeoutExpired:
            self.kill_group()
            raise AssertionError(f"{self.args} did not end within {timeout}s")
        self.stdout += out
        self.stderr += err
        return self.proc.returncode

    def signal(self, sig):
        if self.running():
            os.kill(self.proc.pid, sig)

    def kill_group(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            out, err = self.proc.communicate(timeout=10)
            self.stdout += out
            self.stderr += err
        except subprocess.TimeoutExpired:
            pass

    def stop(self, timeout=10.0):
        """SIGTERM, then SIGKILL to the whole group after timeout; returns the status."""
        if self.running():
            self.signal(signal.SIGTERM)
            try:
                out, err = self.proc.communicate(timeout=timeout * SLOW)
                self.stdout += out
                self.stderr += err
            except subprocess.TimeoutExpired:
                self.kill_group()
        # children left in the group (session or calling children) go too
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def run_kestd(args, cwd=None, timeout=20.0, env=None, input=None):
    """Run kestd to its end; returns subprocess.CompletedProcess (text output)."""
    full_env = dict(os.environ)
    full_env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    if env:
        full_env.update(env)
    return subprocess.run(
        [KESTD_BIN] + [str(a) for a in args], cwd=cwd, env=full_env,
        input=input, capture_output=True, text=True, timeout=timeout * SLOW,
        stdin=None if input is not None else subprocess.DEVNULL)


def wait_port(port, timeout=10.0):
    """Wait until something accepts connections on 127.0.0.1:port."""
    def up():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            return False
    return wait_for(up, timeout, what=f"listener on port {port}")
