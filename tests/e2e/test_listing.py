"""kestd -l: the outbound as a table, read beside a running daemon without changing a
thing; and what the -vvv dump shows after its fixed lines."""

import os
import re
import time

from harness import Kestd, System, run_kestd, wait_port

B, C = "2:5020/2@fidonet", "2:5020/3@fidonet"


def tree(root):
    """Every path below root with its bytes and modification time."""
    out = {}
    for p in sorted(root.rglob("*")):
        st = p.lstat()
        out[str(p.relative_to(root))] = (p.read_bytes() if p.is_file() else None, st.st_mtime_ns)
    return out


def queue(tmp_path):
    """B: a crash packet and a flow file (one file to delete, one to truncate, one that is
    gone), a call busy file; C: only a request, held; D: an expired hold file, an old busy
    file and an empty file box, which a scan of the daemon would remove."""
    boxes = tmp_path / "boxes"
    sysm = System(tmp_path / "k", extra=(
        f"node {B} 127.0.0.1:1 -\nnode {C} 127.0.0.1:1 -\nnode 2:5020/4 127.0.0.1:1 -\n"
        f"filebox {boxes}\ndeletebox\nkill-old-bsy 60\n"))
    out = sysm.outbound
    files = tmp_path / "files"
    files.mkdir()
    (files / "a.zip").write_bytes(b"a" * 700)
    (files / "b.txt").write_bytes(b"b" * 300)
    (out / "139c0002.cut").write_bytes(b"p" * 500)
    (out / "139c0002.flo").write_text(f"^{files / 'a.zip'}\n#{files / 'b.txt'}\n"
                                      f"{files / 'gone'}\n~{files / 'sent'}\n")
    (out / "139c0002.csy").write_text("123\n")
    (out / "139c0003.req").write_text("FILES\n")
    until = int(time.time()) + 3600
    (out / "139c0003.hld").write_text(str(until))
    (out / "139c0004.hld").write_text(str(int(time.time()) - 10))
    old = out / "139c0004.bsy"
    old.write_text("1\n")
    os.utime(old, (time.time() - 3600, time.time() - 3600))
    (boxes / "2.5020.4.0").mkdir(parents=True)
    return sysm, files, until


def test_listing_beside_a_running_daemon_changes_nothing(tmp_path):
    sysm, files, until = queue(tmp_path)
    with Kestd(["-s", sysm.config]):
        wait_port(sysm.port)
        sysm.wait_log(r"rc\(\d+\)=")  # the probe's session is over
        before = tree(tmp_path)
        table = run_kestd(["-l", sysm.config])
        per_file = run_kestd(["-l", "-v", sysm.config])
        after = tree(tmp_path)
    assert (table.returncode, table.stderr) == (0, ""), table.stderr
    assert after == before  # no hold, busy or box removed, no log record

    hold = time.strftime("%Y/%m/%d %H:%M:%S", time.localtime(until))
    rows = [ln.split() for ln in table.stdout.splitlines() if not ln.startswith("  ")]
    assert rows[0] == ["node", "mail", "file", "files", "bytes", "hold", "until", "state"]
    # B: the packet and the three listed files (one gone), 1500 bytes; C: the request
    assert rows[1:] == [[B, "c", "f", "4", "1500", "-", "call"],
                        [C, "-", "h", "1", "6", *hold.split(), "-"]]
    header, first = table.stdout.splitlines()[:2]
    assert header.index("bytes") + len("bytes") == first.index("1500") + 4  # aligned

    assert per_file.returncode == 0, per_file.stderr
    listed = [ln.split(None, 5) for ln in per_file.stdout.splitlines()[1:]]
    assert sorted(listed) == sorted([
        [B, "c", "packet", "delete", "500", str(sysm.outbound / "139c0002.cut")],
        [B, "f", "listed", "delete", "700", str(files / "a.zip")],
        [B, "f", "listed", "truncate", "300", str(files / "b.txt")],
        [B, "f", "listed", "keep", "missing", str(files / "gone")],
        [C, "h", "request", "delete-after", "6", str(sysm.outbound / "139c0003.req")],
    ])


def test_three_v_dump_shows_the_rest_after_its_fixed_lines(tmp_path):
    sysm = System(tmp_path, extra=f"node {B} - pw -md -crypt\nnode {C} - - -ip\n"
                                  f"binlog {tmp_path / 'bin.log'}\n")
    r = run_kestd(["-vvv", "-p", sysm.config])
    assert r.returncode == 0, r.stderr
    out = r.stdout
    fixed = out.index("\n\n", out.index("\n\n") + 2) + 2  # addr, domains, nodes
    assert re.search(r"^2:5020/2@fidonet +- \S+ f - -", out[:fixed], re.M)
    rest = out[fixed:].splitlines()
    assert "present-akas all" in rest and "compress-level 1" in rest
    rest = rest[rest.index(f"inbound: {sysm.inbound}"):]
    assert rest[:9] == [
        f"inbound: {sysm.inbound}",
        f"inbound-nonsecure: {sysm.inbound_nonsecure}",
        f"temp-inbound: {sysm.temp_inbound}",
        f"iport: {sysm.port} ({sysm.port})",
        f"oport: {sysm.port} ({sysm.port})",
        f"log: {sysm.log}, loglevel 9, conlog 0",  # as configured, before -v
        "syslog: -",
        f"binlog: {tmp_path / 'bin.log'}, fdinhist: -, fdouthist: -",
        "node modes:",
    ]
    assert [ln.split() for ln in rest[9:11]] == [[B, "-md", "-crypt"], [C, "-ip"]]
