"""Sessions inside TLS: kestd with kestd, with the Python peer (Python's ssl), behind and
in front of other TLS programs (socat, openssl s_server), and what a wrong or silent
peer gets. Certificates are made per test with `openssl req`."""

import hashlib
import os
import re
import socket
import ssl
import subprocess
import time
from pathlib import Path

import pytest

from harness import KESTD_BIN, SLOW, Kestd, System, free_port, run_kestd, wait_for, wait_port
from kestp_fixtures import (LOCAL, REMOTE, Server, calling_system, make_system, node_line,
                            poll_peer)
from peer import Peer, PeerConfig, RawConnection, SendFile
from proxies import (A_ADDR, B_ADDR, B_BASE, PAIR_PASSWORD, Pair, _Server, log_lines,
                     process_title, read_try, sha256, start_server)

PASSWORD = "tls-Secret"


def make_cert(directory, name="kestd.example"):
    """A self-signed certificate and its key, PEM; returns (cert, key)."""
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    cert, key = d / "cert.pem", d / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2",
         "-subj", f"/CN={name}", "-addext", f"subjectAltName=DNS:{name},IP:127.0.0.1"],
        check=True, capture_output=True, timeout=60)
    return cert, key


def spki_pin(cert):
    """SHA-256 of the certificate's public key (DER), as a sysop gets it."""
    pub = subprocess.run(["openssl", "x509", "-in", str(cert), "-noout", "-pubkey"],
                         check=True, capture_output=True, timeout=30).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=pub,
                         check=True, capture_output=True, timeout=30).stdout
    return hashlib.sha256(der).hexdigest()


def cert_fingerprint(cert):
    """The certificate's SHA-256 fingerprint as `openssl x509 -fingerprint' prints it."""
    out = subprocess.run(["openssl", "x509", "-in", str(cert), "-noout", "-fingerprint",
                          "-sha256"], check=True, capture_output=True, text=True,
                         timeout=30).stdout
    return out.strip().split("=", 1)[1]


def listener_lines(port, cert, key):
    return f"tls-port {port}\ntls-cert {cert}\ntls-key {key}\n"


def server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert), str(key))
    return ctx


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


TLS_LINE = r"TLS 1\.3, TLS_\w+"


class TlsPair(Pair):
    """A calls B's TLS port (B listens on its plain port as well)."""

    def __init__(self, root, a_extra="", b_extra="", hosts=None):
        self.tls_port = free_port()
        cert, key = make_cert(Path(root) / "b-cert")
        hosts = (hosts or "127.0.0.1:{tls_port}").format(tls_port=self.tls_port)
        super().__init__(root, a_extra=f"node {B_ADDR} - - - - - -tls\n" + a_extra,
                         b_extra=listener_lines(self.tls_port, cert, key) + b_extra,
                         b_hosts=hosts)
        self.cert, self.key = cert, key

    def start_b(self, args=("-s",)):
        return start_tls_server(self.b, self.tls_port)


def start_tls_server(system, tls_port):
    """kestd -s with a TLS port; returns once its manager listens on both."""
    k = Kestd(["-s", system.config], cwd=system.root)
    want = f"kestd: server manager (listen {system.port}, tls {tls_port})"
    try:
        wait_for(lambda: k.running() and process_title(k.pid) == want, what=want)
        wait_port(system.port)
        wait_port(tls_port)
    except AssertionError:
        k.stop()
        raise
    return k


@pytest.mark.parametrize("host", ["127.0.0.1", "[::1]"])
def test_kestd_calls_kestd_inside_tls_files_both_ways(tmp_path, host):
    pair = TlsPair(tmp_path, hosts=None if host == "127.0.0.1" else f"{host}:{{tls_port}}")
    pair.fill(sizes=(4000, 2500, 3 << 20))
    with pair.start_b() as kb:
        r = pair.call()
        pair.check_exchange(r)
        assert kb.running()
    for system in (pair.a, pair.b):
        lines = log_lines(system.log_text())
        assert [m for m in lines if re.fullmatch(TLS_LINE, m)], lines
        assert "session in CRYPT mode" not in lines
    # the TLS line is written at level 3
    assert re.search(r"^- .*\] " + TLS_LINE + "$", pair.b.log_text(), re.M)


