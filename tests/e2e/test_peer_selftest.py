"""The test peer's own tests: its layers, and two peers holding whole sessions."""

import hashlib
import os
import zipfile

import pytest

from peer import (DATA, M_ADR, M_EOB, M_FILE, M_NUL, M_PWD, FrameDecoder, Keys, packets,
                  Peer, PeerConfig, RawConnection, SendFile, cram, encode_command,
                  encode_data, encode_header, partial_path, run_pair, session_keys,
                  split_frames, strdequote, strquote, wire)

CALLER = "2:5020/2@fidonet"
ANSWERER = "2:5020/1@fidonet"


# ---- frames ------------------------------------------------------------------------------

@pytest.mark.parametrize("frame, wire_bytes", [
    (encode_command(M_NUL, "SYS x"), b"\x80\x06\x00SYS x"),
    (encode_command(M_EOB), b"\x80\x01\x05"),
    (encode_command("M_SKIP", "a 1 2"), b"\x80\x06\x0aa 1 2"),
    (encode_data(b""), b"\x00\x00"),
    (encode_data(b"\xff" * 300), b"\x01\x2c" + b"\xff" * 300),
    (encode_header(0x7FFF, command=True), b"\xff\xff"),
])
def test_frame_encoding(frame, wire_bytes):
    assert frame == wire_bytes


def test_frame_limits():
    with pytest.raises(wire.WireError):
        encode_data(b"x" * 32768)
    with pytest.raises(wire.WireError):
        encode_command(M_NUL, "x" * 32767)      # code byte makes the body 32768
    assert len(encode_data(b"x" * 32767)) == 32769


def test_decoder_any_split_and_odd_frames():
    stream = (encode_command(M_ADR, " 2:5020/1@fidonet") + encode_data(b"")
              + encode_header(0, command=True) + encode_command(11, "odd")
              + encode_command(M_EOB) + encode_data(bytes(range(256)) * 10))
    whole = split_frames(stream)
    assert [f.name for f in whole] == ["ADR", DATA, "EMPTYCMD", "CODE11", "EOB", DATA]
    assert whole[0].text == " 2:5020/1@fidonet" and whole[0].code == M_ADR
    assert whole[3].code == 11 and whole[5].payload == bytes(range(256)) * 10
    for step in (1, 2, 3, 1000):
        dec = FrameDecoder()
        got = []
        for i in range(0, len(stream), step):
            got += dec.feed(stream[i:i + step])
        assert got == whole and dec.pending == 0
    assert b"".join(f.encode() for f in whole) == stream
    with pytest.raises(wire.WireError):
        split_frames(stream[:-1])


@pytest.mark.parametrize("raw, quoted, flags", [
    ("a b\\c", "a\\x20b\\x5cc", 3),
    ("a b\tc\\", "a b\\x09c\\x5c", 1),
    ("x\x7f\xe9.zip", "x\\x7f\xe9.zip", 3),
])
def test_quoting(raw, quoted, flags):
    assert strquote(raw, flags) == quoted
    assert strdequote(quoted) == raw.encode("latin-1")


def test_dequote_and_local_names():
    assert strdequote("a\\x2") == b"a\\x2"
    assert strdequote("A\\X41\\x4a") == b"A\\X41J"
    assert wire.local_name("a\\x2fb:c\\x5cd") == "a_b_c_d"
    assert wire.local_name("..") == "__"


@pytest.mark.parametrize("text, ok", [
    ("2:5020/100@fidonet", True), ("2:5020/100.7@fidonet", True),
    ("2:5020/100", False), ("5020/100@fidonet", False), ("2:5020/100@", False),
    ("2:5020/100.@fidonet", False), ("2:5020/100@" + "d" * 33, False),
])
def test_addresses(text, ok):
    assert (wire.parse_address(text) is not None) == ok
    if ok:
        assert wire.same_address(text, text.upper().replace("@FIDONET", "@FidoNet"))
    assert str(wire.parse_address("2:5020/100.0@fidonet")) == "2:5020/100@fidonet"


# ---- CRAM-MD5 ------------------------------------------------------------------------------

