"""The command line of the real binary: usage, version, switches and their errors."""

import re

import pytest

from harness import run_kestd

USAGE_FIRST = "usage: kestd [-CcDipqsv] [-Pnode] config"


@pytest.mark.parametrize("args, status, out, err", [
    ([], 1, USAGE_FIRST, None),
    (["--help"], 1, USAGE_FIRST, None),
    (["-"], 1, USAGE_FIRST, None),
    (["-v"], 0, None, None),
    (["-q"], 1, None, r"kestd: invalid command line: config name must be specified"),
    (["-x", "cfg"], 1, USAGE_FIRST, r"kestd: -x: unknown command line switch"),
    (["--foo", "cfg"], 1, None, r"kestd: --foo: unknown command line switch"),
    (["cfg", "-P"], 1, None, r"kestd: -P: missing requred argument"),
    (["-p", "-s", "cfg"], 1, None, r"-p and -s cannot be used together"),
    (["-ps", "cfg"], 1, None, r"-p and -s cannot be used together"),
])
def test_switches(args, status, out, err):
    r = run_kestd(args)
    assert r.returncode == status, (r.stdout, r.stderr)
    if out is not None:
        assert r.stdout.splitlines()[0] == out
    if err is not None:
        assert re.search(err, r.stderr), r.stderr
        # a fatal record is one line on the console, marked '!'
        assert re.search(r"! \d\d:\d\d \[\d+\] ", r.stderr)


def test_usage_lists_every_switch():
    r = run_kestd([])
    lines = r.stdout.splitlines()
    assert lines[1:11] == [
        "  -D       run as daemon",
        "  -C       exit(3) on config change",
        "  -c       run client only",
        "  -i       run from inetd",
        "  -P node  poll a node",
        "  -p       run client only, poll, quit",
        "  -q       be quiet",
        "  -s       run server only",
        "  -v       be verbose / dump version and quit",
        "  -m       disable CRAM-MD5 authorization",
    ]
    assert lines[11] == ""


def test_version_banner():
    r = run_kestd(["-v"])
    assert r.returncode == 0
    assert re.fullmatch(
        r"Kestd 0\.9\.5a \([A-Z][a-z]{2} [ 0-9]\d \d{4} \d\d:\d\d:\d\d/\w+\)\n", r.stdout), r.stdout
