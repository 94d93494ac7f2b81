"""One kestp session, either role, driven by a select loop on one socket.

Session runs the whole exchange: banner, login (plain, CRAM-MD5 or none), the session
cipher, batches of files in both directions with NR, ND and resumption. What it sees is
kept in a SessionResult; what the remote does wrong is listed in result.violations.
Hooks (see PeerConfig) let a test inject frames, delay, refuse files or cut the link.
"""

import hashlib
import os
import select
import socket
import ssl
import struct
import tempfile
import time
import zlib
from dataclasses import dataclass, field
from pathlib import Path

from . import cram
from .cipher import session_keys
from .wire import (DATA, EMPTY_COMMAND, INFLATED_MAX, M_ADR, M_BSY, M_EOB, M_ERR, M_FILE,
                   M_GET, M_GOT, M_NUL, M_OK, M_PWD, M_SKIP, MAX_MODE_BODY, Frame,
                   FrameDecoder, InflateError, command_code, command_name, encode_command,
                   encode_data, local_name, parse_address, same_address, split_frames,
                   strquote, to_bytes, WireError)

DEFAULT_TIMEOUT = 20.0
DEFAULT_MTIME = 1700000000

DAYS = ("Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat")
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")


def check_loopback(host):
    """Refuse any target outside 127.0.0.0/8 and ::1."""
    if host == "::1":
        return host
    try:
        packed = socket.inet_aton(host)
    except OSError:
        raise ValueError(f"{host!r}: only dotted loopback addresses are allowed") from None
    if packed[0] != 127:
        raise ValueError(f"{host}: only 127.0.0.0/8 may be a target")
    return host


def time_line(now=None):
    """The TIME banner text: "Sun, 5 Jan 2025 12:00:00 +0100" in local time."""
    t = time.localtime(now if now is not None else time.time())
    off = t.tm_gmtoff // 60
    sign = "-" if off < 0 else "+"
    off = abs(off)
    return (f"{DAYS[(t.tm_wday + 1) % 7]}, {t.tm_mday:2d} {MONTHS[t.tm_mon - 1]} {t.tm_year} "
            f"{t.tm_hour:02d}:{t.tm_min:02d}:{t.tm_sec:02d} {sign}{off // 60:02d}{off % 60:02d}")


@dataclass
class SendFile:
    """A file to send: its bytes (data or path), the name and time announced.

    name is the local name, quoted for the wire (blanks become \\x20); wire_name, when
    given, goes on the wire exactly as written. size defaults to the real size; giving
    another one announces a lie (the real bytes are still what is sent).
    """
    name: str
    data: bytes = None
    path: str = None
    mtime: int = None
    size: int = None
    wire_name: str = None

    @classmethod
    def from_path(cls, path, name=None, mtime=None):
        path = Path(path)
        st = path.stat()
        return cls(name=name or path.name, path=str(path),
                   mtime=int(st.st_mtime) if mtime is None else mtime)

    @classmethod
    def request(cls, names, name="00000001.req", mtime=None):
        """A file request: one wanted name a line, CR LF ended."""
        data = "".join(f"{n}\r\n" for n in names).encode("latin-1")
        return cls(name=name, data=data, mtime=mtime)

    def __post_init__(self):
        if self.data is None and self.path is None:
            self.data = b""
        if self.mtime is None:
            self.mtime = DEFAULT_MTIME

    @property
    def netname(self):
        return self.wire_name if self.wire_name is not None else strquote(self.name)[:254]

    @property
    def real_size(self):
        if self.data is not None:
            return len(self.data)
        return os.path.getsize(self.path)

    @property
    def announced_size(self):
        return self.real_size if self.size is None else self.size

    def read(self, offset, count):
        if self.data is not None:
            return self.data[offset:offset + count]
        with open(self.path, "rb") as f:
            f.seek(offset)
            return f.read(count)

    def sha256(self):
        if self.data is not None:
            return hashlib.sha256(self.data).hexdigest()
        return sha256_file(self.path)


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 16), b""):
            h.update(chunk)
    return h.hexdigest()


@dataclass
class PeerConfig:
    """Everything a peer is told before a session. Field groups:

    identity: addresses, sysname, sysop, location, nodeinfo, version (protocol version
        claimed in the VER line), ver_line / opt_line / adr_text (exact texts instead of
        the built ones), banner_extra (more M_NUL lines), banner (a list of (code, text)
        replacing the whole banner).
    options: nr, nd, crypt, plz (asked for in the OPT line; plz: compressed data frames,
        compression mode when the remote offers PLZ too).
    login, calling side: password for the called node ("-" = none), called_address (must
        be among the remote's addresses), cram (answer a challenge with a digest),
        require_cram (fail when no challenge came), pwd_text (send exactly this),
        trf ((mail bytes, other bytes): a "TRF" line just before M_PWD).
    login, answering side: passwords {address: password}, cram (offer a challenge),
        challenge (fixed challenge bytes), require_cram (refuse a plain password),
        busy (answer M_BSY with this text after the banner).
    sending: files (first batch), batches (lists for later batches), next_batch (a
        callable (session, batch_number) -> list of SendFile, asked at each new batch),
        block_size, empty_frame_after_file; in compression mode compress_level and
        compress_block (file bytes a compressed frame tries to take; less when its
        stream would not fit a frame; a block that does not shrink goes plain, and after
        three of them the file goes plain).
    receiving: inbound (directory; a temporary one when None), partial_dir (default
        inbound/.peer-partial), skip (names answered M_SKIP), refuse (names answered
        M_GOT without receiving), get_offsets {name: offset} (answer the first offer with
        M_GET at that offset), on_offer (callable (session, Offer) -> None | "accept" |
        "skip" | "refuse" | ("get", offset)); it is asked for every offer of a file that
        is not open, the answers to our own M_GET included. nz_at (compression mode: once
        this many bytes of a file are in, ask for the rest with "M_GET ... NZ").
    misbehaviour: cut_after_sent / cut_after_received (data bytes; then the link is
        closed, cut_mode "close" or "reset"), send_chunk and send_pause (dribble the
        output), hook (callable (session, event, info)), inject {event: [frames]},
        delays {event: seconds}, close_at {events}, compress_fault ((kind, n): the n-th
        compressed frame sent is "corrupt" (a byte of its stream damaged) or "too_big"
        (a stream of more than 64 KiB of zeros instead of the block)).
    limits: timeout (idle, and every single wait), session_timeout (whole session),
        linger (reading after the end until the remote closes), max_batches.
    transport: tls (an ssl.SSLContext: the whole session runs inside TLS on it, as the
        server on the answering side; the handshake is bounded by timeout).
    """
    addresses: list = field(default_factory=lambda: ["2:5020/2@fidonet"])
    sysname: str = "Peer System"
    sysop: str = "Peer Sysop"
    location: str = "Peer Location"
    nodeinfo: str = "TCP,IBN"
    version: tuple = (1, 1)
    ver_line: str = None
    opt_line: str = None
    adr_text: str = None
    banner_extra: list = field(default_factory=list)
    banner: list = None

    nr: bool = False
    nd: bool = False
    crypt: bool = False
    plz: bool = False

    password: str = "-"
    called_address: str = None
    cram: bool = True
    require_cram: bool = False
    pwd_text: str = None
    trf: tuple = None
    passwords: dict = field(default_factory=dict)
    challenge: bytes = None
    busy: str = None

    files: list = field(default_factory=list)
    batches: list = field(default_factory=list)
    next_batch: object = None
    block_size: int = 4096
    empty_frame_after_file: bool = True
    compress_level: int = 6
    compress_block: int = 49152

    inbound: str = None
    partial_dir: str = None
    skip: set = field(default_factory=set)
    refuse: set = field(default_factory=set)
    get_offsets: dict = field(default_factory=dict)
    on_offer: object = None
    nz_at: int = None

    cut_after_sent: int = None
    cut_after_received: int = None
    cut_mode: str = "close"
    send_chunk: int = None
    send_pause: float = 0.0
    hook: object = None
    inject: dict = field(default_factory=dict)
    delays: dict = field(default_factory=dict)
    close_at: set = field(default_factory=set)
    compress_fault: tuple = None

    timeout: float = DEFAULT_TIMEOUT
    session_timeout: float = 300.0
    linger: float = 2.0
    max_batches: int = 20

    tls: object = None