@pytest.mark.parametrize("key, data, digest", [
    (b"\x0b" * 16, b"Hi There", "9294727a3638bb1c13f48ef8158bfc9d"),
    (b"Jefe", b"what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"),
    (b"\xaa" * 16, b"\xdd" * 50, "56be34521d144c88dbb8c733f0e8b3f6"),
    (b"\xaa" * 80, b"Test Using Larger Than Block-Size Key - Hash Key First",
     "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"),
])
def test_hmac_md5_vectors(key, data, digest):
    assert cram.hmac_md5(key, data).hex() == digest


@pytest.mark.parametrize("word, challenge", [
    ("CRAM-MD5-000102030405060708090a0b0c0d0e0f", bytes(range(16))),
    ("CRAM-MD5-000102030405060708090A0B0C0D0E0F", bytes(range(16))),
    ("CRAM-MD5-" + "ab" * 16 + "c", b"\xab" * 16),
    ("CRAM-MD5-" + "1" * 200, b"\x11" * 64),
    ("CRAM-MD5-", None),
    ("CRAM-MD5-zz", b""),
    ("CRAM-SHA1-0011", None),
    ("CRAMMD5", None),
])
def test_challenge_parsing(word, challenge):
    assert cram.parse_challenge(word) == challenge


def test_challenge_text_and_digest():
    assert cram.to_text(bytes(range(16))) == "CRAM-MD5-000102030405060708090a0b0c0d0e0f"
    d = cram.digest_text("secret", b"")
    assert len(d) == 41 and d[9:] == d[9:].lower() and cram.is_digest(d.lower())
    assert cram.make_challenge() != cram.make_challenge()


# ---- cipher --------------------------------------------------------------------------------

def test_cipher_keys_and_independent_decrypter():
    assert Keys(b"").state() == (0x12345678, 0x23456789, 0x34567890)
    assert Keys(b"-").state() == Keys("-").state()
    plain = os.urandom(3000)
    enc = Keys(b"secret").encrypt(plain)
    assert enc != plain
    # the standard library's archive decrypter runs the same key stream
    assert zipfile._ZipDecrypter(b"secret")(enc) == plain
    assert Keys(b"secret").decrypt(enc) == plain


def test_cipher_directions_and_split_frames():
    c_tx, c_rx = session_keys("pw", calling=True)
    a_tx, a_rx = session_keys("pw", calling=False)
    assert c_tx.state() == a_rx.state() and c_rx.state() == a_tx.state()
    assert c_tx.state() != c_rx.state()
    assert session_keys("", True)[0].state() == Keys(b"").state()
    assert session_keys("", True)[1].state() == Keys(b"-").state()
    frames = []
    for i in range(10):
        frames.append(encode_command(M_NUL, f"line {i}") if i % 2
                      else encode_data(os.urandom(100 * i)))
    stream = c_tx.encrypt(b"".join(frames))
    dec = FrameDecoder(a_rx.decrypt)
    got = []
    for i in range(0, len(stream), 7):
        got += dec.feed(stream[i:i + 7])
    assert [f.encode() for f in got] == frames
    assert c_tx.state() == a_rx.state()


# ---- whole sessions between two peers ------------------------------------------------------

def pair_configs(tmp_path, call=None, answer=None):
    call_cfg = PeerConfig(addresses=[CALLER], called_address=ANSWERER,
                          inbound=str(tmp_path / "call-in"), timeout=10)
    answer_cfg = PeerConfig(addresses=[ANSWERER], inbound=str(tmp_path / "answer-in"),
                            timeout=10)
    for cfg, extra in ((call_cfg, call or {}), (answer_cfg, answer or {})):
        for k, v in extra.items():
            setattr(cfg, k, v)
    return call_cfg, answer_cfg


def sha(data):
    return hashlib.sha256(data).hexdigest()


def data_after_get(res):
    """Data bytes the sender queued after the (first) M_GET reached it."""
    i = next(i for i, (d, f) in enumerate(res.trace) if d == "<" and f.name == "GET")
    return sum(len(f.payload) for d, f in res.trace[i:] if d == ">" and f.is_data)


def assert_clean(*results):
    for r in results:
        assert r.ok, r
        assert r.violations == [], r.violations


