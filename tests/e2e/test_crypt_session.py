"""Two kestd systems in one session with the session cipher, the bytes of the wire taken
by a small loopback relay between them.

With CRAM-MD5 and CRYPT on both sides the files arrive intact while neither their
contents nor their names are to be seen on the wire after the login. With plain
passwords (the answering side offers no challenge, -m) the cipher is refused on both
ends and the same traffic goes in the clear.
"""

import selectors
import socket
import threading

from harness import Kestd, System, wait_port
from transfer_env import OUR, PASSWORD, PEER, Server, flow_path, make_system, payload, sha, snapshot


class Relay:
    """Accepts one connection on a free loopback port and copies both directions to the
    target, keeping every byte: up (calling -> answering) and down."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(1)
        self.port = self.lsock.getsockname()[1]
        self.up = bytearray()
        self.down = bytearray()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.lsock.settimeout(60)
        try:
            a, _ = self.lsock.accept()
        except OSError:
            return
        b = socket.create_connection(("127.0.0.1", self.target_port), timeout=10)
        sel = selectors.DefaultSelector()
        sel.register(a, selectors.EVENT_READ, (b, self.up))
        sel.register(b, selectors.EVENT_READ, (a, self.down))
        open_ends = 2
        while open_ends:
            events = sel.select(timeout=60)
            if not events:
                break
            for key, _ in events:
                dst, keep = key.data
                try:
                    data = key.fileobj.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(key.fileobj)
                    open_ends -= 1
                    try:
                        dst.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    continue
                keep += data
                dst.sendall(data)
        a.close()
        b.close()

    def close(self):
        self.lsock.close()
        self.thread.join(30)


def crypt_pair(tmp_path, answer_args=()):
    """Both systems with a file for each other; returns what the session left."""
    answering = make_system(tmp_path / "a")                 # 2:5020/1, knows 2:5020/2
    src_a, src_b = tmp_path / "from-a", tmp_path / "from-b"
    src_a.mkdir()
    src_b.mkdir()
    data_a = {"alpha.zip": payload(150000, 1)}
    data_b = {"bravo.zip": payload(90000, 2), "small.txt": b"plain words " * 50}
    for d, data in ((src_a, data_a), (src_b, data_b)):
        for n, b in data.items():
            (d / n).write_bytes(b)
    flow_path(answering).write_text("".join(f"^{src_a}/{n}\n" for n in data_a))

    daemon = Kestd(["-s", *answer_args, answering.config], cwd=answering.root)
    try:
        wait_port(answering.port)
        relay = Relay(answering.port)
        nomd = " -nomd" if "-m" in answer_args else ""
        calling = System(tmp_path / "b", address=PEER,
                         extra=f"node {OUR} 127.0.0.1:{relay.port} {PASSWORD} -crypt{nomd}\n")
        calling.outbound.joinpath("139c0001.clo").write_text(
            "".join(f"^{src_b}/{n}\n" for n in data_b))
        poller = Kestd(["-p", calling.config], cwd=calling.root)
        try:
            calling.wait_log(r"done \(to 2:5020/1@fidonet, OK, S/R: 2/1", timeout=60)
            answering.wait_log(r"kestp deinit done", timeout=30)
        finally:
            poller.stop()
        relay.close()
    finally:
        daemon.stop()
    assert snapshot(answering.inbound) == {n: sha(b) for n, b in data_b.items()}
    assert snapshot(calling.inbound) == {n: sha(b) for n, b in data_a.items()}
    assert list(src_a.iterdir()) == [] and list(src_b.iterdir()) == []
    return answering, calling, relay, data_a, data_b


def plain_seen(stream, data):
    """Does any 64-byte piece of data appear in the stream as it is?"""
    return any(data[i:i + 64] in stream for i in range(0, len(data) - 64, 4096))


def test_cram_md5_and_crypt_on_both_sides_encipher_the_wire(tmp_path):
    answering, calling, relay, data_a, data_b = crypt_pair(tmp_path)
    for system in (answering, calling):
        log = system.log_text()
        assert "session in CRYPT mode" in log
        assert "pwd protected session (MD5)" in log
    # the banner goes in the clear; nothing after the login does
    assert b"SYS Test System" in relay.up and b"SYS Test System" in relay.down
    assert b"CRAM-MD5-" in relay.up and PASSWORD.encode() not in relay.up
    assert not plain_seen(relay.down, data_a["alpha.zip"])
    assert not plain_seen(relay.up, data_b["bravo.zip"])
    assert b"plain words plain words" not in relay.up
    for name in (b"alpha.zip", b"bravo.zip", b"small.txt"):
        assert name not in relay.up and name not in relay.down


def test_plain_passwords_refuse_the_cipher(tmp_path):
    answering, calling, relay, data_a, data_b = crypt_pair(tmp_path, answer_args=["-m"])
    for system in (answering, calling):
        log = system.log_text()
        assert "Crypt allowed only with MD5 authorization" in log
        assert "session in CRYPT mode" not in log
        assert "pwd protected session (plain text)" in log
    assert plain_seen(relay.down, data_a["alpha.zip"])
    assert plain_seen(relay.up, data_b["bravo.zip"])
    assert b"bravo.zip" in relay.up
