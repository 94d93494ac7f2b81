"""The session cipher: the traditional PKWARE stream cipher, one key state per direction.

Keys advance with the plaintext, so both ends of a direction stay in step as long as they
have processed the same bytes in the same order. The direction from the answering side to
the calling side is keyed with DIRECTION_PREFIX followed by the password, the other
direction with the password alone.
"""

DIRECTION_PREFIX = b"-"


def _crc_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    return tuple(table)


CRC_TABLE = _crc_table()


class Keys:
    """One direction's key state (key 0, key 1, key 2)."""

    __slots__ = ("k0", "k1", "k2")

    def __init__(self, text=b""):
        self.k0, self.k1, self.k2 = 0x12345678, 0x23456789, 0x34567890
        self.feed(text)

    def state(self):
        return (self.k0, self.k1, self.k2)

    def copy(self):
        other = Keys()
        other.k0, other.k1, other.k2 = self.k0, self.k1, self.k2
        return other

    def update(self, byte):
        """Feed one plaintext byte into the keys."""
        k0 = (self.k0 >> 8) ^ CRC_TABLE[(self.k0 ^ byte) & 0xFF]
        k1 = ((self.k1 + (k0 & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        k2 = (self.k2 >> 8) ^ CRC_TABLE[(self.k2 ^ (k1 >> 24)) & 0xFF]
        self.k0, self.k1, self.k2 = k0, k1, k2

    def feed(self, text):
        for b in text.encode("latin-1") if isinstance(text, str) else text:
            self.update(b)

    def stream_byte(self):
        t = (self.k2 | 2) & 0xFFFF
        return ((t * (t ^ 1)) >> 8) & 0xFF

    def encrypt(self, data):
        out = bytearray(len(data))
        for i, b in enumerate(data):
            out[i] = b ^ self.stream_byte()
            self.update(b)
        return bytes(out)

    def decrypt(self, data):
        out = bytearray(len(data))
        for i, b in enumerate(data):
            p = b ^ self.stream_byte()
            out[i] = p
            self.update(p)
        return bytes(out)


def session_keys(password, calling):
    """(tx, rx) key states of one side of a session keyed with password."""
    pwd = password.encode("latin-1") if isinstance(password, str) else bytes(password)
    forward = Keys(pwd)                       # calling -> answering
    backward = Keys(DIRECTION_PREFIX + pwd)   # answering -> calling
    return (forward, backward) if calling else (backward, forward)
