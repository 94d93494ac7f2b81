"""The README's quick start: scripts/demo in a clean copy of the tree ends with its OK verdict."""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

from harness import SANITIZED

TOP = Path(__file__).resolve().parents[2]


@pytest.mark.skipif(SANITIZED, reason="the demo builds its own tree; one run of it suffices")
def test_demo_in_a_clean_copy(tmp_path):
    files = subprocess.run(["git", "ls-files", "-z"], cwd=TOP, check=True,
                           capture_output=True).stdout.split(b"\0")
    copy = tmp_path / "kestd"
    for name in filter(None, files):
        src = TOP / name.decode()
        if not src.is_file():
            continue
        dst = copy / name.decode()
        dst.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(src, dst)
    r = subprocess.run(["bash", "scripts/demo"], cwd=copy, capture_output=True, text=True,
                       timeout=900)
    lines = r.stdout.strip().splitlines()
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert lines[-1].startswith("demo: OK - "), lines[-5:]
    # a quiet run: the stop of the answering system leaves no stray console record (its
    # log, which the demo shows, has the line with its date)
    assert not re.search(r"^! \d\d:\d\d \[\d+\] got signal", r.stdout + r.stderr, re.M)
    # what it printed: both logs and both inbound listings
    for heading in ("=== A's log ===", "=== B's log ===", "=== A's inbound ===",
                    "=== B's inbound ==="):
        assert heading in r.stdout
    assert "pwd protected session (MD5)" in r.stdout
