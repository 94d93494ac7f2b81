"""CRAM-MD5: the challenge the answering side offers and the digest the caller answers.

Text form of a challenge or digest: "CRAM-MD5-" and two lower-case hex digits a byte.
The digest is HMAC-MD5 keyed with the password over the challenge bytes.
"""

import hashlib
import hmac
import os
import string

PREFIX = "CRAM-MD5-"
_HEX = set(string.hexdigits)


def make_challenge(length=16):
    return os.urandom(length)


def to_text(data):
    return PREFIX + bytes(data).hex()


def parse_challenge(word):
    """Challenge bytes of an OPT word, or None when it holds no CRAM-MD5 challenge.

    "CRAM" then "MD5", then the first '-' after that; hex digits follow (at most 128,
    an odd last one dropped). No digit at all gives an empty challenge, not None.
    """
    i = word.find("CRAM")
    if i < 0:
        return None
    j = word.find("MD5", i + 4)
    if j < 0:
        return None
    k = word.find("-", j + 3)
    if k < 0 or k + 1 >= len(word):
        return None
    digits = []
    for ch in word[k + 1:]:
        if ch not in _HEX or len(digits) == 128:
            break
        digits.append(ch)
    n = len(digits) // 2
    return bytes.fromhex("".join(digits[:2 * n]))


def hmac_md5(key, text):
    return hmac.new(_b(key), _b(text), hashlib.md5).digest()


def digest_text(password, challenge):
    """The M_PWD text answering challenge with password."""
    return to_text(hmac_md5(password, challenge))


def is_digest(text):
    return text[:5].upper() == "CRAM-"


def _b(x):
    return x.encode("latin-1") if isinstance(x, str) else bytes(x)