@dataclass
class Offer:
    """An M_FILE as received: the wire name, size, time and offset (-1 = asks)."""
    name: str
    size: int
    mtime: int
    offset: int


@dataclass
class ReceivedFile:
    name: str        # wire name
    path: str        # where it landed
    size: int
    mtime: int
    sha256: str


@dataclass
class RemoteInfo:
    lines: list = field(default_factory=list)     # every M_NUL text in order
    sysname: str = None
    sysop: str = None
    location: str = None
    ndl: str = None
    time: str = None
    ver: str = None
    trf: str = None
    version: tuple = (1, 0)
    opts: list = field(default_factory=list)      # words of every OPT line
    challenge: bytes = None
    addresses: list = field(default_factory=list)
    pwd: str = None                               # the M_PWD text the remote sent


@dataclass
class SessionResult:
    role: str = ""
    outcome: str = "failed"       # "ok", "failed" or "cut"
    reason: str = ""
    login: str = None             # "secure" / "non-secure" once logged in
    md5_used: bool = False
    crypt: bool = False
    nr: bool = False
    nd: bool = False
    remote: RemoteInfo = field(default_factory=RemoteInfo)
    remote_error: str = None
    remote_busy: str = None
    frames_in: list = field(default_factory=list)
    frames_out: list = field(default_factory=list)
    frames_after_end: list = field(default_factory=list)
    trace: list = field(default_factory=list)         # (">" out | "<" in, Frame) in order
    received: list = field(default_factory=list)
    sent: list = field(default_factory=list)          # wire names confirmed by M_GOT
    remote_had: list = field(default_factory=list)    # M_GOT for a file being offered
    skipped_by_remote: list = field(default_factory=list)
    gets: list = field(default_factory=list)          # (name, offset) of M_GET received
    offers: list = field(default_factory=list)        # Offer of every M_FILE received
    interrupted: list = field(default_factory=list)
    nd_unrenamed: list = field(default_factory=list)  # complete, held, link gone first
    duplicates: list = field(default_factory=list)
    violations: list = field(default_factory=list)
    batches: list = field(default_factory=list)       # command count of each batch ended
    data_bytes_sent: int = 0
    data_bytes_received: int = 0
    remote_closed: bool = False
    tls: tuple = None             # (version, cipher suite) of a session inside TLS
    compression: bool = False     # the session was in compression mode
    compressed_in: int = 0        # compressed data frames received
    compressed_out: int = 0       # compressed data frames sent
    wire_data_in: int = 0         # bytes of data frame bodies as they were on the wire
    wire_data_out: int = 0
    nz_sent: int = None           # offset of our "M_GET ... NZ"
    nz_received: bool = False     # the remote asked us for no more compressed frames
    compressed_after_nz: int = 0  # compressed frames received after the answer to our NZ
    first_data_at: float = None   # time.monotonic() of the first data frame in or out
    last_file_at: float = None    # ... of the last file received whole or confirmed (M_GOT)

    @property
    def transfer_time(self):
        """Seconds from the first data frame to the last file done, or None."""
        if self.first_data_at is None or self.last_file_at is None:
            return None
        return self.last_file_at - self.first_data_at
    inbound: str = None
    log: list = field(default_factory=list)
    elapsed: float = 0.0

    @property
    def ok(self):
        return self.outcome == "ok"

    def file(self, name):
        """The received file whose wire name or local name is name."""
        for r in self.received:
            if r.name == name or os.path.basename(r.path) == name:
                return r
        raise KeyError(name)

    def received_names(self):
        return sorted(os.path.basename(r.path) for r in self.received)

    def commands(self, name, frames=None):
        """Texts of the received commands of one name ("FILE", "GOT", ...)."""
        return [f.text for f in (self.frames_in if frames is None else frames)
                if f.name == name]

    def sent_commands(self, name):
        return self.commands(name, self.frames_out)

    def __str__(self):
        return (f"<{self.role} {self.outcome} {self.reason!r} login={self.login} "
                f"sent={self.sent} received={[r.name for r in self.received]} "
                f"violations={self.violations}>")


