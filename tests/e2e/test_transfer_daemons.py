"""Files through the long-running roles: the server manager answering the peer, and two
kestd systems calling each other in an ND session."""

import re
import subprocess
from pathlib import Path

from harness import Kestd, System, wait_for
from peer import Peer, SendFile
from transfer_env import (MTIME, OUR, PASSWORD, PEER, Server, flow_path, make_system, payload,
                          peer_config, sha, snapshot)


def test_server_session_moves_files_both_ways(tmp_path):
    system = make_system(tmp_path / "k")
    out = tmp_path / "out.bin"
    out.write_bytes(payload(70000, 30))
    digest = sha(out.read_bytes())
    flow_path(system).write_text(f"^{out}\n")
    files = [SendFile("in.bin", data=payload(90000, 31), mtime=MTIME)]
    with Server(system):
        res = Peer(peer_config(tmp_path, files=files)).call(system.port)
        system.wait_log(r"kestp deinit done")
    assert res.ok, res
    assert [(r.name, r.sha256) for r in res.received] == [("out.bin", digest)]
    assert snapshot(system.inbound) == {"in.bin": files[0].sha256()}
    assert not out.exists() and not flow_path(system).exists()
    assert snapshot(system.temp_inbound) == {}


def test_two_daemons_exchange_files_in_nd(tmp_path):
    answering = make_system(tmp_path / "a")            # 2:5020/1, knows 2:5020/2
    calling = System(tmp_path / "b", address=PEER,
                     extra=f"node {OUR} 127.0.0.1:{answering.port} {PASSWORD} -nd\n")
    src_a, src_b = tmp_path / "from-a", tmp_path / "from-b"
    src_a.mkdir()
    src_b.mkdir()
    data_a = {f"a{i}.zip": payload(30000 + i, 40 + i) for i in range(3)}
    data_b = {f"b{i}.zip": payload(20000 + i, 50 + i) for i in range(3)}
    for d, data in ((src_a, data_a), (src_b, data_b)):
        for n, b in data.items():
            (d / n).write_bytes(b)
    flow_path(answering).write_text("".join(f"^{src_a}/{n}\n" for n in data_a))
    calling.outbound.joinpath("139c0001.clo").write_text(
        "".join(f"^{src_b}/{n}\n" for n in data_b))

    with Server(answering):
        poller = Kestd(["-p", calling.config], cwd=calling.root)
        try:
            calling.wait_log(r"done \(to 2:5020/1@fidonet, OK, S/R: 3/3", timeout=60)
            answering.wait_log(r"kestp deinit done", timeout=30)
        finally:
            poller.stop()
    for system in (answering, calling):
        assert "session in ND mode" in system.log_text()
        assert snapshot(system.temp_inbound) == {}
        assert list(system.outbound.glob("*.stc")) == []
    assert snapshot(answering.inbound) == {n: sha(b) for n, b in data_b.items()}
    assert snapshot(calling.inbound) == {n: sha(b) for n, b in data_a.items()}
    assert list(src_a.iterdir()) == [] and list(src_b.iterdir()) == []
    assert not flow_path(answering).exists()
    assert not calling.outbound.joinpath("139c0001.clo").exists()


def flushing_processes(owner):
    """Processes titled as the flushing process of session process owner."""
    want = f"kestd: flushing for {owner}".encode()
    found = []
    for p in Path("/proc").iterdir():
        if p.name.isdigit():
            try:
                if (p / "cmdline").read_bytes().split(b"\0")[0] == want:
                    found.append(int(p.name))
            except OSError:
                pass
    return found


def test_many_small_files_arrive_whole_and_the_flushing_process_ends(tmp_path):
    # Back to back, small files go to disk in groups, flushed by a process of the session
    # while it reads on; every file arrives whole, and the process ends with the session.
    system = make_system(tmp_path / "k")
    files = [SendFile(f"s{i:03d}.txt", data=payload(700 + i, 60 + i), mtime=MTIME)
             for i in range(120)]
    with Server(system):
        res = Peer(peer_config(tmp_path, files=files)).call(system.port)
        session = int(re.search(r"\[(\d+)\] receiving s000\.txt", system.log_text()).group(1))
        system.wait_log(rf"\[{session}\] kestp deinit done")
        wait_for(lambda: flushing_processes(session) == [], what="the flushing process ends")
    # (a file system in memory has no disk to wait for: the session flushes by itself there)
    in_memory = subprocess.run(["stat", "-f", "-c", "%T", str(system.temp_inbound)],
                               capture_output=True, text=True).stdout.strip() in ("tmpfs", "ramfs")
    started = re.search(rf"\[{session}\] flushing process \d+ started", system.log_text())
    assert bool(started) != in_memory
    assert res.ok, res
    assert sorted(res.sent) == sorted(f.name for f in files)
    assert snapshot(system.inbound) == {f.name: f.sha256() for f in files}
    assert snapshot(system.temp_inbound) == {}
