"""A session moving one file one way under a rate limit, for the tests and the bench."""

import os

from peer import SendFile
from transfer_env import MTIME, flow_path, inetd_session, make_system, peer_config, sha, snapshot

SIZE = 4 << 20
RATE = 2000000


def transfer(tmp_path, name, options="", extra="", kestd_sends=True):
    """One session moving SIZE bytes one way; (seconds from its first data frame to the
    file done, the system)."""
    system = make_system(tmp_path / name, options=options, extra=extra)
    data = os.urandom(SIZE)
    files = []
    if kestd_sends:
        src = system.root / "big.bin"
        src.write_bytes(data)
        flow_path(system).write_text(f"{src}\n")
    else:
        files = [SendFile("big.bin", data=data, mtime=MTIME)]
    # large frames from the peer, so that its own speed does not count
    res, status = inetd_session(system, peer_config(tmp_path / name, files=files,
                                                    block_size=32767))
    assert res.ok and status == 0 and res.violations == [], res
    if kestd_sends:
        assert res.file("big.bin").sha256 == sha(data)
    else:
        assert snapshot(system.inbound) == {"big.bin": sha(data)}
    return res.transfer_time, system
