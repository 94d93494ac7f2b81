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

from harness import KESTD_BIN, SLOW, System, free_port, run_kestd, wait_for, wait_port
from kestp_fixtures import (LOCAL, REMOTE, Server, calling_system, make_system, node_line,
                            poll_peer)
from peer import Peer, PeerConfig, RawConnection, SendFile
from proxies import (A_ADDR, B_ADDR, B_BASE, PAIR_PASSWORD, Pair, _Server, log_lines,
                     read_try, sha256, start_server)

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
        super().__init__(root, a_extra=f"node {B_ADDR} - - - - - -tls\n" + a_extra,
                         b_extra=listener_lines(self.tls_port, cert, key) + b_extra,
                         b_hosts=hosts or f"127.0.0.1:{self.tls_port}")
        self.cert, self.key = cert, key

    def start_b(self, args=("-s",)):
        k = start_server(self.b, args)
        wait_port(self.tls_port)
        return k


def test_kestd_calls_kestd_inside_tls_files_both_ways(tmp_path):
    pair = TlsPair(tmp_path)
    pair.fill(sizes=(4000, 2500, 3 << 20))
    with pair.start_b() as kb:
        r = pair.call()
        pair.check_exchange(r)
        assert kb.running()
    for system in (pair.a, pair.b):
        lines = log_lines(system.log_text())
        assert [m for m in lines if re.fullmatch(TLS_LINE, m)], lines
        assert not any("CRYPT mode" in m for m in lines)
    # the TLS line is written at level 3
    assert re.search(r"^- .*\] " + TLS_LINE + "$", pair.b.log_text(), re.M)
