"""The configuration reader through the real binary: every fatal message with its exit
status and nothing else written, the -vvv dump without passwords, and the example
configuration parsed as it stands."""

import re
from pathlib import Path

import pytest

from harness import Kestd, free_port, run_kestd, wait_for

REPO = Path(__file__).resolve().parents[2]
EXAMPLE = REPO / "examples" / "kestd.conf"

BASE = """\
sysname "Test System"
sysop Tester
location Here
nodeinfo TCP,IBN
domain fidonet {d}/outbound 2
address 2:5020/1
"""
BASE_LINES = 6

def console_line(message):
    """The one console record of a fatal message on a pipe: mark, time, pid."""
    return re.compile(r"\A! \d\d:\d\d \[\d+\] " + re.escape(message) + r"\n\Z")


# (uses BASE, lines, message); {f} the file, {l} the first line after BASE, {d} the dir.
FATAL = [
    # reader and simple keywords
    (True, "nosuch 1\n", "{f}: {l}: nosuch: unknown keyword"),
    (True, "sysop\n", "{f}: {l}: missing an argument for `sysop'"),
    (True, "sysop two words\n", "{f}: {l}: extra arguments for `sysop'"),
    (True, "log {d}/logs/\n", "{f}: {l}: unexpected `/' at the end of filename"),
    (True, "inbound {d}/nosuch/\n", "{f}: {l}: {d}/nosuch: incorrect directory"),
    (True, "oblksize 32768\n", "{f}: {l}: 32768: incorrect value"),
    (True, "prescan now\n", "{f}: {l}: the syntax is incorrect"),
    (True, "syslog Daemon\n", "{f}: {l}: Daemon: incorrect facility name"),
    (True, "include\n", "{f}: {l}: filename expected"),
    (True, "include {d}/none.conf\n", "{d}/none.conf: No such file or directory"),
    (True, "passwords\n", "{f}: {l}: password filename expected"),
    (True, "passwords {d}/none.pw\n", "{f}: {l}: unable to open password file ({d}/none.pw)"),
    (True, "iport nosuchservice\n", "{f}: {l}: nosuchservice: incorrect port"),
    (False, "sysop a\nlocation b\nnodeinfo c\ndomain f {d}/o 2\naddress 1:2/3\n",
     "{f}: sysname should be defined"),
    (False, "sysname a\nlocation b\nnodeinfo c\ndomain f {d}/o 2\naddress 1:2/3\n",
     "{f}: sysop should be defined"),
    (False, "sysname a\nsysop a\nnodeinfo c\ndomain f {d}/o 2\naddress 1:2/3\n",
     "{f}: location should be defined"),
    (False, "sysname a\nsysop a\nlocation b\ndomain f {d}/o 2\naddress 1:2/3\n",
     "{f}: nodeinfo should be defined"),
    (False, "sysname a\nsysop a\nlocation b\nnodeinfo c\ndomain f {d}/o 2\n",
     "{f}: your address should be defined"),
    (False, "sysname a\nsysop a\nlocation b\nnodeinfo c\naddress 1:2/3@f\n",
     "{f}: at least one domain should be defined"),
    # domains, addresses, nodes
    (True, "domain x {d}/x\n", "{f}: {l}: domain: not enough args"),
    (True, "domain FIDONET {d}/x 1\n", "{f}: {l}: FIDONET: duplicate domain"),
    (True, "domain fido alias-for nosuch\n", "{f}: {l}: nosuch: undefined domain"),
    (True, "domain x {d}/x 0\n", "{f}: {l}: invalid zone"),
    (True, "domain x {d}/x.out 3\n",
     "{f}: {l}: there should be no extension for the base outbound name"),
    (True, "address 2:5020\n", "{f}: {l}: 2:5020: the address cannot be parsed"),
    (True, "node 2:5020/2@\n", "{f}: {l}: 2:5020/2@: the address cannot be parsed"),
    (True, "address 5020/2\n", "{f}: {l}: 5020/2: must be at least a 4D address"),
    (False, "address 2:5020/1\n", "{f}: 1: at least one domain must be defined first"),
    (True, "node 2:5020/2 h -fast\n", "{f}: {l}: -fast: unknown option for `node' keyword"),
    (True, "node 2:5020/2 h p f o i x\n", "{f}: {l}: too many argumets for `node' keyword"),
    (True, "node 2:5020/2 h \"\"\n", "{f}: {l}: empty password"),
    (True, "node 2:5020/2 h p xtra\n", "{f}: {l}: xtra: incorrect flavour"),
    (False, "domain f {d}/o 2\nnode 1:2/3\n", "you should define your address right after domains"),
]


@pytest.mark.parametrize("base,lines,message", FATAL, ids=[m for _, _, m in FATAL])
def test_fatal_message(tmp_path, base, lines, message):
    d = str(tmp_path)
    cfg = tmp_path / "kestd.conf"
    cfg.write_text((BASE.format(d=d) if base else "") + lines.format(d=d))
    want = message.format(f=cfg, l=BASE_LINES + 1, d=d)
    r = run_kestd(["-q", cfg], cwd=tmp_path)
    assert r.returncode == 1
    assert console_line(want).match(r.stderr), r.stderr
    assert r.stdout == ""