# --- the Python peer (Python's ssl) as the other side ---

@pytest.fixture
def certs(tmp_path):
    return make_cert(tmp_path / "certs")


def tls_server(tmp_path, certs, extra=""):
    """kestd -s answering on its plain port and on a TLS port; returns (system, tls port)."""
    port = free_port()
    system = make_system(tmp_path, listener_lines(port, *certs) + node_line(
        password=PASSWORD) + extra)
    return system, port


def peer_files(n=3):
    return [SendFile(f"peer-{i}.bin", data=os.urandom(50000 * i + 17)) for i in range(n)]


def test_peer_calls_the_tls_port_files_both_ways_and_no_session_cipher(tmp_path, certs):
    system, port = tls_server(tmp_path, certs)
    out = system.outbound / "139c0002.flo"
    mine = system.root / "for-peer.bin"
    mine.write_bytes(os.urandom(300000))
    out.write_text(f"{mine}\n")
    sent = peer_files()
    with start_tls_server(system, port) as srv:
        # a secure session whose remote asks for the session cipher
        r = Peer(PeerConfig(tls=client_context(), password=PASSWORD, crypt=True,
                            files=sent)).call(port)
        assert srv.running()
    assert r.ok, r
    assert r.tls[0] == "TLSv1.3"
    assert r.login == "secure" and r.md5_used and not r.crypt
    assert "CRYPT" not in r.remote.opts
    assert r.file("for-peer.bin").sha256 == sha256(mine)
    got = {p.name: sha256(p) for p in system.inbound.iterdir()}
    assert got == {f.name: f.sha256() for f in sent}
    lines = log_lines(system.log_text())
    assert lines.count("no session cipher inside TLS: CRYPT is not offered") == 1
    assert "session in CRYPT mode" not in lines
    tls = [m for m in lines if re.fullmatch(TLS_LINE, m)]
    assert tls == [f"TLS 1.3, {r.tls[1]}"], lines


def test_kestd_calls_a_tls_peer(tmp_path, certs):
    system = calling_system(tmp_path, extra="try 3\n", password=PASSWORD,
                            options="-tls -crypt")
    packet = system.outbound / "139c0002.out"
    packet.write_bytes(os.urandom(123457))
    want = sha256(packet)
    sent = peer_files(2)
    peer = PeerConfig(tls=server_context(*certs), passwords={LOCAL: PASSWORD}, crypt=True,
                      files=sent)
    result, status = poll_peer(system, peer)
    assert status == 0
    assert result.ok, result
    assert result.tls[0] == "TLSv1.3"
    assert result.login == "secure" and not result.crypt
    assert "CRYPT" not in result.remote.opts
    [pkt] = result.received
    assert pkt.sha256 == want and not packet.exists()
    got = {p.name: sha256(p) for p in system.inbound.iterdir()}
    assert got == {f.name: f.sha256() for f in sent}
    lines = log_lines(system.log_text())
    assert lines.count("no session cipher inside TLS: CRYPT is not offered") == 1
    assert [m for m in lines if re.fullmatch(TLS_LINE, m)] == [f"TLS 1.3, {result.tls[1]}"]
    assert read_try(system.outbound / "139c0002.try")[2] == "CONNECT/BND"


# --- pins, and calls that fail ---

def pin_cases(certs, other):
    return {
        "public key": (spki_pin(certs[0]), True),
        "certificate as printed": (cert_fingerprint(certs[0]), True),
        "another certificate's key": (spki_pin(other[0]), False),
    }


@pytest.mark.parametrize("case", ["public key", "certificate as printed",
                                  "another certificate's key"])
