"""Fixtures for session and login tests: kestd on a connection (inetd role), as a
server on a loopback port, and as the calling side of a one-shot poll.

The remote side is always the independent peer (tests/e2e/peer) or a raw frame
connection from it.
"""

import socket
import threading
from pathlib import Path

from harness import SLOW, Kestd, System, wait_port
from peer import Peer, PeerConfig, RawConnection

LOCAL = "2:5020/1@fidonet"   # kestd's address in every test
REMOTE = "2:5020/2@fidonet"  # the peer's address


def make_system(tmp_path, extra="", name="kestd"):
    return System(Path(tmp_path) / name, address=LOCAL, extra=extra)


def node_line(address=REMOTE, hosts="-", password="-", options=""):
    return f"node {address} {hosts} {password} {options}\n"


class InetdSession:
    """One `kestd -i' session: the peer calls, kestd gets the accepted socket as stdin."""

    def __init__(self, system, args=(), timeout=30.0):
        self.system = system
        self.args = list(args)
        self.timeout = timeout

    def run_peer(self, config=None, **overrides):
        """Run the peer's calling side against kestd; returns (peer result, exit status)."""
        peer = Peer(config or PeerConfig(), **overrides)
        return self._run(lambda sock: peer.run(sock, calling=True))

    def run_raw(self, body):
        """Hand a RawConnection to body(raw); returns (body's value, exit status)."""
        def go(sock):
            raw = RawConnection(sock, timeout=10 * SLOW)
            try:
                return body(raw)
            finally:
                sock.close()
        return self._run(go)

    def _run(self, body):
        lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(1)
        port = lsock.getsockname()[1]
        client = socket.create_connection(("127.0.0.1", port), timeout=10)
        conn, _ = lsock.accept()
        lsock.close()
        proc = self.proc = Kestd(["-i"] + self.args + [self.system.config], stdin=conn)
        conn.close()
        box = {}

        def side():
            try:
                box["value"] = body(client)
            except Exception as e:  # re-raised in the test thread
                box["error"] = e

        t = threading.Thread(target=side, daemon=True)
        t.start()
        t.join(self.timeout * SLOW)
        try:
            status = proc.wait(self.timeout)
        finally:
            proc.stop()
            client.close()
        if t.is_alive():
            raise AssertionError("peer side did not finish")
        if "error" in box:
            raise box["error"]
        return box.get("value"), status


class Server:
    """`kestd -s' on the system's port; stopped at the end."""

    def __init__(self, system, args=()):
        self.system = system
        self.proc = Kestd(["-s"] + list(args) + [system.config])
        wait_port(system.port)

    def call(self, config=None, **overrides):
        return Peer(config or PeerConfig(), **overrides).call(self.system.port)

    def stop(self):
        return self.proc.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def poll_peer(system, peer_config, address=REMOTE, args=(), timeout=30.0, later=()):
    """kestd calls the peer (-p -P address); returns (first peer result, exit status).

    later: configurations of the peer for further calls kestd makes before it quits.
    The node line for the peer is written with the listener's port.
    """
    configs = [peer_config] + list(later)
    with Peer(peer_config).listen(sessions=len(configs), configs=configs) as listener:
        system.write_config(system.extra_text + peer_node_line(listener.port, **system.node_args))
        proc = Kestd(["-p", "-P", address] + list(args) + [system.config])
        try:
            result = listener.result(0, timeout=timeout * SLOW)
            status = proc.wait(timeout)
        finally:
            proc.stop()
    return result, status


def peer_node_line(port, address=REMOTE, password="-", options=""):
    return node_line(address, f"127.0.0.1:{port}", password, options)


def calling_system(tmp_path, extra="", password="-", options=""):
    """A system whose node line for the peer is written once the peer's port is known."""
    s = make_system(tmp_path, extra)
    s.extra_text = extra
    s.node_args = {"password": password, "options": options}
    return s


def busy_files(system):
    return sorted(p.name for p in system.outbound.rglob("*.[bc]sy"))