def test_nested_include_names_the_included_file_and_line(tmp_path):
    d = str(tmp_path)
    (tmp_path / "inner.conf").write_text("# inner\n\nlocation Inner\nloglevel x y\n")
    cfg = tmp_path / "kestd.conf"
    cfg.write_text(BASE.format(d=d) + f"include {d}/inner.conf\n")
    r = run_kestd(["-q", cfg], cwd=tmp_path)
    assert r.returncode == 1
    assert console_line(f"{d}/inner.conf: 4: extra arguments for `loglevel'").match(r.stderr), r.stderr


def test_fatal_message_reaches_the_log_file(tmp_path):
    d = str(tmp_path)
    cfg = tmp_path / "kestd.conf"
    cfg.write_text(BASE.format(d=d) + f"log {d}/kestd.log\nnode 2:5020/2 h p Xtra\n")
    r = run_kestd(["-q", cfg], cwd=tmp_path)
    assert r.returncode == 1
    log = (tmp_path / "kestd.log").read_text()
    assert re.search(r"^! \d\d \w{3} \d\d:\d\d:\d\d \[\d+\] " +
                     re.escape(f"{cfg}: 8: Xtra: incorrect flavour") + "$", log, re.M), log


def run_until_begin(cfg, cwd, log, args=("-s", "-vvv")):
    """Start kestd, wait until start-up is past the configuration, stop it."""
    with Kestd([*args, cfg], cwd=cwd) as k:
        wait_for(lambda: not k.running() or "BEGIN, kestd/" in (log.read_text()
                 if log.exists() else ""), timeout=15, what="start-up")
        if k.running():
            k.stop()
        else:
            k.wait()
    return k.stdout.decode(errors="replace"), k.stderr.decode(errors="replace")


def test_dump_with_passwords_never_shows_them(tmp_path, monkeypatch):
    d = str(tmp_path)
    port = free_port()
    (tmp_path / "outbound").mkdir()
    (tmp_path / "in").mkdir()
    (tmp_path / "pw").write_text("2:5020/3 file-secret-1\n5020/4 \"file secret 2\"\n")
    cfg = tmp_path / "kestd.conf"
    cfg.write_text(BASE.format(d=d) + f"""\
domain fido alias-for fidonet
domain fnet alias-for fido
address 2:5020/1.1@fnet
log {d}/kestd.log
loglevel 9
iport {port}
oport {port}
inbound %KESTD_TEST_IN%/
node 2:5020/2@fido 127.0.0.1:{port},localhost line-secret-3 Hold {d}/outbound/ - -nd -md
passwords {d}/pw
node 2:5020/3 localhost:{port}
defnode - def-secret-4 - - - -nr
""")
    monkeypatch.setenv("KESTD_TEST_IN", str(tmp_path / "in"))
    out, err = run_until_begin(cfg, tmp_path, tmp_path / "kestd.log")
    want = (f"addr: 2:5020/1@fidonet 2:5020/1.1@fidonet\n"
            f"`fnet' alias for `fidonet'.\n"
            f"`fido' alias for `fidonet'.\n"
            f"`fidonet', `{d}', `outbound'.\n"
            f"\n")
    assert out.startswith(want), out
    nodes = out[len(want):].split("\n")
    assert nodes[0] == "0:0/0@defnode        - ******** f - - -NR"
    assert nodes[1] == (f"2:5020/2@fidonet     127.0.0.1:{port},localhost ******** H "
                        f"{d}/outbound - -NR -ND")
    assert nodes[2] == f"2:5020/3@fidonet     localhost:{port} ******** f - -"
    assert nodes[3] == "2:5020/4@fidonet     - ******** f - -"
    assert nodes[4] == ""
    everything = out + err + (tmp_path / "kestd.log").read_text()
    for secret in ("secret-1", "secret 2", "secret-3", "secret-4"):
        assert secret not in everything


def test_example_configuration_parses_and_dumps(tmp_path):
    # The example as shipped, with the ports moved to a free one so runs never collide.
    port = free_port()
    cfg = tmp_path / "kestd.conf"
    cfg.write_text(EXAMPLE.read_text() + f"\niport {port}\noport {port}\n")
    out, err = run_until_begin(cfg, tmp_path, tmp_path / "kestd.log")
    lines = out.split("\n")
    assert lines[0] == "addr: 2:5020/9999@fidonet", out
    assert "`fido' alias for `fidonet'." in lines
    assert "`fidonet', `.', `outbound'." in lines
    assert any(l.startswith("2:5020/1@fidonet ") and "localhost:24555;127.0.0.1:24555" in l
               for l in lines), out
    assert "! " not in err.replace("\r", "\n").split("BEGIN")[0], err