@pytest.mark.parametrize("name, call, answer, login, md5, pwd_is_digest", [
    ("none", {}, {}, "non-secure", False, True),
    ("none, plain", {"cram": False}, {}, "non-secure", False, False),
    ("plain", {"password": "Secret", "trf": (10, 20)},
     {"passwords": {CALLER: "Secret"}, "cram": False},
     "secure", False, False),
    ("cram", {"password": "Secret"}, {"passwords": {CALLER: "Secret"}}, "secure", True, True),
    ("unlisted caller with a password", {"password": "Secret"}, {"cram": False},
     "non-secure", False, False),
    ("digest to a node without password", {"password": "Secret"}, {}, "non-secure", False,
     True),
])
def test_logins(tmp_path, name, call, answer, login, md5, pwd_is_digest):
    rc, ra = run_pair(*pair_configs(tmp_path, call, answer))
    assert_clean(rc, ra)
    assert rc.login == ra.login == login
    assert ra.md5_used == md5
    assert cram.is_digest(ra.remote.pwd) == pwd_is_digest
    assert rc.batches == ra.batches == [2]
    # the answering side's banner opens with the challenge unless it is switched off
    first = rc.frames_in[0].text
    assert first.startswith("OPT CRAM-MD5-") == answer.get("cram", True)
    assert rc.remote.addresses == [ANSWERER] and ra.remote.addresses == [CALLER]
    assert ra.remote.sysname == "Peer System" and rc.remote.version == (1, 1)
    assert ra.remote.trf == ("10 20" if "trf" in call else None)


@pytest.mark.parametrize("call, answer, error", [
    ({"password": "wrong"}, {"passwords": {CALLER: "Secret"}}, "Bad password"),
    ({"password": "wrong"}, {"passwords": {CALLER: "Secret"}, "cram": False},
     "Bad password"),
    ({"password": "Secret", "cram": False},
     {"passwords": {CALLER: "Secret"}, "require_cram": True}, "You must support MD5"),
    ({"adr_text": " 2:5020/2"}, {}, "Bad address"),
])
def test_login_refused(tmp_path, call, answer, error):
    rc, ra = run_pair(*pair_configs(tmp_path, call, answer))
    assert not rc.ok and not ra.ok
    assert rc.remote_error == error
    assert rc.login is None and ra.login is None


def test_called_address_missing_and_busy(tmp_path):
    rc, ra = run_pair(*pair_configs(tmp_path, {"called_address": "2:5020/9@fidonet"}))
    assert not rc.ok and "no such AKA" in rc.reason and not rc.sent_commands("PWD")
    rc, ra = run_pair(*pair_configs(tmp_path, {}, {"busy": "Too many servers"}))
    assert not rc.ok and rc.remote_busy == "Too many servers"


def files_set(seed):
    rnd = hashlib.sha256(seed.encode()).digest()
    big = (rnd * 2000)[:65536]          # exact multiple of the block size
    return [SendFile("mail pkt.pkt", data=os.urandom(12345), mtime=1700000001),
            SendFile("big.bin", data=big, mtime=1700000002),
            SendFile("empty.txt", data=b"", mtime=1700000003)]


@pytest.mark.parametrize("mode", ["plain", "nr", "nd", "crypt", "nd+nr+crypt"])
def test_files_both_ways(tmp_path, mode):
    opts = {"nr": "nr" in mode, "nd": "nd" in mode, "crypt": "crypt" in mode}
    up, down = files_set("up"), files_set("down")
    rc, ra = run_pair(*pair_configs(
        tmp_path, dict(password="pw", files=up, **opts),
        dict(passwords={CALLER: "pw"}, files=down, **opts)))
    assert_clean(rc, ra)
    for res, sent in ((ra, up), (rc, down)):
        assert sorted(r.name for r in res.received) == sorted(f.netname for f in sent)
        for f in sent:
            got = res.file(f.netname)
            assert got.sha256 == f.sha256() and got.size == f.real_size
            assert os.stat(got.path).st_mtime == f.mtime
    assert sorted(rc.sent) == sorted(f.netname for f in up)
    assert rc.crypt == ra.crypt == ("crypt" in mode)
    assert rc.nd == ra.nd == ("nd" in mode)
    offers = ra.commands("FILE")
    if "nr" in mode:
        # every first offer asks for the offset; the answer to M_GET follows at 0
        assert [o for o in offers if o.endswith(" -1")] and len(offers) == 2 * len(up)
        assert all(off == 0 for _, off in rc.gets)
    else:
        assert all(o.endswith(" 0") for o in offers) and rc.gets == []
    if "nd" in mode:
        # nothing new is offered before the previous file is confirmed
        trace = [(d, f.name) for d, f in rc.trace if f.name in ("FILE", "GOT")]
        outstanding = 0
        for d, name in trace:
            if d == ">" and name == "FILE" and outstanding and "nr" not in mode:
                pytest.fail(f"offer while a file waits for M_GOT: {trace}")
            if d == ">" and name == "FILE":
                outstanding = 1
            if d == "<" and name == "GOT":
                outstanding = 0
    assert b"\x00" not in b"".join(f.payload for f in rc.frames_out if f.name == "RAW")


