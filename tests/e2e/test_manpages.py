"""The manual pages and the packaging files: they render cleanly, cover every
keyword and switch the program knows, and their examples do what they say."""

import os
import re
import shlex
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from harness import KESTD_BIN, SLOW, System, free_port, run_kestd, wait_for, wait_port
from kestp_fixtures import make_system
from peer import Peer, PeerConfig

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "docs" / "kestd.8", ROOT / "docs" / "kestd.conf.5", ROOT / "docs" / "kest-stat.1"]
UNIT = Path(KESTD_BIN).parent / "kestd.service"  # made from packaging/kestd.service.in
INETD = Path(KESTD_BIN).parent / "inetd.conf"  # made from packaging/inetd.conf.in


def render(page):
    """The page as man shows it on an 80-column terminal, without a pager."""
    env = dict(os.environ, MANROFFSEQ="", MANWIDTH="80", MANPAGER="cat", PAGER="cat")
    r = subprocess.run(["man", "--warnings", "-l", str(page)], env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stderr == "", r.stderr
    return r.stdout


def test_words_are_not_run_together():
    # a text argument of an alternating-font macro loses its blanks: "a call to" would
    # render as "acallto"
    text = " ".join(render(PAGES[1]).split())
    assert "(unless kestd runs with -m), a call to a node that offers no CRAM-MD5 fails," in text
    for page in PAGES:
        runs = re.findall(r"[A-Za-z]{18,}", render(page))
        assert runs == [], (page.name, runs)


def labels(text):
    """The tags of the tagged paragraphs of a rendered page (their first word)."""
    return {m.group(1) for m in re.finditer(r"^ {7}(\S+)", text, re.M)}


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_page_renders_without_warnings(page):
    assert render(page).strip()
    r = subprocess.run(["groff", "-man", "-ww", "-z", str(page)],
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, "")


def test_every_keyword_is_documented():
    # The keyword table is expanded from the settings' list.
    table = (ROOT / "src" / "config" / "settings.hpp").read_text()
    body = table[table.index("#define KESTD_SETTINGS"):]
    body = body[:body.index("\n\n")]
    keywords = re.findall(r'"([a-z-]+)"', body)
    assert len(keywords) == 73, keywords
    documented = labels(render(PAGES[1]))
    assert [k for k in keywords if k not in documented] == []


def test_every_switch_is_documented():
    usage = run_kestd([]).stdout
    switches = re.findall(r"^  (-\w)", usage, re.M)
    assert len(switches) == 14, usage
    text = render(PAGES[0])
    options = text[text.index("\nOPTIONS\n"):text.index("\nSIGNALS\n")]
    documented = labels(options)
    assert [s for s in switches if s not in documented] == []
    assert "--help," in documented


def test_usage_points_at_the_licence():
    usage = " ".join(run_kestd([]).stdout.split())
    assert "GNU General Public License, version 2 or later (see the LICENSE file)" in usage
    text = (ROOT / "LICENSE").read_text()
    assert "SPDX-License-Identifier: GPL-2.0-or-later" in text
    assert "GNU GENERAL PUBLIC LICENSE\n                       Version 2, June 1991" in text


def unit_lines():
    return [ln.strip() for ln in UNIT.read_text().splitlines()
            if ln.strip() and not ln.lstrip().startswith("#")]


def test_service_unit_is_valid(tmp_path):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not installed")
    # the unit as installed, pointing at the binary under test, with the pages findable
    unit = tmp_path / "kestd.service"
    unit.write_text(UNIT.read_text().replace("/usr/local/bin/kestd", KESTD_BIN))
    for page in PAGES:
        section = tmp_path / "man" / ("man" + page.suffix[1:])
        section.mkdir(parents=True, exist_ok=True)
        shutil.copy(page, section)
    r = subprocess.run(["systemd-analyze", "verify", str(unit)],
                       env=dict(os.environ, MANPATH=str(tmp_path / "man")),
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    lines = unit_lines()
    # a foreground kestd (never -D) that reloads on SIGHUP and restarts on failure
    start = next(ln for ln in lines if ln.startswith("ExecStart="))
    assert not re.search(r"\s-\w*D", start)
    assert "ExecReload=/bin/kill -HUP $MAINPID" in lines
    assert "Restart=on-failure" in lines


def test_page_examples_agree_with_the_packaging_files():
    source = PAGES[0].read_text().replace("\\-", "-").replace("\\e", "\\")
    lines = unit_lines()
    assert not [ln for ln in lines if ln.startswith("SuccessExitStatus=")]
    for key in ("ExecStartPre=", "ExecStart=", "ExecReload=", "Restart="):
        shown = re.search(r"^" + key + r".*$", source, re.M).group(0)
        assert shown in lines, shown
    inetd = [ln.split() for ln in INETD.read_text().splitlines()
             if ln.strip() and not ln.startswith("#")]
    assert len(inetd) == 1
    service, socktype, proto, wait, user, program, *args = inetd[0]
    assert (service, socktype, proto, wait) == ("kestp", "stream", "tcp", "nowait")
    assert args[:2] == ["kestd", "-i"]
    shown = re.search(r"^kestp stream .*$", source, re.M).group(0).split()
    assert shown == inetd[0]
    assert f"EXEC:\"{program} -i {args[2]}\",nofork" in source


def test_look_only_configuration_lists_the_queue_without_calling(tmp_path):
    # kestd(8): a client whose configuration includes the real one with maxclients 0
    sysm = System(tmp_path, extra=f"node 2:5020/100 127.0.0.1:{free_port()}\n")
    (sysm.outbound / "139c0064.clo").touch()
    look = tmp_path / "look.conf"
    look.write_text(f"include {sysm.config}\nmaxclients 0\n")
    console = tmp_path / "console"
    with open(console, "w") as err:
        proc = subprocess.Popen([KESTD_BIN, "-c", "-v", str(look)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err, start_new_session=True,
                                env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    try:
        wait_for(lambda: "$ -c 2:5020/100@fidonet\n" in console.read_text(errors="replace"),
                 what="the queue summary on the console")
        # call-delay is 1: a call would have started within this time
        time.sleep(2 * SLOW)
        assert proc.poll() is None
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=30)
    assert "clientmgr started" in sysm.log_text()
    assert "call to" not in sysm.log_text()
    assert not list(sysm.outbound.glob("*.csy"))
    assert (sysm.outbound / "139c0064.clo").exists()


def test_socat_line_answers_one_session_per_connection(tmp_path):
    # the socat example of kestd(8), on a loopback port and with this test's paths
    source = PAGES[0].read_text().replace("\\-", "-").replace("\\e", "\\")
    shown = re.search(r"^socat .*\\\n.*$", source, re.M).group(0).replace("\\\n", " ")
    system = make_system(tmp_path)
    command = (shown.replace("TCP4-LISTEN:24554,", f"TCP4-LISTEN:{system.port},bind=127.0.0.1,")
               .replace("/usr/local/bin/kestd", KESTD_BIN)
               .replace("/etc/kestd/kestd.conf", str(system.config)))
    assert "nofork" in command and f"{KESTD_BIN} -i {system.config}" in command
    socat = subprocess.Popen(shlex.split(command), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             start_new_session=True,
                             env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    try:
        wait_port(system.port)
        for n in (1, 2):
            result = Peer(PeerConfig()).call(system.port)
            # only protocol frames reached the remote, and the session ended well
            assert result.ok, (result.reason, result.violations)
            assert result.violations == []
            system.wait_log(r"(?s)(done \(from 2:5020/2@fidonet, OK.*){%d}" % n)
    finally:
        os.killpg(socat.pid, signal.SIGTERM)
        socat.communicate(timeout=30)
    # one kestd process per connection
    pids = re.findall(r"\[(\d+)\] done \(from 2:5020/2@fidonet, OK", system.log_text())
    assert len(set(pids)) == 2
