"""Frames, command codes, name quoting and addresses of the kestp wire protocol.

Frame: a 16-bit big-endian header (bit 15 set = command frame, bits 14-0 = body length
N, 0..32767) and N body bytes. A command body is one code byte and N-1 bytes of text;
a data body is N raw bytes of the file being sent. An empty data frame is legal.

Compression mode (both banners carried PLZ before the login completed): a data frame's
header keeps bit 15 clear, bit 14 marks a compressed body (one zlib stream of a block of
the file) and bits 13-0 are the length, so every data frame is at most 16383 bytes. A
compressed body stands for at most 65536 bytes of the file.
"""

import re
import zlib
from typing import NamedTuple

MAX_BODY = 0x7FFF
MAX_MODE_BODY = 0x3FFF      # any data frame in compression mode
COMPRESSED = 0x4000         # header mark of a compressed data frame
INFLATED_MAX = 65536

M_NUL, M_ADR, M_PWD, M_FILE, M_OK, M_EOB, M_GOT, M_ERR, M_BSY, M_GET, M_SKIP = range(11)

COMMAND_NAMES = ("NUL", "ADR", "PWD", "FILE", "OK", "EOB", "GOT", "ERR", "BSY", "GET", "SKIP")
COMMAND_CODES = {name: code for code, name in enumerate(COMMAND_NAMES)}

DATA = "DATA"
EMPTY_COMMAND = "EMPTYCMD"   # a command frame of length 0 (illegal)
UNKNOWN_PREFIX = "CODE"      # "CODE11" ... for codes above 10


class WireError(ValueError):
    """Something that cannot be put on the wire as asked."""


def command_name(code):
    """The log name of a command code; codes above 10 read "CODE<n>"."""
    if 0 <= code < len(COMMAND_NAMES):
        return COMMAND_NAMES[code]
    return f"{UNKNOWN_PREFIX}{code}"


def command_code(name_or_code):
    """Accept 3, "FILE" or "M_FILE" and give the code."""
    if isinstance(name_or_code, int):
        return name_or_code
    name = name_or_code.upper()
    if name.startswith("M_"):
        name = name[2:]
    if name in COMMAND_CODES:
        return COMMAND_CODES[name]
    if name.startswith(UNKNOWN_PREFIX):
        return int(name[len(UNKNOWN_PREFIX):])
    raise WireError(f"unknown command {name_or_code!r}")


def to_bytes(text):
    """Text for the wire: str goes through latin-1 so every byte value can be written."""
    if text is None:
        return b""
    if isinstance(text, (bytes, bytearray, memoryview)):
        return bytes(text)
    return text.encode("latin-1")


class Frame(NamedTuple):
    """One frame as seen on the wire: name is a command name or DATA, payload its bytes.

    For a command the payload is the argument text (the code byte removed); for a data
    frame it is the data. Unpacks as (name, payload).
    """
    name: str
    payload: bytes

    @property
    def is_data(self):
        return self.name == DATA

    @property
    def is_command(self):
        return self.name != DATA

    @property
    def code(self):
        """The command code, or None for a data frame or an empty command frame."""
        if self.name in (DATA, EMPTY_COMMAND):
            return None
        return command_code(self.name)

    @property
    def text(self):
        return self.payload.decode("latin-1")

    def encode(self):
        if self.is_data:
            return encode_data(self.payload)
        if self.name == EMPTY_COMMAND:
            return encode_header(0, command=True)
        return encode_command(self.code, self.payload)

    def __repr__(self):
        if self.is_data:
            return f"Frame(DATA, {len(self.payload)} bytes)"
        return f"Frame({self.name}, {self.text!r})"


def encode_header(length, command):
    """The two header bytes; the length is masked to 15 bits only for hostile callers."""
    if not 0 <= length <= MAX_BODY:
        raise WireError(f"body length {length} out of range")
    value = length | (0x8000 if command else 0)
    return bytes(((value >> 8) & 0xFF, value & 0xFF))


def decode_header(two, compression=False):
    """(is_command, body length) of a header; in compression mode (is_command, length,
    compressed)."""
    is_cmd = bool(two[0] & 0x80)
    if not compression:
        return is_cmd, ((two[0] & 0x7F) << 8) | two[1]
    if is_cmd:
        return True, ((two[0] & 0x7F) << 8) | two[1], False
    return False, ((two[0] & 0x3F) << 8) | two[1], bool(two[0] & 0x40)


def encode_command(code, text=b""):
    """A complete command frame."""
    code = command_code(code)
    if not 0 <= code <= 255:
        raise WireError(f"command code {code} is not a byte")
    body = bytes((code,)) + to_bytes(text)
    return encode_header(len(body), command=True) + body


def encode_data(payload=b"", compressed=False):
    """A complete data frame; compressed: payload is a zlib stream, marked in the header
    (compression mode only)."""
    payload = to_bytes(payload)
    if not compressed:
        return encode_header(len(payload), command=False) + payload
    if len(payload) > MAX_MODE_BODY:
        raise WireError(f"compressed body of {len(payload)} bytes")
    value = COMPRESSED | len(payload)
    return bytes((value >> 8, value & 0xFF)) + payload


class InflateError(ValueError):
    """A compressed body that is not one whole stream, or that inflates past the bound."""


