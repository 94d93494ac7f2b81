"""kest-stat on the session log of sessions run here: the figures per node, the period,
the three report forms and the daily chart."""

import csv
import io
import json
import os
import struct
import subprocess
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from harness import SLOW
from peer import SendFile
from transfer_env import (MTIME, flow_path, hang_up_session, inetd_session, make_system,
                          payload, peer_config, poll_session)

KEST_STAT = os.environ.get("KEST_STAT_BIN") or str(
    Path(__file__).resolve().parents[2] / "build" / "kest-stat")
SESSION = struct.Struct("<HHHHIIIIBBH")
OLD_DAY = 1767225600  # 2026-01-01 00:00:00 UTC


def kest_stat(*args):
    r = subprocess.run([KEST_STAT] + [str(a) for a in args], capture_output=True, text=True,
                       timeout=30 * SLOW, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    return r


@pytest.fixture(scope="module")
def binlog(tmp_path_factory):
    """A session log with three real sessions (one called, one answered, one that failed
    before any address) and, appended, an old answered session of 2:5020/3."""
    tmp_path = tmp_path_factory.mktemp("stat")
    log = tmp_path / "bin.log"
    system = make_system(tmp_path / "k", hosts="127.0.0.1:@PEERPORT@", extra=f"binlog {log}\n")
    out = tmp_path / "out.bin"
    out.write_bytes(payload(12345, 1))
    flow_path(system).write_text(f"^{out}\n")
    res = poll_session(system, peer_config(
        tmp_path, files=[SendFile("back.txt", data=b"x" * 500, mtime=MTIME)]))
    assert res.ok, res
    files = [SendFile("a.bin", data=payload(3000, 2), mtime=MTIME),
             SendFile("b.bin", data=payload(4000, 3), mtime=MTIME)]
    res, status = inetd_session(system, peer_config(tmp_path, files=files))
    assert res.ok and status == 0, res
    hang_up_session(system)  # failed before the remote gave an address
    assert log.stat().st_size == 3 * SESSION.size
    with open(log, "ab") as f:
        f.write(SESSION.pack(2, 5020, 3, 0, OLD_DAY + 3600, 90, 100, 200, 1, 2, 2))
    return log


def rows_by_node(text):
    return {r["node"]: r for r in csv.DictReader(io.StringIO(text))}


def test_figures_per_node_and_the_period(binlog):
    today = time.strftime("%Y-%m-%d", time.gmtime())
    r = kest_stat("--format", "csv", "--since", today, binlog)
    assert r.returncode == 0, r.stderr
    rows = rows_by_node(r.stdout)
    assert set(rows) == {"0:0/0", "2:5020/2"}
    peer = rows["2:5020/2"]
    # one call (1 file, 12345 bytes out, 500 in) and one answered session (2 files in)
    assert {k: peer[k] for k in ("sessions_in", "sessions_out", "failed", "files_in",
                                 "files_out", "bytes_in", "bytes_out")} == {
        "sessions_in": "1", "sessions_out": "1", "failed": "0", "files_in": "3",
        "files_out": "1", "bytes_in": "7500", "bytes_out": "12345"}
    assert peer["first_session"] <= peer["last_session"]
    assert peer["first_session"].startswith(today + "T")
    assert rows["0:0/0"]["failed"] == "1" and rows["0:0/0"]["sessions_in"] == "0"

    # the old record alone: --until takes its whole day, --since a time of day
    r = kest_stat("--format", "csv", "--until", "2026-01-01", binlog)
    assert list(rows_by_node(r.stdout)) == ["2:5020/3"]
    old = rows_by_node(r.stdout)["2:5020/3"]
    assert (old["online_seconds"], old["first_session"]) == ("90", "2026-01-01T01:00:00")
    r = kest_stat("--format", "csv", "--since", "2026-01-01 01:00:01", "--until", "2026-01-02",
                  binlog)
    assert list(rows_by_node(r.stdout)) == []


def test_table_and_json_carry_the_same_figures(binlog):
    r = kest_stat(binlog)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].split()[:3] == ["node", "in", "out"]
    # aligned: every row as long as the header, nodes in address order
    assert [ln.split()[0] for ln in lines[1:]] == ["0:0/0", "2:5020/2", "2:5020/3"]
    assert len({len(ln) for ln in lines}) == 1, lines
    assert lines[3].split()[1:8] == ["1", "0", "0", "1", "2", "100", "200"]
    got = json.loads(kest_stat("--format", "json", binlog).stdout)
    by_csv = rows_by_node(kest_stat("--format", "csv", binlog).stdout)
    assert [n["node"] for n in got["nodes"]] == list(by_csv)
    for n in got["nodes"]:
        assert {k: str(v) for k, v in n.items()} == by_csv[n["node"]]


