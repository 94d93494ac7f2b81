"""Rate limits: a session with a node of -rate (or under rate-limit) moves its data at
that many bytes a second, sending and reading each on its own, while one without a limit
runs at the speed of the loopback."""

import pytest

from rate_env import RATE, transfer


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
