"""The session cipher checked against a decrypter we did not write.

tests/tools/cipher_stream enciphers a stream the way one side of a session enciphers
what it sends (with -d: deciphers it the way that side deciphers what it receives). The stream, prefixed with the 12-byte encryption header of the ZIP
format's traditional encryption, is wrapped into a one-entry archive that Python's
zipfile module then opens with the password text the direction is keyed with: the
password for calling -> answering, the direction prefix and the password for the
other direction. zipfile checks the header's check byte and the CRC-32 of the result.
An empty key text (the empty password, calling side) goes to zipfile's decrypter
directly, since zipfile opens no archive without a password.
"""

import io
import os
import random
import shutil
import struct
import subprocess
import zipfile
import zlib
from pathlib import Path

import pytest

from harness import KESTD_BIN, SANITIZED

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(KESTD_BIN).resolve().parent

# The direction prefix, as an independent peer knows it.
DIRECTION_PREFIX = b"-"


@pytest.fixture(scope="module")
def cipher_stream(tmp_path_factory):
    """Path of the helper: the one the build made, else built here from the library."""
    built = BUILD / "tests" / "tools" / "cipher_stream"
    if built.exists():
        return built
    lib = BUILD / "libkestdlib.a"
    assert lib.exists(), f"no {built} and no {lib} to build it from"
    cxx = shutil.which("g++") or shutil.which("c++")
    assert cxx, "no C++ compiler to build the helper"
    out = tmp_path_factory.mktemp("tools") / "cipher_stream"
    flags = ["-fsanitize=address,undefined"] if SANITIZED else []
    subprocess.run([cxx, "-std=c++20", *flags, "-I", str(ROOT / "src"),
                    str(ROOT / "tests" / "tools" / "cipher_stream.cpp"), str(lib),
                    "-o", str(out)], check=True, timeout=120)
    return out


def encipher(helper, side, password, data, decipher=False):
    res = subprocess.run([str(helper), *(["-d"] if decipher else []), side, password],
                         input=data,
                         capture_output=True, timeout=60 * (4 if SANITIZED else 1))
    assert res.returncode == 0, res.stderr.decode(errors="replace")
    assert len(res.stdout) == len(data)
    return res.stdout


def archive(name, crc, size, enciphered):
    """A one-entry archive, stored, traditionally encrypted, no data descriptor."""
    fname = name.encode()
    common = struct.pack("<HHHHHIII", 20, 0x0001, 0, 0, 0x21, crc, len(enciphered), size)
    local = b"PK\x03\x04" + common + struct.pack("<HH", len(fname), 0) + fname
    central = (b"PK\x01\x02" + struct.pack("<H", 20) + common
               + struct.pack("<HHHHHII", len(fname), 0, 0, 0, 0, 0, 0) + fname)
    offset = len(local) + len(enciphered)
    end = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 1, 1, len(central), offset, 0)
    return local + enciphered + central + end


def sealed(helper, side, password, data, rng):
    crc = zlib.crc32(data)
    header = bytes(rng.randrange(256) for _ in range(11)) + bytes([crc >> 24])
    enciphered = encipher(helper, side, password, header + data)
    return archive("stream.bin", crc, len(data), enciphered)


def frames(rng):
    """Commands and data frames alternating, as they go on the wire."""
    out = b""
    for i in range(10):
        if i % 2 == 0:
            body = bytes([i % 11]) + f"FILE f{i}.pkt {1000 * i} 1700000000 0".encode()
            out += struct.pack(">H", 0x8000 | len(body)) + body
        else:
            body = bytes(rng.randrange(256) for _ in range(300 * i))
            out += struct.pack(">H", len(body)) + body
    return out


PASSWORDS = ["secret", "", "x", "pässwörd", "a" * 40, "with blank and -dash"]


@pytest.mark.parametrize("password", PASSWORDS)
@pytest.mark.parametrize("side,key_text", [
    ("calling", lambda pw: pw),
    ("answering", lambda pw: DIRECTION_PREFIX + pw),
])
def test_zipfile_deciphers_what_we_enciphered(cipher_stream, password, side, key_text):
    rng = random.Random(f"{side}:{password}")
    data = frames(rng) + os.urandom(7000)
    blob = sealed(cipher_stream, side, password, data, rng)
    key = key_text(password.encode())
    if key:
        with zipfile.ZipFile(io.BytesIO(blob)) as z:
            assert z.read("stream.bin", pwd=key) == data
    else:
        # zipfile opens no archive with an empty password; its decrypter still takes one.
        decrypter = zipfile._ZipDecrypter(key)
        assert decrypter(encipher(cipher_stream, side, password, data)) == data


def test_directions_do_not_share_a_key_stream(cipher_stream):
    rng = random.Random(1)
    data = os.urandom(4000)
    blob = sealed(cipher_stream, "answering", "secret", data, rng)
    with zipfile.ZipFile(io.BytesIO(blob)) as z:
        with pytest.raises((RuntimeError, zipfile.BadZipFile)):
            z.read("stream.bin", pwd=b"secret")
    # Same input and password, the two sides encipher differently.
    a = encipher(cipher_stream, "calling", "secret", data)
    b = encipher(cipher_stream, "answering", "secret", data)
    assert a != b and a != data


@pytest.mark.parametrize("password", ["secret", "", "pässwörd"])
@pytest.mark.parametrize("side,key_text", [
    # what a side receives was enciphered by the other side
    ("answering", lambda pw: pw),
    ("calling", lambda pw: DIRECTION_PREFIX + pw),
])
def test_we_decipher_like_zipfile(cipher_stream, password, side, key_text):
    # Any bytes decipher to something; both decrypters must agree on every byte.
    data = random.Random(f"d:{side}:{password}").randbytes(300_000)
    expect = zipfile._ZipDecrypter(key_text(password.encode()))(data)
    assert encipher(cipher_stream, side, password, data, decipher=True) == expect
    # and what we encipher for a side comes back through its deciphering
    other = "calling" if side == "answering" else "answering"
    assert encipher(cipher_stream, side, password,
                    encipher(cipher_stream, other, password, data), decipher=True) == data
