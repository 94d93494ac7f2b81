"""Sessions of the real kestd against the test peer, for the file transfer tests.

The kestd system is 2:5020/1@fidonet (harness.System); the peer is 2:5020/2@fidonet,
listed with a password, so a session is secure and its files land in system.inbound.
Its outbound files are named <outbound>/139c0002.* (5020 = 0x139c).

    inetd_session(system, config)  one answering kestd -i on a fresh loopback
                                   connection, the peer calling; (result, kestd status)
    hang_up_session(system)        the same with a caller that hangs up at once
    poll_session(system, config)   kestd -p calling the peer, which listens; the result
                                   of its first session
    Server(system)                 kestd -s listening on the system's port (context)
    snapshot(dir)                  {relative path: sha256} of every file below dir (but
                                   kestd's index of senders)
"""

import hashlib
import random
import socket
from pathlib import Path

from harness import SLOW, Kestd, System, wait_port
from peer import Peer, PeerConfig

OUR = "2:5020/1@fidonet"
PEER = "2:5020/2@fidonet"
PEER_BASE = "139c0002"
PASSWORD = "secret"
MTIME = 1700000000


def make_system(root, options="", extra="", password=PASSWORD, hosts="-"):
    """A kestd system that knows the peer (node line with the given options)."""
    return System(root, extra=f"node {PEER} {hosts} {password} {options}\n{extra}")


def peer_config(tmp_path, **kw):
    """The peer calling (or answering) us with our password, its inbound under tmp_path."""
    kw.setdefault("password", PASSWORD)
    kw.setdefault("passwords", {OUR: PASSWORD})
    kw.setdefault("called_address", OUR)
    kw.setdefault("inbound", str(tmp_path / "peer-in"))
    kw.setdefault("timeout", 20.0 * SLOW)
    return PeerConfig(**kw)


def inetd_daemon(system):
    """kestd -i started on one end of a fresh loopback connection; (daemon, other end)."""
    with socket.socket() as lsock:
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(1)
        csock = socket.create_connection(lsock.getsockname(), timeout=10)
        asock, _ = lsock.accept()
    with asock:
        daemon = Kestd(["-i", system.config], cwd=system.root, stdin=asock)
    return daemon, csock


def hang_up_session(system, timeout=30.0):
    """kestd -i on a connection whose caller hangs up at once; kestd's exit status."""
    daemon, csock = inetd_daemon(system)
    csock.close()
    try:
        return daemon.wait(timeout)
    finally:
        daemon.stop()


def inetd_session(system, config, timeout=60.0):
    """kestd -i answering on one loopback connection; the peer is the calling side."""
    daemon, csock = inetd_daemon(system)
    try:
        result = Peer(config).run(csock, calling=True)
        status = daemon.wait(timeout)
    finally:
        csock.close()
        daemon.stop()
    return result, status


def poll_session(system, config, timeout=60.0):
    """kestd -p calls the node, which the peer answers on a free loopback port.

    The system's configuration must list the peer with the host "127.0.0.1:<port>", so
    the port is chosen here and the configuration rewritten.
    """
    with Peer(config).listen(sessions=1) as listener:
        text = system.config.read_text().replace("@PEERPORT@", str(listener.port))
        system.config.write_text(text)
        daemon = Kestd(["-p", system.config], cwd=system.root)
        try:
            result = listener.result(0, timeout=timeout * SLOW)
            # the poller may call again while traffic is left: one session is enough
            system.wait_log(r"kestp deinit done", timeout=timeout)
        finally:
            daemon.stop()
    return result


SENDERS_INDEX = ".kestd-senders"   # kestd's own record of who sent what, beside the pairs


def snapshot(directory):
    """sha256 of every file below directory, by path relative to it (kestd's index of
    senders left out)."""
    out = {}
    base = Path(directory)
    if not base.exists():
        return out
    for p in sorted(base.rglob("*")):
        if p.is_file() and p.name != SENDERS_INDEX:
            out[str(p.relative_to(base))] = hashlib.sha256(p.read_bytes()).hexdigest()
    return out


def sha(data):
    return hashlib.sha256(data).hexdigest()


def payload(n, seed=0):
    """n bytes that differ from file to file (seeded, so failures repeat)."""
    return random.Random(seed).randbytes(n)


def flow_path(system, flavour="f"):
    return system.outbound / f"{PEER_BASE}.{flavour}lo"


class Server:
    """kestd -s on the system's port (a context manager); stopped at the end."""

    def __init__(self, system):
        self.system = system
        self.daemon = Kestd(["-s", system.config], cwd=system.root)
        wait_port(system.port)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.daemon.stop()