def test_pinned_calls(tmp_path, certs, case):
    other = make_cert(tmp_path / "other")
    pin, accepted = pin_cases(certs, other)[case]
    # one failed call holds the node, so the poll run ends after it
    system = calling_system(tmp_path, extra="try 1\nhold 600\n", password=PASSWORD,
                            options=f"-tls-pin {pin}")
    (system.outbound / "139c0002.out").write_bytes(os.urandom(999))
    peer = PeerConfig(tls=server_context(*certs), passwords={LOCAL: PASSWORD})
    if accepted:
        result, status = poll_peer(system, peer)
        assert result.ok, result
        return
    with Peer(peer).listen() as listener:
        system.write_config(system.extra_text + node_line(
            hosts=f"127.0.0.1:{listener.port}", password=PASSWORD, options=f"-tls-pin {pin}"))
        r = run_kestd(["-p", "-P", REMOTE, system.config], cwd=system.root, timeout=60)
    lines = log_lines(system.log_text())
    failed = [m for m in lines if m.startswith("TLS handshake with 127.0.0.1 failed: ")]
    assert failed and "does not match the pin" in failed[0], lines
    # a failed attempt: counted (here it holds the node at once), the reason kept
    assert read_try(system.outbound / "139c0002.try")[2].startswith(
        "TLS: the peer's certificate does not match the pin")
    assert any(m.startswith(f"holding {REMOTE}") for m in lines)
    assert not any(m.startswith("done (") for m in lines)  # no session ran
    assert (system.outbound / "139c0002.out").exists()
    assert r.returncode == 2, r.stderr  # a poll run whose call failed


def test_a_tls_node_without_a_port_is_called_on_24553(tmp_path):
    system = make_system(tmp_path, node_line(hosts="127.0.0.1", options="-tls") +
                         "try 1\nhold 600\n")
    (system.outbound / "139c0002.out").write_bytes(b"x" * 100)
    r = run_kestd(["-p", system.config], cwd=system.root, timeout=60)
    assert r.returncode == 2, r.stderr
    assert "trying 127.0.0.1, port 24553..." in log_lines(system.log_text())


def test_a_tls_call_to_a_plain_port_says_which_port_it_tried(tmp_path):
    plain = make_system(tmp_path / "plain", "")
    with Kestd(["-s", plain.config], cwd=plain.root):
        wait_port(plain.port)
        system = make_system(tmp_path / "a", node_line(hosts=f"127.0.0.1:{plain.port}",
                                                       options="-tls") + "try 1\nhold 600\n")
        (system.outbound / "139c0002.out").write_bytes(b"x" * 100)
        r = run_kestd(["-p", system.config], cwd=system.root, timeout=60)
    assert r.returncode == 2, r.stderr
    lines = log_lines(system.log_text())
    assert f"the remote did not answer TLS: is {plain.port} its TLS port?" in lines, lines
    assert (system.outbound / "139c0002.out").exists()


# --- what a listener does with the wrong kind of peer ---

def test_wrong_kinds_of_peers_are_dropped_and_the_server_goes_on(tmp_path, certs):
    system, port = tls_server(tmp_path, certs, extra="timeout 3\n")
    with start_tls_server(system, port) as srv:
        # plain kestp on the TLS port: the handshake fails at the first bytes
        raw = RawConnection.connect(port, timeout=10 * SLOW)
        raw.send_command(0, b"SYS plain caller")
        assert raw.sock.recv(100) == b""
        raw.sock.close()
        system.wait_log(r"TLS handshake with 127\.0\.0\.1 failed: \w")
        # TLS on the plain port: refused at its hello
        with pytest.raises((ssl.SSLError, OSError)):
            with socket.create_connection(("127.0.0.1", system.port), timeout=10 * SLOW) as s:
                client_context().wrap_socket(s).do_handshake()
        system.wait_log(r"the remote speaks TLS on a port of plain sessions")
        # a peer that says nothing is dropped after `timeout'
        t0 = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=20 * SLOW) as s:
            assert s.recv(100) == b""
        assert 2.5 <= time.monotonic() - t0 < 3 * SLOW + 5
        system.wait_log(r"TLS handshake with 127\.0\.0\.1 failed: timeout")
        # and a proper session still works, both kinds
        for p, host in ((port, "127.0.0.1"), (port, "::1"), (system.port, "127.0.0.1")):
            tls = client_context() if p == port else None
            r = Peer(PeerConfig(tls=tls, password=PASSWORD)).call(p, host=host)
            assert r.ok, (host, r)
        assert srv.running()


