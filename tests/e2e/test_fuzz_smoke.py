"""The fuzz targets: built with clang in their own directory, each run once over its
hand-made seeds and then fuzzed for a short time; no target may report a finding."""

import os
import re
import subprocess
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[2]
SCRIPT = TOP / "scripts" / "fuzz"
BUILD = Path(os.environ.get("KESTD_FUZZ_BUILD", TOP / "build-fuzz"))
SMOKE_SECONDS = int(os.environ.get("KESTD_FUZZ_SECONDS", "10"))
TARGETS = sorted(p.stem[len("fuzz_"):] for p in (TOP / "fuzz").glob("fuzz_*.cpp"))


@pytest.fixture(scope="module")
def built():
    r = subprocess.run([str(SCRIPT), "-b", str(BUILD), "--build-only"], capture_output=True,
                       text=True, timeout=1200)
    assert r.returncode == 0, r.stdout + r.stderr
    return BUILD


def test_every_target_is_built(built):
    assert TARGETS, "no fuzz targets found"
    missing = [t for t in TARGETS if not os.access(built / f"fuzz_{t}", os.X_OK)]
    assert not missing


@pytest.mark.parametrize("target", TARGETS)
def test_seeds_run_clean(built, target, tmp_path):
    # every seed once, no fuzzing: a seed that crashes or trips a check is a regression
    seeds = TOP / "fuzz" / "corpus" / target
    assert any(seeds.iterdir()), f"{target} has no seeds"
    env = dict(os.environ, TMPDIR=str(tmp_path))
    r = subprocess.run([str(built / f"fuzz_{target}"), "-runs=0", f"-artifact_prefix={tmp_path}/",
                        str(seeds)], capture_output=True,
                       text=True, errors="replace", env=env, timeout=300)
    assert r.returncode == 0, r.stderr[-4000:]
    assert "==fuzz finding==" not in r.stderr


def test_smoke_run_finds_nothing(built):
    r = subprocess.run([str(SCRIPT), "-b", str(built), "--no-build", "-t", str(SMOKE_SECONDS)],
                       capture_output=True, text=True, errors="replace",
                       timeout=SMOKE_SECONDS * len(TARGETS) + 600)
    report = r.stdout + r.stderr
    lines = {m.group(1): (int(m.group(2)), int(m.group(3)))
             for m in re.finditer(r"^(\w+): (\d+) executions, (\d+) findings", r.stdout, re.M)}
    assert sorted(lines) == TARGETS, report
    for target, (execs, findings) in lines.items():
        assert execs > 0, f"{target} did not run\n{report}"
        assert findings == 0, f"{target} found something\n{report}"
    assert r.returncode == 0, report
