"""The Debian package: built with cpack from a fresh Release tree configured for /usr, its
file list, its control files and maintainer scripts, lintian's verdict, and the programs
and configuration it installs, unpacked into a scratch root; the unit's hardening as
systemd rates it."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from harness import KESTD_BIN, SANITIZED, VERSION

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
         "-DCMAKE_BUILD_TYPE=Release"])
    run(["cmake", "--build", build, "-j", "8"])
    run(["cpack", "-G", "DEB"], cwd=build)
    (deb,) = build.glob("kestd_*.deb")
    return deb


@pytest.mark.skipif(SANITIZED, reason="the package builds its own tree; one run suffices")
def test_package_contents_and_control(package, tmp_path):
    listing = run(["dpkg-deb", "-c", package])
    paths = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
    for want in ["/usr/bin/kestd", "/usr/bin/kest-stat", "/usr/share/man/man8/kestd.8.gz",
                 "/usr/share/man/man5/kestd.conf.5.gz", "/usr/share/man/man1/kest-stat.1.gz",
                 "/usr/lib/systemd/system/kestd.service", "/usr/lib/sysusers.d/kestd.conf",
                 "/usr/lib/tmpfiles.d/kestd.conf", "/etc/logrotate.d/kestd",
                 "/etc/kestd/kestd.conf", "/usr/share/doc/kestd/copyright",
                 "/usr/share/doc/kestd/changelog.gz", "/usr/share/doc/kestd/inetd.conf"]:
        assert want in paths, (want, listing)
    assert not [p for p in paths if p.startswith("/usr/local")], listing

    control = tmp_path / "DEBIAN"
    run(["dpkg-deb", "-e", package, control])
    assert (control / "conffiles").read_text().split() == ["/etc/kestd/kestd.conf",
                                                           "/etc/logrotate.d/kestd"]
    fields = (control / "control").read_text()
    assert re.search(r"^Package: kestd$", fields, re.M)
    assert re.search(rf"^Version: {re.escape(VERSION)}$", fields, re.M), fields  # the program's own
    assert re.search(r"^Depends: .*libc6", fields, re.M), fields
    assert re.search(r"^Description: .*\n .*\n", fields, re.M), fields  # a long one
    for script in ("postinst", "prerm", "postrm"):
        assert os.access(control / script, os.X_OK), script


@pytest.mark.skipif(SANITIZED, reason="the package builds its own tree; one run suffices")
def test_lintian_finds_no_error(package):
    if not shutil.which("lintian"):
        pytest.skip("lintian is not installed")
    r = subprocess.run(["lintian", "--fail-on", "error", package], capture_output=True,
                       text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    assert not re.search(r"^E: ", r.stdout, re.M), r.stdout


def sh(script, *args, env=None):
    return subprocess.run(["sh", script, *args], capture_output=True, text=True, timeout=60,
                          env=env)


@pytest.mark.skipif(SANITIZED, reason="the package builds its own tree; one run suffices")
def test_purge_takes_configuration_logs_and_only_an_empty_spool(package, tmp_path):
    control = tmp_path / "DEBIAN"
    run(["dpkg-deb", "-e", package, control])
    prerm, postrm = (control / "prerm").read_text(), (control / "postrm").read_text()
    assert "deb-systemd-invoke stop kestd.service" in prerm
    # the purge run inside a scratch root: the paths of the script moved below it
    root = tmp_path / "root"
    for d in ("etc/kestd", "var/log/kestd", "var/lib/kestd", "var/spool/ftn/outbound",
              "var/spool/ftn/inbound", "var/spool/ftn/inbound-unsec",
              "var/spool/ftn/tmp-inbound"):
        (root / d).mkdir(parents=True)
    (root / "etc/kestd/kestd.conf").write_text("x")
    (root / "var/log/kestd/kestd.log").write_text("x")
    mail = root / "var/spool/ftn/inbound/0000beef.pkt"
    mail.write_text("mail")
    moved = tmp_path / "postrm"
    moved.write_text(postrm.replace(" /etc/", f" {root}/etc/").replace(" /var/", f" {root}/var/")
                     .replace("\t/var/", f"\t{root}/var/"))
    assert not re.search(r"\s/(var|etc)/", moved.read_text()), moved.read_text()
    assert sh(moved, "remove").returncode == 0
    assert (root / "etc/kestd/kestd.conf").exists()  # remove keeps everything
    assert sh(moved, "purge").returncode == 0
    left = sorted(str(p.relative_to(root)) for p in root.rglob("*"))
    assert left == ["etc", "var", "var/lib", "var/log", "var/spool", "var/spool/ftn",
                    "var/spool/ftn/inbound", "var/spool/ftn/inbound/0000beef.pkt"], left


@pytest.mark.skipif(SANITIZED, reason="the package builds its own tree; one run suffices")
def test_package_unpacked_into_a_scratch_root_works(package, tmp_path):
    root = tmp_path / "root"
    run(["dpkg", "-x", package, root])
    kestd = root / "usr/bin/kestd"
    assert run([kestd, "-v"]).startswith(f"Kestd {VERSION} (")
    if shutil.which("file"):
        assert "not stripped" not in run(["file", "-L", kestd])  # a Release build, stripped
    tmpfiles = (root / "usr/lib/tmpfiles.d/kestd.conf").read_text()
    made = re.findall(r"^d (\S+) 0750 ftn ftn", tmpfiles, re.M)
    # the shipped configuration: absolute paths only, each below what tmpfiles makes, and
    # sound where it is installed (checked with its directories moved to a scratch root)
    conf = (root / "etc/kestd/kestd.conf").read_text()
    for keyword in ("log", "inbound", "inbound-nonsecure", "temp-inbound", "tls-known-nodes"):
        (value,) = re.findall(rf"^{keyword} (\S+)", conf, re.M)
        assert value.startswith("/") and any(value.startswith(d) for d in made), (keyword, value)
    assert re.search(r"^domain fidonet /var/spool/ftn/outbound 2$", conf, re.M)
    assert re.search(r"^try 3$", conf, re.M) and re.search(r"^hold 3600$", conf, re.M)
    assert re.search(r"^check-pkt-origin$", conf, re.M)
    scratch = tmp_path / "scratch"
    for d in made:
        (scratch / d.lstrip("/")).mkdir(parents=True, exist_ok=True)
    moved = tmp_path / "kestd.conf"
    moved.write_text(re.sub(r" /var/", f" {scratch}/var/", conf))
    r = subprocess.run([kestd, "-t", "-D", moved], capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (0, "configuration OK\n", ""), r.stderr
    assert run([root / "usr/bin/kest-stat", "/dev/null"]).startswith("node ")
    # the unit starts what the package installs, checking the configuration first
    unit = (root / "usr/lib/systemd/system/kestd.service").read_text()
    assert "ExecStartPre=/usr/bin/kestd -t /etc/kestd/kestd.conf\n" in unit
    assert "ExecStart=/usr/bin/kestd /etc/kestd/kestd.conf\n" in unit
    assert "ExecReload=/usr/bin/kestd -t /etc/kestd/kestd.conf\n" in unit
    assert "nocreate" in (root / "etc/logrotate.d/kestd").read_text()
    assert re.search(r"^u ftn ", (root / "usr/lib/sysusers.d/kestd.conf").read_text(), re.M)
    for d in ("/var/spool/ftn", "/var/log/kestd", "/var/lib/kestd"):
        assert d in made, tmpfiles
    inetd = (root / "usr/share/doc/kestd/inetd.conf").read_text()
    assert re.search(r"^kestp .* /usr/bin/kestd +kestd -i /etc/kestd/kestd\.conf$", inetd, re.M)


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
                 "ReadWritePaths=/var/spool/ftn /var/log/kestd /var/lib/kestd", "PrivateTmp=yes",
                 "ProtectHome=yes", "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
                 "UMask=0027", "LogsDirectory=kestd", "RuntimeDirectory=kestd"]:
        assert want in lines, want
