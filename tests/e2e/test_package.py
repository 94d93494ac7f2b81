"""The Debian package: built with cpack from a fresh tree configured for /usr, its file
list, its control files, and the programs and configuration it installs, unpacked into a
scratch root; the unit's hardening as systemd rates it."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from harness import KESTD_BIN, SANITIZED

ROOT = Path(__file__).resolve().parents[2]
UNIT = Path(KESTD_BIN).parent / "kestd.service"  # the unit generated for this build


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=900, **kw)
    assert r.returncode == 0, (cmd, r.stdout[-3000:], r.stderr[-3000:])
    return r.stdout


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    if not shutil.which("cpack") or not shutil.which("dpkg-deb"):
        pytest.skip("cpack or dpkg-deb is not installed")
    build = tmp_path_factory.mktemp("deb-build")
    run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_INSTALL_PREFIX=/usr", "-DKESTD_TESTS=OFF",
         "-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
    run(["cmake", "--build", build, "-j", "8"])
    run(["cpack", "-G", "DEB"], cwd=build)
    (deb,) = build.glob("kestd_*.deb")
    return deb


@pytest.mark.skipif(SANITIZED, reason="the package builds its own tree; one run suffices")
def test_package_contents_and_control(package, tmp_path):
    listing = run(["dpkg-deb", "-c", package])
    paths = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
    for want in ["/usr/bin/kestd", "/usr/bin/kest-stat", "/usr/share/man/man8/kestd.8",
                 "/usr/share/man/man5/kestd.conf.5", "/usr/share/man/man1/kest-stat.1",
                 "/usr/lib/systemd/system/kestd.service", "/usr/lib/sysusers.d/kestd.conf",
                 "/usr/lib/tmpfiles.d/kestd.conf", "/etc/logrotate.d/kestd",
                 "/etc/kestd/kestd.conf", "/usr/share/doc/kestd/LICENSE"]:
        assert want in paths, (want, listing)
    assert not [p for p in paths if p.startswith("/usr/local")], listing

    control = tmp_path / "DEBIAN"
    run(["dpkg-deb", "-e", package, control])
    assert (control / "conffiles").read_text().split() == ["/etc/kestd/kestd.conf",
                                                           "/etc/logrotate.d/kestd"]
    fields = (control / "control").read_text()
    assert re.search(r"^Package: kestd$", fields, re.M)
    assert re.search(r"^Version: 0\.9\.5a$", fields, re.M), fields  # the program's own
    assert re.search(r"^Depends: .*libc6", fields, re.M), fields
    assert os.access(control / "postinst", os.X_OK)


@pytest.mark.skipif(SANITIZED, reason="the package builds its own tree; one run suffices")
def test_package_unpacked_into_a_scratch_root_works(package, tmp_path):
    root = tmp_path / "root"
    run(["dpkg", "-x", package, root])
    kestd = root / "usr/bin/kestd"
    assert run([kestd, "-v"]).startswith("Kestd 0.9.5a (")
    # the shipped configuration is sound where the unit runs it (its working directory)
    spool = tmp_path / "spool"
    (spool / "outbound").mkdir(parents=True)
    assert run([kestd, "-t", root / "etc/kestd/kestd.conf"], cwd=spool) == "configuration OK\n"
    assert run([root / "usr/bin/kest-stat", "/dev/null"]).startswith("node ")
    # the unit starts what the package installs, checking the configuration first
    unit = (root / "usr/lib/systemd/system/kestd.service").read_text()
    assert "ExecStartPre=/usr/bin/kestd -t /etc/kestd/kestd.conf\n" in unit
    assert "ExecStart=/usr/bin/kestd /etc/kestd/kestd.conf\n" in unit
    assert "nocreate" in (root / "etc/logrotate.d/kestd").read_text()
    assert re.search(r"^u ftn ", (root / "usr/lib/sysusers.d/kestd.conf").read_text(), re.M)
    tmpfiles = (root / "usr/lib/tmpfiles.d/kestd.conf").read_text()
    assert re.search(r"^d /var/spool/ftn 0750 ftn ftn", tmpfiles, re.M)
    assert re.search(r"^d /var/log/kestd 0750 ftn ftn", tmpfiles, re.M)


def test_unit_hardening_scores_below_4_5():
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not installed")
    r = subprocess.run(["systemd-analyze", "security", "--offline=true", str(UNIT)],
                       capture_output=True, text=True, timeout=60)
    m = re.search(r"Overall exposure level for kestd\.service: ([\d.]+)", r.stdout)
    assert m, (r.stdout[-2000:], r.stderr)
    assert float(m.group(1)) < 4.5, r.stdout
    lines = UNIT.read_text().splitlines()
    for want in ["NoNewPrivileges=yes", "ProtectSystem=strict",
                 "ReadWritePaths=/var/spool/ftn /var/log/kestd", "PrivateTmp=yes",
                 "ProtectHome=yes", "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
                 "UMask=0027", "LogsDirectory=kestd", "RuntimeDirectory=kestd"]:
        assert want in lines, want