def inflate_body(body, bound=INFLATED_MAX):
    """The file bytes of a compressed body: exactly one whole zlib stream, at most bound
    bytes; anything else raises InflateError."""
    z = zlib.decompressobj()
    try:
        out = z.decompress(body, bound + 1)
    except zlib.error as e:
        raise InflateError(str(e)) from None
    if len(out) > bound:
        raise InflateError(f"inflates past {bound} bytes")
    if not z.eof:
        raise InflateError("stream cut short")
    if z.unused_data or z.unconsumed_tail:
        raise InflateError("bytes behind the end of the stream")
    return out


def split_frames(data):
    """Split a complete byte string into frames; raises WireError on a truncated tail."""
    dec = FrameDecoder()
    frames = dec.feed(data)
    if dec.pending:
        raise WireError(f"{dec.pending} byte(s) of an incomplete frame")
    return frames


class FrameDecoder:
    """Incremental frame reader over a byte stream.

    feed() takes any slice of the stream and returns the frames completed by it. An
    optional transform (a deciphering function) is applied to each frame's bytes as they
    are taken, header and body separately, so that a caller can switch it at an exact
    frame boundary with set_transform() between frames. With compression set (between
    frames, like the transform), headers are read in compression mode and a compressed
    body comes out inflated: last_compressed tells, last_wire_length is the body as it
    was on the wire; one that does not inflate raises InflateError (the frame is used up).
    """

    def __init__(self, transform=None):
        self.buf = bytearray()
        self.transform = transform
        self.compression = False
        self.last_compressed = False
        self.last_wire_length = 0
        self._header = None     # (is_command, length, compressed) once a header is complete

    @property
    def pending(self):
        return len(self.buf) + (2 if self._header else 0)

    def set_transform(self, transform):
        self.transform = transform

    def _take(self, n):
        chunk = bytes(self.buf[:n])
        del self.buf[:n]
        if self.transform:
            chunk = self.transform(chunk)
        return chunk

    def next_frame(self):
        """The next complete frame from the bytes fed so far, or None."""
        if self._header is None:
            if len(self.buf) < 2:
                return None
            self._header = decode_header(self._take(2), True) if self.compression \
                else decode_header(self._take(2)) + (False,)
        is_cmd, length, compressed = self._header
        if len(self.buf) < length:
            return None
        body = self._take(length)
        self._header = None
        self.last_compressed = compressed
        self.last_wire_length = length
        if compressed:
            return Frame(DATA, inflate_body(body))
        if not is_cmd:
            return Frame(DATA, body)
        if length == 0:
            return Frame(EMPTY_COMMAND, b"")
        return Frame(command_name(body[0]), body[1:])

    def feed(self, data=b""):
        """Add bytes and return every frame now complete (without changing transform)."""
        self.buf += data
        frames = []
        while (frame := self.next_frame()) is not None:
            frames.append(frame)
        return frames


# Name quoting: bytes unsafe in a file name travel as backslash, x, two hex digits.

QUOTE_CONTROL = 1
QUOTE_SPACE = 2
_SPACE = b" \t\n\v\f\r"


def strquote(name, flags=QUOTE_CONTROL | QUOTE_SPACE):
    """Quote bytes (or latin-1 text) for the wire; returns str."""
    out = []
    for b in to_bytes(name):
        if (b == 0x5C or (flags & QUOTE_CONTROL and (b < 0x20 or b == 0x7F))
                or (flags & QUOTE_SPACE and b in _SPACE)):
            out.append(f"\\x{b:02x}")
        else:
            out.append(chr(b))
    return "".join(out)


_DEQUOTE_RX = re.compile(rb"\\x([0-9A-Fa-f]{2})")


def strdequote(text):
    """Undo strquote; a backslash not followed by x and two hex digits stays."""
    return _DEQUOTE_RX.sub(lambda m: bytes((int(m.group(1), 16),)), to_bytes(text))


def strwipe(name):
    """Make a dequoted name safe as one local file name component (bytes in, bytes out)."""
    return bytes(0x5F if (b < 0x20 or b == 0x7F or b in b"\\/:") else b
                 for b in to_bytes(name))


def local_name(wire_name):
    """The local file name a receiver makes of a wire name (str, latin-1)."""
    name = strwipe(strdequote(wire_name)).decode("latin-1")
    if name in ("", ".", ".."):
        name = name.replace(".", "_") or "_"
    return name


# Addresses: only complete 5D forms are accepted on the wire.

_ADDR_RX = re.compile(r"^(\d+):(\d+)/(\d+)(?:\.(\d+))?@([A-Za-z][A-Za-z0-9._-]*)$")


class Address(NamedTuple):
    zone: int
    net: int
    node: int
    point: int
    domain: str

    def __str__(self):
        point = f".{self.point}" if self.point else ""
        return f"{self.zone}:{self.net}/{self.node}{point}@{self.domain}"

    def key(self):
        """Comparison key: the domain without case."""
        return (self.domain.lower(), self.zone, self.net, self.node, self.point)


def parse_address(text):
    """Parse "Z:N/F[.P]@D"; None when the text is not a complete address."""
    m = _ADDR_RX.match(text)
    if not m or len(m.group(5)) > 32:
        return None
    zone, net, node = int(m.group(1)), int(m.group(2)), int(m.group(3))
    point = int(m.group(4)) if m.group(4) is not None else 0
    if max(zone, net, node, point) > 0x7FFFFFFF:
        return None
    return Address(zone, net, node, point, m.group(5))


def same_address(a, b):
    """True when two address texts (or Address records) name the same node."""
    pa = a if isinstance(a, Address) else parse_address(a)
    pb = b if isinstance(b, Address) else parse_address(b)
    return pa is not None and pb is not None and pa.key() == pb.key()