def test_cipher_really_scrambles_the_stream(tmp_path):
    """A third party without the password sees neither the names nor the bytes."""
    secret = b"TOP-SECRET-CONTENT" * 100
    seen = []

    def spy(session, event, info):
        if event == "login":
            orig = session._queue

            def queue(data, encipher):
                before = len(session.out)
                orig(data, encipher)
                seen.append(bytes(session.out[before:]))
            session._queue = queue

    rc, ra = run_pair(*pair_configs(
        tmp_path, {"password": "pw", "crypt": True, "hook": spy,
                   "files": [SendFile("secret.txt", data=secret)]},
        {"passwords": {CALLER: "pw"}, "crypt": True}))
    assert_clean(rc, ra)
    assert rc.crypt and ra.file("secret.txt").sha256 == sha(secret)
    on_wire = b"".join(seen)
    assert b"secret.txt" not in on_wire and b"TOP-SECRET" not in on_wire


def test_plain_password_never_ciphers(tmp_path):
    rc, ra = run_pair(*pair_configs(
        tmp_path, {"password": "pw", "crypt": True, "cram": False},
        {"passwords": {CALLER: "pw"}, "crypt": True}))
    assert_clean(rc, ra)
    assert rc.login == "secure" and not rc.crypt and not ra.crypt


def test_one_byte_at_a_time_with_cipher(tmp_path):
    data = os.urandom(700)
    rc, ra = run_pair(*pair_configs(
        tmp_path, {"password": "pw", "crypt": True, "send_chunk": 1, "block_size": 128,
                   "files": [SendFile("f.bin", data=data)]},
        {"passwords": {CALLER: "pw"}, "crypt": True, "send_chunk": 1}))
    assert_clean(rc, ra)
    assert ra.crypt and ra.file("f.bin").sha256 == sha(data)


def test_resume_after_cut(tmp_path):
    data = os.urandom(50000)
    f = SendFile("resume.zip", data=data, mtime=1700000100)
    call, answer = pair_configs(tmp_path, {"files": [f], "cut_after_sent": 20000})
    rc, ra = run_pair(call, answer)
    assert rc.outcome == "cut" and not ra.ok and ra.remote_closed
    assert ra.received == [] and ra.interrupted == ["resume.zip"]
    part = partial_path(tmp_path / "answer-in" / ".peer-partial", "resume.zip", 50000,
                        1700000100)
    assert part.read_bytes() == data[:20000]

    call.cut_after_sent = None
    rc, ra = run_pair(call, answer)
    assert_clean(rc, ra)
    assert rc.gets == [("resume.zip", 20000)]
    assert data_after_get(rc) == 30000
    assert ra.file("resume.zip").sha256 == sha(data) and not part.exists()


def test_receiver_cut_keeps_partial_and_nr_resume(tmp_path):
    data = os.urandom(10000)
    f = SendFile("r.bin", data=data)
    call, answer = pair_configs(tmp_path, {"files": [f], "nr": True},
                                {"cut_after_received": 4321})
    rc, ra = run_pair(call, answer)
    assert ra.outcome == "cut" and not rc.ok
    answer.cut_after_received = None
    rc, ra = run_pair(call, answer)
    assert_clean(rc, ra)
    # NR: offered at -1, asked at what is there, sent from there
    assert ra.commands("FILE") == [f"r.bin 10000 {f.mtime} -1", f"r.bin 10000 {f.mtime} 4321"]
    assert ra.file("r.bin").sha256 == sha(data)


def test_complete_partial_is_finished_by_empty_frame(tmp_path):
    """The whole file is already held: M_GET at its length, then an empty data frame."""
    data = b"z" * 3000
    f = SendFile("whole.bin", data=data)
    call, answer = pair_configs(tmp_path, {"files": [f]})
    part = partial_path(tmp_path / "answer-in" / ".peer-partial", "whole.bin", 3000, f.mtime)
    part.parent.mkdir(parents=True)
    part.write_bytes(data)
    rc, ra = run_pair(call, answer)
    assert_clean(rc, ra)
    assert rc.gets == [("whole.bin", 3000)] and data_after_get(rc) == 0
    assert ra.file("whole.bin").sha256 == sha(data)


