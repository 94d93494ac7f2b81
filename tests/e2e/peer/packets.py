"""Mail packets of plain message text, as a tosser writes them, for transfers and benches.

message_packet(size, seed) gives the bytes of one type 2+ packet of about size bytes: the
58-byte header, echomail messages (kludges, a greeting, prose with quotes of the message
before, a tear line, an origin line, SEEN-BY and PATH), and the closing zero word. The
words are drawn from a fixed vocabulary with a seeded generator, so a seed always makes
the same packet.
"""

import random
import struct

_WORDS = (
    "the of and to a in is it you that he was for on are with as I his they be at one have "
    "this from or had by not word but what some we can out other were all there when up use "
    "your how said an each she which do their time if will way about many then them write "
    "would like so these her long make thing see him two has look more day could go come did "
    "number sound no most people my over know water than call first who may down side been "
    "now find any new work part take get place made live where after back little only round "
    "man year came show every good me give our under name very through just form sentence "
    "great think say help low line differ turn cause much mean before move right boy old too "
    "same tell does set three want air well also play small end put home read hand port large "
    "spell add even land here must big high such follow act why ask men change went light "
    "kind off need house picture try us again animal point mother world near build self earth "
    "father node net zone echo area sysop mailer modem packet tosser bundle nodelist point "
    "hub uplink downlink crash hold poll freq outbound inbound session password "
    "fidonet othernet moderator rules topic reply quoted message thanks").split()

_NAMES = ("Alice Example", "Bob Sample", "Carol Demo", "Dave Test", "Eve Placeholder",
          "Frank Nobody", "Grace Someone", "Heidi Anyone")
_AREAS = ("KESTD.SUPPORT", "NET.GENERAL", "LOCAL.CHAT", "ZONE2.NEWS", "TECH.MAILERS")


def _sentence(rnd):
    n = rnd.randint(4, 16)
    words = [rnd.choice(_WORDS) for _ in range(n)]
    words[0] = words[0].capitalize()
    return " ".join(words) + rnd.choice((".", ".", ".", "?", "!"))


def _paragraph(rnd, width=72):
    text = " ".join(_sentence(rnd) for _ in range(rnd.randint(2, 6)))
    lines, line = [], ""
    for word in text.split():
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}" if line else word
    if line:
        lines.append(line)
    return lines


def _message(rnd, serial, previous):
    area = rnd.choice(_AREAS)
    frm, to = rnd.choice(_NAMES), rnd.choice(_NAMES)
    lines = [f"AREA:{area}", f"\x01MSGID: 2:5020/{rnd.randint(1, 999)} {serial:08x}",
             "\x01PID: kestd-bench 1.0", f"\x01TZUTC: 0100"]
    if previous:
        lines.append(f"\x01REPLY: 2:5020/1 {serial - 1:08x}")
        lines.append(f"Hello {to.split()[0]}!")
        lines.append("")
        initials = "".join(w[0] for w in previous[0].split())
        for q in previous[1][:rnd.randint(1, 6)]:
            lines.append(f" {initials}> {q}")
        lines.append("")
    else:
        lines.append(f"Hello All!")
        lines.append("")
    body = []
    for _ in range(rnd.randint(1, 5)):
        body += _paragraph(rnd)
        body.append("")
    lines += body
    lines += [f"Regards, {frm.split()[0]}", "", "--- kestd-bench 1.0",
              f" * Origin: {rnd.choice(_WORDS).capitalize()} BBS of the example net "
              f"(2:5020/{rnd.randint(1, 999)})",
              "SEEN-BY: 5020/1 2 3 4 5 10 20 30 40 50 100 200 300 400 500 999",
              "\x01PATH: 5020/1 2 3"]
    text = "\r".join(lines).encode("latin-1") + b"\x00"
    stamp = b"01 Jan 27  12:00:00\x00"
    head = struct.pack("<7H", 2, rnd.randint(1, 999), 1, 5020, 5020, 0, 0) + stamp
    head += to.encode() + b"\x00" + frm.encode() + b"\x00"
    head += _sentence(rnd)[:71].encode() + b"\x00"
    return head + text, (frm, body)


def message_packet(size, seed=1):
    """One packet of echomail of about size bytes (never less)."""
    rnd = random.Random(seed)
    hdr = struct.pack("<12H", 2, 1, 2027, 0, 4, 12, 0, 0, 0, 2, 5020, 5020)
    hdr += bytes((0xFE, 1)) + b"\x00" * 8 + struct.pack("<2H", 2, 2)
    hdr += b"\x00" * (58 - len(hdr))
    parts, total, previous, serial = [hdr], len(hdr), None, rnd.randint(1, 1 << 24)
    while total < size:
        msg, previous = _message(rnd, serial, previous if rnd.random() < 0.7 else None)
        serial += 1
        parts.append(msg)
        total += len(msg)
    parts.append(b"\x00\x00")
    return b"".join(parts)
