"""What the receiving side lets in: a file "already here" only for the node that sent it,
packets whose origin is not their sender, skip rules.

The kestd system (transfer_env) answers; each test peer calls with its own address.
"""

import re

from peer import SendFile
from transfer_env import (MTIME, PASSWORD, PEER, inetd_session, make_system, payload,
                          peer_config, sha, snapshot)

OTHER = "2:5020/3@fidonet"      # a second node with a password of its own
STRANGER = "2:5020/9@fidonet"   # not listed: its sessions are not secure
OTHER_PASSWORD = "other"


def shared_inbound_system(root):
    """The default layout: one directory for both inbounds and the temporary pairs."""
    system = make_system(root, extra=f"node {OTHER} - {OTHER_PASSWORD}\n")
    text = system.config.read_text()
    text = re.sub(r"(?m)^(inbound-nonsecure|temp-inbound) .*\n", "", text)
    system.config.write_text(text)
    return system


def send(tmp_path, system, files, address=PEER, password=PASSWORD):
    cfg = peer_config(tmp_path, addresses=[address], password=password, files=files)
    res, _ = inetd_session(system, cfg)
    assert res.ok, res
    return res


def test_a_file_already_here_stands_only_for_its_own_sender(tmp_path):
    system = shared_inbound_system(tmp_path / "k")
    mine, theirs = payload(700, 1), payload(700, 2)
    send(tmp_path, system, [SendFile("0000beef.pkt", data=mine, mtime=MTIME)])
    # another node's packet of the same name, size and time is received, and both stay
    send(tmp_path, system, [SendFile("0000beef.pkt", data=theirs, mtime=MTIME)],
         OTHER, OTHER_PASSWORD)
    # a caller without a password was first with a file the protected node sends later
    intruder, real = payload(900, 3), payload(900, 4)
    send(tmp_path, system, [SendFile("nodediff.a13", data=intruder, mtime=MTIME)],
         STRANGER, "-")
    send(tmp_path, system, [SendFile("nodediff.a13", data=real, mtime=MTIME)])
    assert "already have" not in system.log_text()
    # the node's own file offered again is here already
    send(tmp_path, system, [SendFile("0000beef.pkt", data=mine, mtime=MTIME)])
    assert system.log_text().count("already have 0000beef.pkt") == 1
    # (where the pairs live in the inbound, kestd's index of senders is beside them)
    assert {k: v for k, v in snapshot(system.inbound).items() if k != ".kestd-senders"} == {
        "0000beef.pkt": sha(mine), "0000beeg.pkt": sha(theirs),
        "nodediff.a13": sha(intruder), "nodediff.a14": sha(real),
    }


def packet(zone, net, node, point=0, body=b"\0\0"):
    """A type 2+ packet from zone:net/node.point."""
    h = bytearray(58)
    for off, v in ((0, node), (18, 2), (20, net), (34, zone), (44, 1), (46, zone),
                   (50, point)):
        h[off:off + 2] = v.to_bytes(2, "little")
    h[40:42] = (1).to_bytes(2, "big")   # the capability word's byte-swapped copy
    return bytes(h) + body


def test_packets_whose_origin_is_not_their_sender_go_to_the_non_secure_inbound(tmp_path):
    system = make_system(tmp_path / "k", extra="check-pkt-origin\n")
    own, foreign, short = packet(2, 5020, 2), packet(2, 5020, 77), b"too short"
    anyzone = packet(0, 5020, 2)
    send(tmp_path, system, [SendFile("00000001.pkt", data=own, mtime=MTIME),
                            SendFile("00000002.pkt", data=foreign, mtime=MTIME),
                            SendFile("00000003.pkt", data=short, mtime=MTIME),
                            SendFile("00000004.pkt", data=anyzone, mtime=MTIME),
                            SendFile("readme.txt", data=foreign, mtime=MTIME)])
    assert snapshot(system.inbound) == {"00000001.pkt": sha(own), "00000004.pkt": sha(anyzone),
                                        "readme.txt": sha(foreign)}
    assert snapshot(system.inbound_nonsecure) == {"00000002.pkt": sha(foreign),
                                                  "00000003.pkt": sha(short)}
    log = system.log_text()
    assert ("00000002.pkt: packet from 2:5020/77 in a session with 2:5020/2@fidonet: "
            "put in the non-secure inbound") in log
    assert "00000003.pkt: packet from no packet header in a session with" in log


BIG = 2_000_000


def test_skip_rules_refuse_for_now_or_for_good(tmp_path):
    data = payload(BIG, 5)
    for rule, kept_by_sender in (("skip nonsecure 1000000 *", True),
                                 ("skip nonsecure destructive 1000000 *", False)):
        system = make_system(tmp_path / rule.split()[1], extra=rule + "\n")
        res = send(tmp_path, system, [SendFile("big.bin", data=data, mtime=MTIME),
                                      SendFile("small.bin", data=b"small", mtime=MTIME)],
                   STRANGER, "-")
        assert res.skipped_by_remote == (["big.bin"] if kept_by_sender else [])
        assert ("big.bin" in res.sent + res.remote_had) != kept_by_sender
        assert snapshot(system.inbound_nonsecure) == {"small.bin": sha(b"small")}
        kind = "non-destructive" if kept_by_sender else "destructive"
        assert (f"skipping big.bin ({kind}, {BIG} byte(s), skipmask *, "
                f"{system.config}: ") in system.log_text()
        # a secure session is not refused by a rule for others
        send(tmp_path, system, [SendFile("big.bin", data=data, mtime=MTIME)])
        assert snapshot(system.inbound) == {"big.bin": sha(data)}