def test_skip_refuse_and_already_here(tmp_path):
    files = [SendFile(n, data=n.encode() * 100) for n in ("skip.me", "refuse.me", "have.me",
                                                           "take.me")]
    call, answer = pair_configs(tmp_path, {"files": files},
                                {"skip": {"skip.me"}, "refuse": {"refuse.me"}})
    have = tmp_path / "answer-in" / "have.me"
    have.parent.mkdir(parents=True)
    have.write_bytes(b"have.me" * 100)
    os.utime(have, (files[2].mtime, files[2].mtime))
    rc, ra = run_pair(call, answer)
    assert_clean(rc, ra)
    assert rc.skipped_by_remote == ["skip.me"]
    # a refusal may reach the sender before or after the data went out
    assert sorted(rc.sent + rc.remote_had) == ["have.me", "refuse.me", "take.me"]
    assert [r.name for r in ra.received] == ["take.me"]
    assert (tmp_path / "answer-in" / "have.me").read_bytes() == b"have.me" * 100


def test_forced_get_offset(tmp_path):
    data = bytes(range(256)) * 40
    call, answer = pair_configs(tmp_path, {"files": [SendFile("g.bin", data=data)]},
                                {"get_offsets": {"g.bin": 0}})
    rc, ra = run_pair(call, answer)
    assert_clean(rc, ra)
    assert rc.gets == [("g.bin", 0)] and ra.file("g.bin").sha256 == sha(data)


@pytest.mark.parametrize("version, batches, second_sent", [
    ((1, 1), [4, 4, 2], True),
    ((1, 0), [4], False),
])
def test_batches(tmp_path, version, batches, second_sent):
    later = SendFile("later.txt", data=b"second batch")
    rc, ra = run_pair(*pair_configs(
        tmp_path, {"files": [SendFile("first.txt", data=b"1")], "batches": [[later]],
                   "version": version}, {"version": version}))
    assert_clean(rc, ra)
    assert rc.batches == batches
    assert ("later.txt" in rc.sent) == second_sent


def test_hostile_frames_are_reported_not_fatal(tmp_path):
    junk = [encode_header(0, command=True), encode_command(11, "x"), encode_data(b"stray")]
    rc, ra = run_pair(*pair_configs(tmp_path, {"inject": {"login": junk}}))
    assert rc.ok and ra.ok
    assert ra.violations == ["zero length command frame", "unknown command code 11",
                             "data frame of 5 byte(s) with no file offered"]


def test_oversized_file_data_is_a_violation(tmp_path):
    f = SendFile("liar.bin", data=b"x" * 100, size=60)
    rc, ra = run_pair(*pair_configs(tmp_path, {"files": [f], "timeout": 2},
                                    {"timeout": 2}))
    assert "liar.bin: 40 byte(s) beyond its size" in ra.violations
    assert not ra.ok and ra.received == []


def test_raw_connection_against_listener(tmp_path):
    cfg = PeerConfig(addresses=[ANSWERER], passwords={CALLER: "pw"},
                     inbound=str(tmp_path / "in"), nd=True, crypt=True, timeout=5)
    with Peer(cfg).listen() as lst, RawConnection.connect(lst.port, timeout=5) as raw:
        banner = raw.read_until(lambda f: f.name == "NUL" and f.text.startswith("OPT N"))
        assert banner[0].text.startswith("OPT CRAM-MD5-")
        assert [f.name for f in banner].count("ADR") == 1 and banner[-1].text == "OPT ND CRYPT"
        challenge = cram.parse_challenge(banner[0].text.split()[1])
        raw.send_command(M_ADR, " " + CALLER)
        raw.send_command(M_NUL, "OPT CRYPT")
        raw.send_dribble(encode_command(M_PWD, cram.digest_text("pw", challenge)), 0.001)
        assert raw.read_command("OK").text == "secure"
        raw.start_cipher("pw", calling=True)
        data = b"payload" * 50
        raw.send_command(M_FILE, f"raw.bin {len(data)} 1700000000 0")
        raw.send_data(data)
        raw.send_data(b"")
        got = raw.read_until(lambda f: f.name == "GOT")
        assert got[-1].text == f"raw.bin {len(data)} 1700000000"
        raw.send_command(M_EOB)
        # nothing to send: its M_EOB came right after the login
        assert [f.name for f in got] == ["EOB", "GOT"]
        assert raw.read_to_end() == []
        res = lst.result(timeout=10)
    assert res.ok and res.crypt and res.violations == []
    assert res.file("raw.bin").sha256 == sha(data)


