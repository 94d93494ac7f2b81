"""Ways to put a session on a socket: call, answer, listen, a pair, a raw connection."""

import dataclasses
import select
import socket
import struct
import threading
import time

from .cipher import session_keys
from .session import DEFAULT_TIMEOUT, PeerConfig, Session, check_loopback
from .wire import DATA, Frame, FrameDecoder, encode_command, encode_data


class Peer:
    """A remote side with one configuration; each call/answer runs a fresh session."""

    def __init__(self, config=None, **overrides):
        config = config or PeerConfig()
        self.config = dataclasses.replace(config, **overrides) if overrides else config

    def call(self, port, host="127.0.0.1", connect_timeout=None):
        """Connect to host:port (loopback only) and run the calling side."""
        check_loopback(host)
        sock = socket.create_connection(
            (host, port), timeout=connect_timeout or self.config.timeout)
        return self.run(sock, calling=True)

    def answer(self, sock):
        """Run the answering side on an accepted socket."""
        return self.run(sock, calling=False)

    def run(self, sock, calling):
        return Session(sock, calling, self.config).run()

    def listen(self, port=0, sessions=1, configs=None, accept_timeout=60.0):
        """Answer up to `sessions` calls on 127.0.0.1:port in a background thread.

        configs, when given, is a list with one PeerConfig per session (in order).
        """
        return Listener(self.config, port, sessions, configs, accept_timeout)


class Listener:
    """A background answering peer on a loopback port. Context manager.

    result(i) waits for the i-th session's SessionResult; results holds those done.
    """

    def __init__(self, config, port=0, sessions=1, configs=None, accept_timeout=60.0):
        self.configs = list(configs) if configs else [config] * sessions
        self.accept_timeout = accept_timeout
        self.results = []
        self.errors = []
        self._done = threading.Event()
        self._stop = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self._cond = threading.Condition()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            for cfg in self.configs:
                deadline = time.monotonic() + self.accept_timeout
                conn = None
                while conn is None and not self._stop.is_set():
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return
                    r, _, _ = select.select([self.sock], [], [], min(left, 0.2))
                    if r:
                        conn, _ = self.sock.accept()
                if conn is None:
                    return
                res = Session(conn, False, cfg).run()
                with self._cond:
                    self.results.append(res)
                    self._cond.notify_all()
        except Exception as e:     # surfaced by result()
            self.errors.append(e)
        finally:
            self._done.set()
            with self._cond:
                self._cond.notify_all()

    def result(self, i=0, timeout=None):
        """The i-th session's result; fails the test when it does not come in time."""
        timeout = timeout if timeout is not None else \
            self.accept_timeout + self.configs[min(i, len(self.configs) - 1)].session_timeout
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.results) <= i:
                if self.errors:
                    raise self.errors[0]
                if self._done.is_set():
                    raise AssertionError(f"listener on {self.port}: session {i} never ran")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"listener on {self.port}: no session {i} in time")
                self._cond.wait(min(left, 0.2))
            return self.results[i]

    def close(self):
        self._stop.set()
        self.thread.join(timeout=5)
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def run_pair(calling_config, answering_config, timeout=None):
    """Two sessions talking over a socketpair, each in its own thread.

    Returns (calling result, answering result).
    """
    a, b = socket.socketpair()
    results = {}
    errors = []

    def side(name, sock, calling, cfg):
        try:
            results[name] = Session(sock, calling, cfg).run()
        except Exception as e:
            errors.append(e)
            try:
                sock.close()
            except OSError:
                pass

    threads = [threading.Thread(target=side, args=("call", a, True, calling_config)),
               threading.Thread(target=side, args=("answer", b, False, answering_config))]
    for t in threads:
        t.start()
    limit = timeout or max(calling_config.session_timeout, answering_config.session_timeout)
    for t in threads:
        t.join(limit)
        if t.is_alive():
            raise AssertionError("peer pair did not finish in time")
    if errors:
        raise errors[0]
    return results["call"], results["answer"]


class RawConnection:
    """A bare frame connection for hostile, step-by-step tests.

    Nothing is answered automatically: send what you want, read what comes. Every read
    has a timeout; frames() holds every frame received. start_cipher() switches both
    directions on, as a session would after the login.
    """

    def __init__(self, sock, timeout=DEFAULT_TIMEOUT):
        self.sock = sock
        self.sock.settimeout(timeout)
        self.timeout = timeout
        self.decoder = FrameDecoder()
        self.received = []
        self.tx_keys = None
        self.eof = False

    @classmethod
    def connect(cls, port, host="127.0.0.1", timeout=DEFAULT_TIMEOUT):
        check_loopback(host)
        return cls(socket.create_connection((host, port), timeout=timeout), timeout)

    def start_cipher(self, password, calling=True, tx=True, rx=True):
        txk, rxk = session_keys(password, calling)
        if tx:
            self.tx_keys = txk
        if rx:
            self.decoder.set_transform(rxk.decrypt)

    def send(self, data, encipher=None):
        data = bytes(data)
        if (encipher is None and self.tx_keys) or (encipher and self.tx_keys):
            data = self.tx_keys.encrypt(data)
        self.sock.sendall(data)

    def send_command(self, code, text=b""):
        self.send(encode_command(code, text))

    def send_data(self, payload=b""):
        self.send(encode_data(payload))

    def send_dribble(self, data, pause=0.01):
        """Send byte by byte (enciphered first if the cipher is on)."""
        if self.tx_keys:
            data = self.tx_keys.encrypt(bytes(data))
        for i in range(len(data)):
            self.sock.sendall(data[i:i + 1])
            time.sleep(pause)

    def read_frame(self, timeout=None):
        """The next frame, or None at end of stream; AssertionError on timeout."""
        deadline = time.monotonic() + (timeout if timeout is not None else self.timeout)
        while True:
            frame = self.decoder.next_frame()
            if frame is not None:
                self.received.append(frame)
                return frame
            if self.eof:
                return None
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no frame in time")
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                continue
            try:
                data = self.sock.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                self.eof = True
            self.decoder.buf += data

    def read_until(self, predicate, timeout=None):
        """Frames up to and including the first for which predicate(frame) holds."""
        deadline = time.monotonic() + (timeout if timeout is not None else self.timeout)
        got = []
        while True:
            frame = self.read_frame(max(0.0, deadline - time.monotonic()))
            if frame is None:
                raise AssertionError(f"connection closed; frames so far: {got}")
            got.append(frame)
            if predicate(frame):
                return got

    def read_command(self, name, timeout=None):
        """Read until a command of this name; returns it."""
        return self.read_until(lambda f: f.name == name, timeout)[-1]

    def read_to_end(self, timeout=None):
        """Every frame until the remote closes."""
        got = []
        while (frame := self.read_frame(timeout)) is not None:
            got.append(frame)
        return got

    def frames(self):
        return list(self.received)

    def close(self, reset=False):
        if reset:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            self.close()
        except OSError:
            pass


__all__ = ["Peer", "Listener", "RawConnection", "run_pair", "Frame", "DATA"]
