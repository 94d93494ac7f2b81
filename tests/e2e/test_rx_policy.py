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