def test_loopback_only():
    with pytest.raises(ValueError):
        Peer().call(9, host="10.0.0.1")
    with pytest.raises(ValueError):
        RawConnection.connect(9, host="localhost")


# ---- compressed data frames -----------------------------------------------------------

def test_compressed_frame_encoding_and_inflate_bound():
    z = __import__("zlib").compress(b"a" * 1000)
    frame = encode_data(z, compressed=True)
    assert frame[0] & 0xC0 == 0x40 and ((frame[0] & 0x3F) << 8 | frame[1]) == len(z)
    with pytest.raises(wire.WireError):
        encode_data(b"x" * 0x4000, compressed=True)
    dec = FrameDecoder()
    dec.compression = True
    got = dec.feed(frame + encode_data(b"plain") + encode_command(M_NUL, "x" * 20000))
    assert [(f.name, len(f.payload)) for f in got] == [(DATA, 1000), (DATA, 5), ("NUL", 20000)]
    full = __import__("zlib").compress(bytes(wire.INFLATED_MAX))
    assert wire.inflate_body(full) == bytes(wire.INFLATED_MAX)
    for bad in (__import__("zlib").compress(bytes(wire.INFLATED_MAX + 1)), z[:-1], z + b"x",
                b"", z[:10] + bytes([z[10] ^ 0xFF]) + z[11:]):
        with pytest.raises(wire.InflateError):
            wire.inflate_body(bad)


def text_files(seed):
    return [SendFile("mail.pkt", data=packets.message_packet(300000, seed), mtime=1700000001),
            SendFile("noise.bin", data=os.urandom(100000), mtime=1700000002),
            SendFile("empty.txt", data=b"", mtime=1700000003)]


@pytest.mark.parametrize("call_plz, answer_plz, crypt", [
    (True, True, False), (True, True, True), (True, False, False), (False, True, False)])
def test_compression_both_ways(tmp_path, call_plz, answer_plz, crypt):
    up, down = text_files(1), text_files(2)
    rc, ra = run_pair(*pair_configs(
        tmp_path, dict(password="pw", files=up, plz=call_plz, crypt=crypt),
        dict(passwords={CALLER: "pw"}, files=down, plz=answer_plz, crypt=crypt)))
    assert_clean(rc, ra)
    on = call_plz and answer_plz
    assert rc.compression == ra.compression == on and rc.crypt == ra.crypt == crypt
    for res, sent, sender in ((ra, up, rc), (rc, down, ra)):
        for f in sent:
            assert res.file(f.netname).sha256 == f.sha256()
        assert res.data_bytes_received == sum(f.real_size for f in sent)
        assert res.compressed_in == sender.compressed_out
        if on:
            assert 0 < res.compressed_in and res.wire_data_in < 0.5 * res.data_bytes_received
        else:
            assert res.compressed_in == 0 and res.wire_data_in == res.data_bytes_received


def test_nz_and_bad_compressed_frames(tmp_path):
    up = text_files(3)[:1]
    rc, ra = run_pair(*pair_configs(tmp_path, dict(files=up, plz=True),
                                    dict(plz=True, nz_at=100000)))
    assert_clean(rc, ra)
    assert ra.nz_sent >= 100000 and rc.nz_received
    assert ra.compressed_after_nz == 0 and ra.compressed_in > 0
    assert ra.file("mail.pkt").sha256 == up[0].sha256()
    assert ("mail.pkt", ra.nz_sent) in rc.gets
    for kind in ("corrupt", "too_big"):
        rc, ra = run_pair(*pair_configs(tmp_path / kind,
                                        dict(files=up, plz=True, compress_fault=(kind, 2)),
                                        dict(plz=True)))
        assert not ra.ok and ra.violations and ra.reason == "bad compressed data frame"
        assert rc.remote_error.startswith("bad compressed data frame")
