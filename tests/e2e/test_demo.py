"""The README's quick start: scripts/demo in a clean copy of the tree ends with its OK verdict."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from harness import KESTD_BIN, SANITIZED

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


@pytest.mark.skipif(not shutil.which("openssl"), reason="the walk-through makes a key with openssl")
def test_two_node_walk_through_runs_as_written(tmp_path):
    env = dict(os.environ, KESTD_DIR=str(Path(KESTD_BIN).parent), TMPDIR=str(tmp_path))
    r = subprocess.run(["bash", str(TOP / "scripts" / "two-nodes")], cwd=tmp_path, env=env,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert r.stdout.splitlines()[-1] == "two nodes: OK", r.stdout