# --- other TLS programs on the other end of kestd's TLS ---

def exchange_through(pair, socat_addresses, port):
    """A's poll run to B through a socat relay listening on port; the exchange checked."""
    pair.fill()
    with pair.start_b(), _Server(["socat"] + socat_addresses, pair.a.root / "socat.out", port):
        r = pair.call()
    pair.check_exchange(r)


def test_socat_tls_terminator_in_front_of_a_plain_answering_kestd(tmp_path):
    """The inetd-style set-up of the manual: socat takes TLS and hands on plain kestp."""
    port = free_port()
    pair = Pair(tmp_path, a_extra=f"node {B_ADDR} - - - - - -tls\n",
                b_hosts=f"127.0.0.1:{port}")
    cert, key = make_cert(tmp_path / "socat")
    exchange_through(pair, [f"OPENSSL-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork,cert={cert},"
                            f"key={key},verify=0", f"TCP:127.0.0.1:{pair.b.port}"], port)
    assert [m for m in log_lines(pair.a.log_text()) if re.fullmatch(r"TLS 1\.[23], \S+", m)]


def test_socat_tls_client_in_front_of_a_plain_calling_kestd(tmp_path):
    """A plain caller reaches kestd's TLS port through socat's TLS client."""
    port = free_port()
    pair = TlsPair(tmp_path, hosts=f"127.0.0.1:{port}")
    # A calls plain: its -tls line goes again
    pair.a.write_config(f"node {B_ADDR} 127.0.0.1:{port} {PAIR_PASSWORD}\ntry 3\n")
    exchange_through(pair, [f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork",
                            f"OPENSSL:127.0.0.1:{pair.tls_port},verify=0"], port)
    assert [m for m in log_lines(pair.b.log_text()) if re.fullmatch(TLS_LINE, m)]


def test_openssl_s_server_in_front_of_a_plain_kestd(tmp_path):
    """kestd's TLS client against openssl s_server, which runs B's `kestd -i'."""
    port = free_port()
    pair = Pair(tmp_path, a_extra=f"node {B_ADDR} - - - - - -tls\n",
                b_hosts=f"127.0.0.1:{port}")
    cert, key = make_cert(tmp_path / "s_server")
    pair.fill()
    # (socat would take the colon of host:port for one of its own separators)
    script = tmp_path / "s_server.sh"
    script.write_text(f"#!/bin/sh\nexec openssl s_server -quiet -naccept 1 "
                      f"-accept 127.0.0.1:{port} -cert {cert} -key {key}\n")
    script.chmod(0o755)
    out = open(tmp_path / "s_server.out", "wb")
    relay = subprocess.Popen(["socat", f"EXEC:{script}", f"EXEC:{KESTD_BIN} -i {pair.b.config}"],
                             stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                             start_new_session=True)
    try:
        # s_server takes one connection: wait for its socket without connecting to it
        wait_for(lambda: listening(port), what=f"openssl s_server on {port}")
        r = pair.call()
        relay.wait(timeout=30 * SLOW)
    finally:
        try:
            os.killpg(relay.pid, 9)
        except ProcessLookupError:
            pass
        relay.wait()
        out.close()
    pair.check_exchange(r)


def listening(port):
    """Something listens on 127.0.0.1:port (read from /proc, no connection made)."""
    want = f"0100007F:{port:04X}"
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        f = line.split()
        if f[1] == want and f[3] == "0A":
            return True
    return False
