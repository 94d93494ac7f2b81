"""Rate limits: a session with a node of -rate (or under rate-limit) moves its data at
that many bytes a second, sending and reading each on its own, while one without a limit
runs at the speed of the loopback."""

import os

import pytest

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


@pytest.mark.parametrize("kestd_sends", [True, False], ids=["sending", "reading"])
def test_rate_limit_holds_each_direction_to_its_rate(tmp_path, kestd_sends):
    free, _ = transfer(tmp_path, "free", kestd_sends=kestd_sends)
    limited, system = transfer(tmp_path, "node", options=f"-rate {RATE}",
                               kestd_sends=kestd_sends)
    assert 1.6 <= limited <= 2.4, limited
    # A loaded machine slows the free session too; the bench holds it to ten times faster
    # ("rate" rows), here it need only be clearly unlimited.
    assert free * 3 <= limited, (free, limited)
    assert f"data limited to {RATE} byte(s) a second each way" in system.log_text()


def test_rate_limit_setting_applies_to_nodes_without_their_own(tmp_path):
    limited, _ = transfer(tmp_path, "setting", extra=f"rate-limit {RATE}\n")
    assert 1.6 <= limited <= 2.4, limited