def partial_path(partial_dir, name, size, mtime):
    """Where a partly received file is kept until it is resumed."""
    key = hashlib.sha1(f"{name}\0{size}\0{mtime}".encode("latin-1")).hexdigest()
    return Path(partial_dir) / f"{key}.part"


def preload_partial(partial_dir, name, size, mtime, data):
    """Plant the first bytes of a file as if an earlier session had been cut."""
    path = partial_path(partial_dir, name, size, mtime)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def _leading_int(text):
    """The number a text begins with, 0 when it begins with none."""
    digits = ""
    for ch in text:
        if ch not in "0123456789":
            break
        digits += ch
    return int(digits) if digits else 0


class SessionEnd(Exception):
    """Raised inside the loop to stop at once (abrupt close or cut)."""


@dataclass
class _TxFile:
    sf: SendFile
    netname: str
    size: int
    mtime: int
    pos: int = 0
    waiting_get: bool = False    # NR offer out, no data before the remote's M_GET
    no_shrink: int = 0           # blocks in a row that did not shrink

    def matches(self, name, size, mtime):
        return (self.netname, self.size, self.mtime) == (name, size, mtime)


@dataclass
class _RxFile:
    name: str
    size: int
    mtime: int
    path: Path
    fp: object = None
    pos: int = 0
    overrun: bool = False