def test_svg_stacks_each_days_received_and_sent_traffic_per_node(binlog, tmp_path):
    svg = tmp_path / "traffic.svg"
    r = kest_stat("--svg", svg, binlog)
    assert r.returncode == 0, r.stderr
    ns = {"s": "http://www.w3.org/2000/svg"}
    root = ET.parse(svg).getroot()  # well-formed
    days = root.findall("s:g[@class='day']", ns)
    today = time.strftime("%Y-%m-%d", time.gmtime())
    assert [(d.get("data-date"), d.get("data-way")) for d in days] == [
        ("2026-01-01", "received"), ("2026-01-01", "sent"), (today, "received"), (today, "sent")]
    bars = {(d.get("data-date"), d.get("data-way")): {
        b.get("data-node"): int(b.get("data-bytes"))
        for b in d.findall("s:rect", ns) if b.get("data-node")} for d in days}
    assert bars[("2026-01-01", "received")] == {"2:5020/3": 100}
    assert bars[("2026-01-01", "sent")] == {"2:5020/3": 200}
    assert bars[(today, "received")] == {"0:0/0": 0, "2:5020/2": 7500}
    assert bars[(today, "sent")] == {"0:0/0": 0, "2:5020/2": 12345}
    # value ticks with gridlines from 0 up past the largest bar, at round steps
    ticks = [int(t.get("data-value")) for t in root.findall("s:g[@class='tick']", ns)]
    assert ticks[0] == 0 and ticks[-1] >= 12345 and len(ticks) >= 3, ticks
    steps = {b - a for a, b in zip(ticks, ticks[1:])}
    assert len(steps) == 1 and str(steps.pop()).rstrip("0") in ("1", "2", "5"), ticks
    # dates: the first label carries its year, and so does the first of a new year
    labels = [t.text for t in root.findall("s:text[@class='date']", ns)]
    assert labels[0] == "2026-01-01"
    years = [lb for lb in labels if len(lb) == 10]
    assert [y[:4] for y in years] == sorted(set(y[:4] for y in years)), labels
    if today[:4] != "2026":
        assert f"{today[:4]}-" in " ".join(years), labels


@pytest.mark.parametrize("args, message", [
    ([], "usage: kest-stat"),
    (["--format", "xml", "x"], "usage: kest-stat"),
    (["--since", "2026-13-01", "x"],
     "kest-stat: --since: 2026-13-01: not a time (YYYY-MM-DD, or YYYY-MM-DD HH:MM[:SS])"),
    (["--until", "yesterday", "x"], "kest-stat: --until: yesterday: not a time"),
    ([__file__], f"kest-stat: {__file__}: not a binary session log of kestd (keyword binlog)"),
])
def test_errors(args, message):
    r = kest_stat(*args)
    assert r.returncode == 1 and message in r.stderr, r.stderr


def test_missing_file_is_skipped_with_a_warning(binlog):
    r = kest_stat("/nonexistent/bin.log", binlog)
    assert r.returncode == 0, r.stderr
    assert r.stderr == "kest-stat: /nonexistent/bin.log: No such file or directory, skipped\n"
    assert "2:5020/3" in r.stdout