class Session:
    """One session on one connected socket. Run it with run(); hooks get this object."""

    def __init__(self, sock, calling, config):
        self.sock = sock
        self.calling = calling
        self.cfg = config
        self.result = SessionResult(role="calling" if calling else "answering")
        self.out = bytearray()
        self.tx_keys = None
        self.rx_keys = None
        self.decoder = FrameDecoder()
        self.ended = False
        self.login_state = 0
        self.session_pwd = "-"
        self.challenge = None          # the one we offered (answering side)
        self.remote_nr = self.remote_nd = self.remote_crypt = self.remote_plz = False
        self.compress_tx = False       # our data frames may go compressed
        self.compressed_sent = 0
        self.nz_name = None            # the file we asked for with NZ
        self.nz_answered = False
        self.md5_used = False
        self.nr_active = self.nd_session = False
        self.batch_no = 1
        self.batch_cmds = 0
        self.eob_sent = self.eob_rcvd = False
        self.pending = []
        self.tx = None
        self.unacked = []
        self.await_got = False
        self.rx = None
        self.nd_held = None
        self.gets_pending = 0
        self.asked_offsets = {}        # name -> offset of our outstanding M_GET
        self.draining = False          # stale data of an offer we answered may come
        self.get_offsets = dict(config.get_offsets)
        self.last_activity = time.monotonic()
        self.deadline = self.last_activity + config.session_timeout
        inbound = config.inbound or tempfile.mkdtemp(prefix="peer-in-")
        self.inbound = Path(inbound)
        self.inbound.mkdir(parents=True, exist_ok=True)
        self.partial_dir = Path(config.partial_dir or self.inbound / ".peer-partial")
        self.result.inbound = str(self.inbound)

    # ---- small helpers -------------------------------------------------------------

    def log(self, text):
        self.result.log.append(text)
        if os.environ.get("PEER_DEBUG"):
            print(f"[peer {self.result.role}] {text}", flush=True)

    def violation(self, text):
        self.log(f"VIOLATION: {text}")
        self.result.violations.append(text)

    def end(self, outcome, reason):
        if not self.ended:
            self.ended = True
            self.result.outcome = outcome
            self.result.reason = reason
            self.log(f"end: {outcome} ({reason})")

    def fail(self, reason):
        self.end("failed", reason)
        return False

    def fire(self, event, **info):
        """Run the test's hook and the configured actions for one event."""
        if self.cfg.hook:
            self.cfg.hook(self, event, info)
        for item in self.cfg.inject.get(event, ()):
            if isinstance(item, (bytes, bytearray)):
                self.send_raw(item)
            else:
                self.send_command(item[0], item[1] if len(item) > 1 else b"")
        if event in self.cfg.delays:
            self.sleep(self.cfg.delays[event])
        if event in self.cfg.close_at:
            self.close_abruptly(reset=self.cfg.cut_mode == "reset")

    # ---- what hooks may call ---------------------------------------------------------

    def send_command(self, code, text=b"", encipher=None):
        """Queue a command frame (enciphered when the cipher is on, unless told)."""
        code = command_code(code)
        payload = to_bytes(text)
        if code == M_PWD:
            self.log("send PWD (text not shown)")
        else:
            self.log(f"send {command_name(code)} {payload.decode('latin-1')}")
        self.batch_cmds += 1
        self._out_frame(Frame(command_name(code), payload))
        self._queue(encode_command(code, payload), encipher)

    def send_data(self, payload, encipher=None):
        """Queue a data frame outside the file machinery."""
        payload = to_bytes(payload)
        self._out_frame(Frame(DATA, payload))
        self.result.wire_data_out += len(payload)
        self._queue(encode_data(payload), encipher)

    def send_compressed(self, stream, plain=b"", encipher=None):
        """Queue a compressed data frame of a zlib stream (compression mode); plain is
        what it stands for, as the trace shows it."""
        self._out_frame(Frame(DATA, to_bytes(plain)))
        self.result.compressed_out += 1
        self.result.wire_data_out += len(stream)
        self._queue(encode_data(stream, compressed=True), encipher)

    def send_raw(self, data, encipher=False):
        """Queue arbitrary bytes, by default exactly as given."""
        self._out_frame(Frame("RAW", bytes(data)))
        try:    # command frames in it count for the batch, as any sent command does
            self.batch_cmds += sum(f.is_command for f in split_frames(bytes(data)))
        except WireError:
            pass
        self._queue(bytes(data), encipher)

    def _out_frame(self, frame):
        if frame.is_data and self.result.first_data_at is None:
            self.result.first_data_at = time.monotonic()
        self.result.frames_out.append(frame)
        self.result.trace.append((">", frame))

    def sleep(self, seconds):
        time.sleep(seconds)
        self.last_activity = time.monotonic()

    def close_abruptly(self, reset=False):
        """Drop the connection now; nothing queued goes out."""
        self.log(f"closing abruptly ({'reset' if reset else 'close'})")
        self._close(reset)
        self.end("cut", "closed abruptly")
        raise SessionEnd()

    def flush(self):
        """Send everything queued, waiting for the socket (bounded by the timeout)."""
        while self.out and self.sock is not None:
            if not self._wait_writable():
                return False
            if not self._send_some():
                return False
        return True

    # ---- the loop ----------------------------------------------------------------------

    def run(self):
        started = time.monotonic()
        self.sock.setblocking(False)
        try:
            if self.cfg.tls is not None:
                self._start_tls()
            self.fire("start")
            self._banner()
            self.fire("banner")
            if not self.calling and self.cfg.busy is not None:
                self.send_command(M_BSY, self.cfg.busy)
                self.fail("busy sent")
            while not self.ended:
                self._pass()
                if self.ended:
                    break
                self._step()
        except SessionEnd:
            pass
        finally:
            self._finish()
            self.result.elapsed = time.monotonic() - started
        return self.result

    def _start_tls(self):
        """The TLS handshake on the plain socket, before the first frame."""
        self.sock = self.cfg.tls.wrap_socket(self.sock, server_side=not self.calling,
                                             do_handshake_on_connect=False)
        until = time.monotonic() + self.cfg.timeout
        while True:
            try:
                self.sock.do_handshake()
                break
            except ssl.SSLWantReadError:
                want = ([self.sock], [])
            except ssl.SSLWantWriteError:
                want = ([], [self.sock])
            except (ssl.SSLError, OSError) as e:
                self.result.remote_closed = True
                self.fail(f"tls: {e}")
                raise SessionEnd() from None
            left = until - time.monotonic()
            if left <= 0 or not any(select.select(*want, [], left)):
                self.fail("tls: handshake timeout")
                raise SessionEnd()
        self.result.tls = (self.sock.version(), self.sock.cipher()[0])
        self.log(f"tls: {self.result.tls[0]}, {self.result.tls[1]}")

    def _tls_pending(self):
        return isinstance(self.sock, ssl.SSLSocket) and self.sock.pending() > 0

    def _step(self):
        now = time.monotonic()
        if now > self.deadline:
            self.fail("session timeout")
            return
        want_write = bool(self.out) or self._can_send_data()
        wait = min(self.cfg.timeout - (now - self.last_activity), self.deadline - now)
        if wait <= 0:
            self.fail("timeout")
            return
        try:
            # what TLS has decrypted already is not seen by select
            wait = 0 if self._tls_pending() else wait
            r, w, _ = select.select([self.sock], [self.sock] if want_write else [], [],
                                    wait)
            if self._tls_pending():
                r = [self.sock]
        except InterruptedError:
            return
        if not r and not w:
            self.fail("timeout")
            return
        if w:
            if not self.out:
                self._build_data()
            if self.out and not self._send_some():
                return
        if r and not self.ended:
            self._recv_some()

    def _wait_writable(self):
        try:
            _, w, _ = select.select([], [self.sock], [], self.cfg.timeout)
        except (OSError, ValueError):
            return False
        return bool(w)

    def _send_some(self):
        chunk = self.out if self.cfg.send_chunk is None else self.out[:self.cfg.send_chunk]
        try:
            n = self.sock.send(chunk)
        except (BlockingIOError, InterruptedError, ssl.SSLWantWriteError,
                ssl.SSLWantReadError):
            return True
        except OSError as e:
            self.out.clear()
            self._read_what_is_left()
            return self.fail(f"send: {e.strerror}")
        del self.out[:n]
        self.last_activity = time.monotonic()
        if self.cfg.send_pause:
            time.sleep(self.cfg.send_pause)
        return True

    def _recv_some(self):
        try:
            data = self.sock.recv(65536)
        except (BlockingIOError, InterruptedError, ssl.SSLWantReadError,
                ssl.SSLWantWriteError):
            return
        except OSError as e:
            self.result.remote_closed = True
            self.fail(f"recv: {e.strerror}")
            return
        self.last_activity = time.monotonic()
        if not data:
            self.result.remote_closed = True
            self.fail("connection closed by remote")
            return
        self.decoder.buf += data
        # one frame at a time: a handler may switch the cipher or end a batch
        while not self.ended:
            try:
                frame = self.decoder.next_frame()
            except InflateError as e:
                self.violation(f"compressed data frame that does not inflate: {e}")
                self.send_command(M_ERR, f"bad compressed data frame: {e}")
                self.fail("bad compressed data frame")
                break
            if frame is None:
                break
            self._dispatch(frame)
            if not self.ended:
                self._pass()

    def _read_what_is_left(self):
        """The remote dropped the link while we sent: what it said before (an M_ERR,
        say) may still wait in our socket."""
        while not self.ended:
            try:
                data = self.sock.recv(65536)
            except (OSError, ValueError):
                return
            if not data:
                return
            self.decoder.buf += data
            while not self.ended:
                try:
                    frame = self.decoder.next_frame()
                except InflateError:
                    return
                if frame is None:
                    break
                self._dispatch(frame)

    def _queue(self, data, encipher):
        if encipher is None:
            encipher = self.tx_keys is not None
        if encipher and self.tx_keys is not None:
            data = self.tx_keys.encrypt(data)
        self.out += data

    def _finish(self):
        if self.sock is None:
            self._close_files()
            return
        if self.result.outcome != "cut":
            try:
                self.flush()
                if not isinstance(self.sock, ssl.SSLSocket):
                    self.sock.shutdown(socket.SHUT_WR)  # (inside TLS: read on, then close)
            except OSError:
                pass
            self._linger()
        self._close(False)
        self._close_files()

    def _linger(self):
        """Read what still comes until the remote closes; it should be nothing."""
        until = time.monotonic() + self.cfg.linger
        while self.cfg.linger > 0 and not self.result.remote_closed:
            left = until - time.monotonic()
            if left <= 0:
                break
            try:
                if not self._tls_pending():
                    r, _, _ = select.select([self.sock], [], [], left)
                    if not r:
                        break
                data = self.sock.recv(65536)
            except (BlockingIOError, InterruptedError, ssl.SSLWantReadError,
                    ssl.SSLWantWriteError):
                continue
            except OSError:
                break
            if not data:
                self.result.remote_closed = True
                break
            self.result.frames_after_end += self.decoder.feed(data)

    def _close(self, reset):
        if self.sock is None:
            return
        if reset:
            try:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                     struct.pack("ii", 1, 0))
            except OSError:
                pass
        try:
            self.sock.close()
        except OSError:
            pass
        self.sock = None

    def _close_files(self):
        if self.rx and self.rx.fp:
            self.rx.fp.close()
            self.result.interrupted.append(self.rx.name)
            self.rx = None
        if self.nd_held:
            self.result.nd_unrenamed.append(self.nd_held.name)
            self.nd_held = None

    # ---- banner and login ---------------------------------------------------------------

    def _banner(self):
        cfg = self.cfg
        if cfg.banner is not None:
            for code, text in cfg.banner:
                self.send_command(code, text)
            return
        if not self.calling and cfg.cram:
            self.challenge = cfg.challenge if cfg.challenge is not None \
                else cram.make_challenge()
            self.send_command(M_NUL, "OPT " + cram.to_text(self.challenge))
        self.send_command(M_NUL, "SYS " + cfg.sysname)
        self.send_command(M_NUL, "ZYZ " + cfg.sysop)
        self.send_command(M_NUL, "LOC " + cfg.location)
        self.send_command(M_NUL, "NDL " + cfg.nodeinfo)
        self.send_command(M_NUL, "TIME " + time_line())
        major, minor = cfg.version
        self.send_command(M_NUL, cfg.ver_line or f"VER pypeer/1.0 kestp/{major}.{minor}")
        for line in cfg.banner_extra:
            self.send_command(M_NUL, line)
        adr = cfg.adr_text if cfg.adr_text is not None else \
            "".join(" " + a for a in cfg.addresses)
        self.send_command(M_ADR, adr)
        opt = cfg.opt_line
        if opt is None:
            words = [w for w, on in (("NR", cfg.nr), ("ND", cfg.nd), ("CRYPT", cfg.crypt),
                                     ("PLZ", cfg.plz)) if on]
            opt = "OPT " + " ".join(words) if words else None
        if opt:
            self.send_command(M_NUL, opt)

    def _own_version(self):
        return self.cfg.version[0] * 100 + self.cfg.version[1]

    def _remote_version(self):
        major, minor = self.result.remote.version
        return major * 100 + minor

    def _on_nul(self, text):
        r = self.result.remote
        r.lines.append(text)
        key, _, value = text.partition(" ")
        if key == "VER":
            r.ver = value
            i = value.find("kestp/")
            if i >= 0 and "." in value[i + 6:]:
                major, _, minor = value[i + 6:].partition(".")
                r.version = (_leading_int(major), _leading_int(minor))
        elif key == "OPT":
            for word in value.split():
                r.opts.append(word)
                if word == "NR":
                    self.remote_nr = True
                elif word == "ND":
                    self.remote_nd = True
                elif word == "CRYPT":
                    self.remote_crypt = True
                elif word == "PLZ" and not self.login_state:
                    self.remote_plz = True
                elif word.startswith("CRAM-") and self.calling:
                    r.challenge = cram.parse_challenge(word)
        elif key in ("SYS", "ZYZ", "LOC", "NDL", "TIME", "TRF"):
            attr = {"SYS": "sysname", "ZYZ": "sysop", "LOC": "location", "NDL": "ndl",
                    "TIME": "time", "TRF": "trf"}[key]
            setattr(r, attr, value)
        return True

    def _on_adr(self, text):
        if self.result.remote.addresses:
            self.send_command(M_ERR, "Unexpected M_ADR")
            return self.fail("second M_ADR")
        addrs = []
        for word in text.split():
            a = parse_address(word)
            if a is None:
                self.send_command(M_ERR, "Bad address")
                self.violation(f"bad address {word!r} in M_ADR")
                return self.fail("bad address")
            addrs.append(a)
        self.result.remote.addresses = [str(a) for a in addrs]
        if not addrs:
            self.send_command(M_BSY, "No AKAs in common domains or all AKAs are busy")
            return self.fail("no addresses")
        if not self.calling:
            pwds = [p for a in addrs for k, p in self.cfg.passwords.items()
                    if same_address(a, k)]
            given = [p for p in pwds if p != "-"]
            if len(set(given)) > 1:
                self.session_pwd = ""
            elif given:
                self.session_pwd = given[0]
            return True
        if self.cfg.called_address and not any(same_address(a, self.cfg.called_address)
                                               for a in addrs):
            return self.fail(f"called {self.cfg.called_address}, but remote has no such AKA")
        if self.cfg.trf is not None:
            self.send_command(M_NUL, "TRF %d %d" % tuple(self.cfg.trf))
        self.fire("pwd")
        if self.ended:
            return False
        challenge = self.result.remote.challenge
        if self.cfg.pwd_text is not None:
            pwd = self.cfg.pwd_text
        elif challenge is not None and self.cfg.cram:
            pwd = cram.digest_text(self.cfg.password, challenge)
            self.md5_used = True
        elif self.cfg.require_cram:
            return self.fail("CRAM-MD5 is not supported by remote")
        else:
            pwd = self.cfg.password
        self.send_command(M_PWD, pwd)
        return True

    def _on_pwd(self, text):
        self.result.remote.pwd = text
        if self.calling or self.login_state:
            self.send_command(M_ERR, "Unexpected M_PWD")
            return self.fail("unexpected M_PWD")
        if not self.result.remote.addresses:
            self.send_command(M_ERR, "M_PWD before M_ADR")
            return self.fail("M_PWD before M_ADR")
        digest = cram.is_digest(text)
        expected = self.session_pwd
        if expected == "-":
            self.login_state = 1
            self.send_command(M_OK, "non-secure")
        else:
            if digest and self.challenge is not None:
                good = expected != "" and \
                    text.lower() == cram.digest_text(expected, self.challenge).lower()
                self.md5_used = good
            elif self.cfg.require_cram:
                self.send_command(M_ERR, "You must support MD5")
                return self.fail("caller does not support MD5")
            else:
                good = expected != "" and not digest and text == expected
            if not good:
                self.send_command(M_ERR, "Bad password")
                return self.fail("bad password")
            self.login_state = 2
            self.send_command(M_OK, "secure")
        self._complete_login()
        return True

    def _on_ok(self, text):
        if not self.calling or self.login_state:
            self.send_command(M_ERR, "Unexpected M_OK")
            return self.fail("unexpected M_OK")
        if self.result.remote.pwd is None and not self._pwd_sent():
            self.violation("M_OK before our M_PWD")
        if text not in ("secure", "non-secure"):
            self.violation(f"M_OK text {text!r}")
        self.login_state = 2 if self.cfg.password != "-" and text != "non-secure" else 1
        self._complete_login()
        return True

    def _pwd_sent(self):
        return any(f.name == "PWD" for f in self.result.frames_out)

    def _complete_login(self):
        both_new = self._remote_version() > 100 and self._own_version() > 100
        self.nr_active = (self.cfg.nr or self.remote_nr) and both_new
        self.nd_session = self.cfg.nd and self.remote_nd
        secure = self.login_state == 2
        crypt = self.cfg.crypt and self.remote_crypt and secure and self.md5_used
        r = self.result
        r.login = "secure" if secure else "non-secure"
        r.md5_used, r.nr, r.nd, r.crypt = self.md5_used, self.nr_active, self.nd_session, crypt
        self.batch_cmds = 0
        self.pending = list(self.cfg.files)
        if self.cfg.plz and self.remote_plz:
            r.compression = self.compress_tx = True
            self.decoder.compression = True   # from the next frame on, like the cipher
        if crypt:
            pwd = self.cfg.password if self.calling else self.session_pwd
            tx, rx = session_keys(pwd, self.calling)
            self.tx_keys = tx
            self.rx_keys = rx
            self.decoder.set_transform(rx.decrypt)
        self.log(f"login {r.login} md5={r.md5_used} nr={r.nr} nd={r.nd} crypt={r.crypt} "
                 f"compression={r.compression}")
        self.fire("login")

    # ---- frames in -----------------------------------------------------------------------

    def _dispatch(self, frame):
        self.result.frames_in.append(frame)
        self.result.trace.append(("<", frame))
        self.fire("frame", frame=frame)
        if self.ended:
            return
        if frame.is_data:
            if self.result.first_data_at is None:
                self.result.first_data_at = time.monotonic()
            self.result.wire_data_in += self.decoder.last_wire_length
            if self.decoder.last_compressed:
                self.result.compressed_in += 1
                if self.nz_answered:
                    self.result.compressed_after_nz += 1
            self._on_data(frame.payload)
            self.fire("recv:DATA", frame=frame)
            return
        self.batch_cmds += 1
        if frame.name == EMPTY_COMMAND:
            self.violation("zero length command frame")
            return
        code = frame.code
        if code > M_SKIP:
            self.violation(f"unknown command code {code}")
            return
        text = frame.text
        self.log(f"rcvd {frame.name} {'' if code == M_PWD else text}")
        handler = {
            M_NUL: self._on_nul, M_ADR: self._on_adr, M_PWD: self._on_pwd,
            M_FILE: self._on_file, M_OK: self._on_ok, M_EOB: self._on_eob,
            M_GOT: self._on_got, M_ERR: self._on_err, M_BSY: self._on_bsy,
            M_GET: self._on_get, M_SKIP: self._on_skip,
        }[code]
        if code in (M_FILE, M_EOB, M_GOT, M_GET, M_SKIP) and not self.login_state:
            self.violation(f"M_{frame.name} before login")
        if handler(text) is not False and not self.ended:
            self.fire(f"recv:{frame.name}", frame=frame)

    def _on_err(self, text):
        self.result.remote_error = text
        return self.fail(f"M_ERR: {text}")

    def _on_bsy(self, text):
        self.result.remote_busy = text
        return self.fail(f"M_BSY: {text}")

    def _args(self, text, count, name):
        words = text.split()
        if len(words) < count:
            self.send_command(M_ERR, f"{name}: cannot parse args")
            self.violation(f"{name} with too few arguments: {text!r}")
            self.fail(f"{name}: cannot parse args")
            return None
        try:
            return [words[0]] + [int(w) for w in words[1:count]]
        except ValueError:
            self.send_command(M_ERR, f"{name}: cannot parse args")
            self.violation(f"{name} with a non-numeric argument: {text!r}")
            self.fail(f"{name}: cannot parse args")
            return None

    # ---- sending files ---------------------------------------------------------------

    def _pass(self):
        """One round of the batch logic: next file, our M_EOB, end of batch."""
        if self.ended or not self.login_state:
            return
        if not self.eob_sent and self.tx is None and not self.await_got and self.pending:
            self._start_file(self.pending.pop(0))
        if self.ended:
            return
        if not self.eob_sent and self.tx is None and not self.pending \
                and not self.unacked:
            self.eob_sent = True
            self.send_command(M_EOB)
            self.fire("eob")
        if self.ended:
            return
        if (self.eob_sent and self.eob_rcvd and not self.unacked and self.gets_pending == 0
                and self.rx is None and self.tx is None):
            self._batch_done()

    def _batch_done(self):
        self.result.batches.append(self.batch_cmds)
        self.log(f"batch {self.batch_no} done, {self.batch_cmds} commands")
        self.fire("batch_end", batch=self.batch_no)
        if self.ended:
            return
        if (self.batch_cmds <= 2 or self._remote_version() <= 100
                or self._own_version() <= 100):
            self.end("ok", "session complete")
            return
        if self.batch_no >= self.cfg.max_batches:
            self.fail("too many batches")
            return
        self.batch_no += 1
        self.batch_cmds = 0
        self.eob_sent = self.eob_rcvd = False
        self.draining = False
        if len(self.cfg.batches) >= self.batch_no - 1:
            self.pending = list(self.cfg.batches[self.batch_no - 2]) \
                if self.batch_no - 2 < len(self.cfg.batches) else []
        if self.cfg.next_batch:
            self.pending += list(self.cfg.next_batch(self, self.batch_no) or [])

    def _start_file(self, sf):
        tx = _TxFile(sf, sf.netname, sf.announced_size, sf.mtime)
        self.tx = tx
        if self.nr_active:
            tx.waiting_get = True
            self.send_command(M_FILE, f"{tx.netname} {tx.size} {tx.mtime} -1")
        else:
            self.send_command(M_FILE, f"{tx.netname} {tx.size} {tx.mtime} 0")
        self.fire("offer", name=tx.netname)

    def _can_send_data(self):
        tx = self.tx
        return tx is not None and not tx.waiting_get and not self.await_got

    def _build_data(self):
        """Queue the next data frame of the file being sent (only when nothing waits)."""
        if not self._can_send_data():
            return
        tx = self.tx
        real = tx.sf.real_size
        plain = self.cfg.block_size
        if self.decoder.compression:
            plain = min(plain, MAX_MODE_BODY)
        compress = self.compress_tx and tx.no_shrink < 3
        count = max(0, min(self.cfg.compress_block if compress else plain, INFLATED_MAX,
                           real - tx.pos))
        cut = self.cfg.cut_after_sent
        if cut is not None:
            count = min(count, cut - self.result.data_bytes_sent)
        if count > 0:
            chunk = tx.sf.read(tx.pos, count)
            stream = self._deflate(tx, chunk) if compress else None
            if stream is not None:
                chunk = chunk[:stream[1]]
            else:
                chunk = chunk[:plain]
            tx.pos += len(chunk)
            self.result.data_bytes_sent += len(chunk)
            if stream is not None:
                self.send_compressed(self._faulty(stream[0]), chunk)
            else:
                self.send_data(chunk)
        if cut is not None and self.result.data_bytes_sent >= cut:
            self.log(f"cutting after {self.result.data_bytes_sent} data bytes sent")
            self.flush()
            self.close_abruptly(reset=self.cfg.cut_mode == "reset")
        if tx.pos >= real:
            if self.cfg.empty_frame_after_file:
                self.send_data(b"")
            self.unacked.append(tx)
            self.tx = None
            if self.nd_session:
                self.await_got = True
            self.fire("file_sent", name=tx.netname)

    def _deflate(self, tx, chunk):
        """(stream, bytes of chunk it holds) for a compressed frame of the start of
        chunk, or None when the block goes plain (counted when it did not shrink)."""
        while True:
            stream = zlib.compress(chunk, self.cfg.compress_level)
            if len(stream) >= len(chunk):
                tx.no_shrink += 1
                return None
            if len(stream) <= MAX_MODE_BODY:
                tx.no_shrink = 0
                return stream, len(chunk)
            chunk = chunk[:len(chunk) * MAX_MODE_BODY * 9 // (10 * len(stream))]

    def _faulty(self, stream):
        """The stream as it goes out: damaged when compress_fault says so."""
        self.compressed_sent += 1
        fault = self.cfg.compress_fault
        if not fault or fault[1] != self.compressed_sent:
            return stream
        self.log(f"sending a {fault[0]} compressed frame")
        if fault[0] == "too_big":
            return zlib.compress(bytes(INFLATED_MAX + 1), 9)
        bad = bytearray(stream)
        bad[len(bad) // 2] ^= 0xFF
        bad[-1] ^= 0x01    # the check sum too: damage no inflater can miss
        return bytes(bad)

    def _find_unacked(self, name, size, mtime):
        for i, t in enumerate(self.unacked):
            if t.matches(name, size, mtime):
                return i
        return None

    def _on_got(self, text):
        args = self._args(text, 3, "M_GOT")
        if args is None:
            return False
        name, size, mtime = args
        if self.tx is not None and self.tx.matches(name, size, mtime):
            self.result.remote_had.append(name)
            self.tx = None
        else:
            i = self._find_unacked(name, size, mtime)
            if i is None:
                self.violation(f"M_GOT for a file not sent: {text!r}")
                return True
            self.unacked.pop(i)
            self.result.sent.append(name)
            self.result.last_file_at = time.monotonic()
        self.await_got = False
        return True

    def _on_get(self, text):
        args = self._args(text, 4, "M_GET")
        if args is None:
            return False
        name, size, mtime, offset = args
        self.result.gets.append((name, offset))
        if "NZ" in text.split()[4:]:
            self.result.nz_received = True
            if self.compress_tx:
                self.log("remote wants no more compressed frames")
            self.compress_tx = False
        i = self._find_unacked(name, size, mtime)
        if i is not None:
            if self.tx is not None:
                self.log(f"dropping {self.tx.netname} for this session")
            self.tx = self.unacked.pop(i)
        if self.tx is None or not self.tx.matches(name, size, mtime):
            self.violation(f"unexpected M_GET {text!r}")
            self.send_command(M_ERR, f"unexpected M_GET for {name}")
            return self.fail("unexpected M_GET")
        if not 0 <= offset <= self.tx.size:
            self.violation(f"M_GET offset {offset} outside {name} ({self.tx.size})")
            self.send_command(M_ERR, f"GET: bad offset {offset} for {name}")
            return self.fail("M_GET beyond the file")
        self.tx.pos = offset
        self.tx.waiting_get = False
        self.await_got = False
        self.send_command(M_FILE, f"{name} {self.tx.size} {self.tx.mtime} {offset}")
        return True

    def _on_skip(self, text):
        args = self._args(text, 3, "M_SKIP")
        if args is None:
            return False
        name, size, mtime = args
        hit = False
        i = self._find_unacked(name, size, mtime)
        if i is not None:
            self.unacked.pop(i)
            hit = True
        if self.tx is not None and self.tx.matches(name, size, mtime):
            self.tx = None
            hit = True
        if not hit:
            self.violation(f"M_SKIP for a file not sent: {text!r}")
        else:
            self.result.skipped_by_remote.append(name)
        self.await_got = False
        return True

    # ---- receiving files ---------------------------------------------------------------

    def _on_file(self, text):
        args = self._args(text, 4, "M_FILE")
        if args is None:
            return False
        offer = Offer(*args)
        self.result.offers.append(offer)
        if self.eob_rcvd:
            self.violation(f"M_FILE after the remote's M_EOB: {text!r}")
        if self.rx is not None and self.rx.name != offer.name:
            self.log(f"receiving of {self.rx.name} interrupted")
            self.result.interrupted.append(self.rx.name)
            self._close_rx()
        if self.nd_held is not None:
            held, self.nd_held = self.nd_held, None
            if not self._finish_file(held):
                return False
        asked = self.asked_offsets.pop(offer.name, None)
        if asked is not None and offer.name == self.nz_name:
            self.nz_answered = True
        if asked is not None:
            self.gets_pending = max(0, self.gets_pending - 1)
            if offer.offset != asked:
                self.violation(f"M_FILE {offer.name} at {offer.offset}, we asked {asked}")
        self.draining = False

        if self.rx is not None:
            # the file already open: go on at the current length, else ask for it
            if offer.offset == self.rx.pos:
                return True
            self._ask(self.rx.pos)
            self._close_rx()
            return True

        decision = self._decide(offer)
        if decision == "refuse":
            self._reply(M_GOT, offer)
            self.draining = True
            return True
        if decision == "skip":
            self._reply(M_SKIP, offer)
            self.draining = True
            return True
        path = partial_path(self.partial_dir, offer.name, offer.size, offer.mtime)
        have = path.stat().st_size if path.exists() else 0
        if have > offer.size:
            self.log(f"partial {offer.name} longer than the file, starting again")
            path.unlink()
            have = 0
        if isinstance(decision, tuple):
            self._ask_for(offer, decision[1])
            return True
        if asked is not None and offer.offset == asked and asked != have:
            have = self._fit_partial(path, asked)
        if offer.offset == -1 or offer.offset != have:
            self._ask_for(offer, have)
            return True
        # at full length already: the empty data frame that follows completes it
        self._open_rx(offer, path)
        return True

    def _decide(self, offer):
        if self.cfg.on_offer:
            d = self.cfg.on_offer(self, offer)
            if d not in (None, "accept"):
                return d
        if offer.name in self.cfg.refuse:
            return "refuse"
        if offer.name in self.cfg.skip:
            return "skip"
        if self._already_have(offer):
            return "refuse"
        if offer.name in self.get_offsets:
            return ("get", self.get_offsets.pop(offer.name))
        return "accept"

    def _already_have(self, offer):
        path = self.inbound / self._final_name(offer.name)
        try:
            st = path.stat()
        except OSError:
            return False
        return st.st_size == offer.size and (int(st.st_mtime) & ~1) == (offer.mtime & ~1)

    def _reply(self, code, offer, offset=None, extra=""):
        text = f"{offer.name} {offer.size} {offer.mtime}"
        if offset is not None:
            text += f" {offset}"
        self.send_command(code, text + extra)

    def _ask_for(self, offer, offset, extra=""):
        self.asked_offsets[offer.name] = offset
        self.gets_pending += 1
        self.draining = True
        self._reply(M_GET, offer, offset, extra)

    def _ask(self, offset, extra=""):
        rx = self.rx
        self._ask_for(Offer(rx.name, rx.size, rx.mtime, offset), offset, extra)

    def _fit_partial(self, path, length):
        """We asked for an offset we do not hold: cut or zero-fill the partial to it."""
        path.parent.mkdir(parents=True, exist_ok=True)
        with open(path, "ab") as f:
            f.truncate(length)
        return length

    def _open_rx(self, offer, path):
        path.parent.mkdir(parents=True, exist_ok=True)
        fp = open(path, "ab")
        self.rx = _RxFile(offer.name, offer.size, offer.mtime, path, fp, fp.tell())
        self.log(f"receiving {offer.name} ({offer.size} bytes, off {self.rx.pos})")

    def _close_rx(self):
        if self.rx is not None and self.rx.fp:
            self.rx.fp.close()
        self.rx = None

    def _on_data(self, payload):
        rx = self.rx
        if rx is None:
            # the empty frame that closes every file comes after it is complete
            if payload and not self.draining:
                self.violation(f"data frame of {len(payload)} byte(s) with no file offered")
            return
        cut = self.cfg.cut_after_received
        if cut is not None:
            payload = payload[:max(0, cut - self.result.data_bytes_received)]
        if payload:
            rx.fp.write(payload)
            rx.pos += len(payload)
            self.result.data_bytes_received += len(payload)
        nz = self.cfg.nz_at
        if (nz is not None and self.result.nz_sent is None and self.decoder.compression
                and nz <= rx.pos < rx.size):
            self.result.nz_sent = rx.pos
            self.nz_name = rx.name
            self._ask(rx.pos, " NZ")
            self._close_rx()
            return
        if cut is not None and self.result.data_bytes_received >= cut:
            rx.fp.flush()
            self.log(f"cutting after {self.result.data_bytes_received} data bytes received")
            self.close_abruptly(reset=self.cfg.cut_mode == "reset")
        if rx.pos > rx.size:
            if not rx.overrun:
                self.violation(f"{rx.name}: {rx.pos - rx.size} byte(s) beyond its size")
            rx.overrun = True
            return
        if rx.pos == rx.size and not rx.overrun:
            rx.fp.close()
            rx.fp = None
            self.rx = None
            if self.nd_session:
                self.nd_held = rx
            elif not self._finish_file(rx):
                return
            self._reply(M_GOT, Offer(rx.name, rx.size, rx.mtime, 0))
            self.result.last_file_at = time.monotonic()
            self.fire("file_received", name=rx.name)

    def _final_name(self, wire_name):
        name = local_name(wire_name)
        return "_" + name if name.startswith(self.partial_dir.name) else name

    def _finish_file(self, rx):
        final = self.inbound / self._final_name(rx.name)
        n = 0
        while final.exists():
            n += 1
            final = self.inbound / f"{self._final_name(rx.name)}.dup{n}"
        if n:
            self.result.duplicates.append(rx.name)
            self.violation(f"{rx.name} received twice")
        os.utime(rx.path, (rx.mtime, rx.mtime))
        os.replace(rx.path, final)
        self.result.received.append(
            ReceivedFile(rx.name, str(final), rx.size, rx.mtime, sha256_file(final)))
        self.log(f"rcvd {rx.name} as {final}")
        return True

    def _on_eob(self, _text):
        if self.eob_rcvd:
            self.violation("second M_EOB in one batch")
        self.eob_rcvd = True
        if self.rx is not None:
            self.violation(f"M_EOB while {self.rx.name} was being received")
            self.result.interrupted.append(self.rx.name)
            self._close_rx()
        if self.nd_held is not None:
            held, self.nd_held = self.nd_held, None
            return self._finish_file(held)
        return True


def run_session(sock, calling, config):
    """Run one session on a connected socket and return its SessionResult."""
    return Session(sock, calling, config).run()
