#!/usr/bin/env python3
"""seeds.py - writes the hand-made seed inputs of the fuzz targets whose inputs are binary
(frames and filecmds) into fuzz/corpus/. Run it again after changing a seed here; the
files it writes are committed, so running it is never needed for a build."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

M_NUL, M_ADR, M_PWD, M_FILE, M_OK, M_EOB, M_GOT, M_ERR, M_BSY, M_GET, M_SKIP = range(11)


def cmd(code, text=""):
    body = bytes([code]) + text.encode()
    return struct.pack(">H", 0x8000 | len(body)) + body


def data(payload):
    return struct.pack(">H", len(payload)) + payload


def banner(opts="OPT NR ND"):
    return (cmd(M_NUL, "SYS remote") + cmd(M_NUL, "ZYZ op") + cmd(M_NUL, "LOC here") +
            cmd(M_NUL, "VER other/1.0 kestp/1.1") + cmd(M_NUL, opts))


def write(target, name, blob):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(blob)


def frames_seeds():
    # mode byte: bit 0 cipher from the start, bit 1 calling side, bit 2 the CRAM-MD5 node,
    # bits 3-7 piece size
    write("frames", "answer_nonsecure", bytes([0]) + banner() + cmd(M_ADR, "2:5020/9@fidonet") +
          cmd(M_PWD, "-") + cmd(M_FILE, "a.txt 5 1000 0") + data(b"hello") +
          cmd(M_FILE, "empty 0 1 0") + data(b"") + cmd(M_EOB))
    write("frames", "answer_secure", bytes([0]) + banner("OPT ND") +
          cmd(M_ADR, "2:5020/2@fidonet 2:5020/3@fidonet") + cmd(M_PWD, "secret") +
          cmd(M_FILE, "x.bad 3 1 0") + cmd(M_FILE, "b\\x20c.pkt 4 7 -1") + data(b"ab") +
          cmd(M_FILE, "b\\x20c.pkt 4 7 2") + data(b"cd") + cmd(M_FILE, "next 1 1 0") +
          cmd(M_GOT, "nothing 1 1") + cmd(M_SKIP, "nothing 1 1") + cmd(M_EOB))
    write("frames", "answer_md5", bytes([4]) + banner() + cmd(M_ADR, "2:5020/2@fidonet") +
          cmd(M_PWD, "CRAM-MD5-0123456789abcdef0123456789abcdef") + cmd(M_EOB))
    write("frames", "answer_badpwd", bytes([0]) + cmd(M_ADR, "2:5020/2@fidonet") +
          cmd(M_PWD, "wrong"))
    write("frames", "calling_plain", bytes([2]) + banner("OPT NR") + cmd(M_ADR, "2:5020/2@fidonet") +
          cmd(M_OK, "secure") + cmd(M_FILE, "f.tic 3 5 0") + data(b"xyz") + cmd(M_EOB))
    write("frames", "calling_crypt", bytes([6]) + banner("OPT CRAM-MD5-0123456789abcdef0123456789abcdef CRYPT") +
          cmd(M_ADR, "2:5020/4@fidonet") + cmd(M_OK, "secure") + cmd(M_FILE, "c 2 2 0") +
          data(b"ok") + cmd(M_EOB))
    write("frames", "cipher_now", bytes([1]) + banner() + cmd(M_ADR, "2:5020/9@fidonet") +
          cmd(M_PWD, "-") + cmd(M_EOB))
    write("frames", "odd_frames", bytes([1 << 3]) + struct.pack(">H", 0x8000) + cmd(11, "x") +
          data(b"") + data(b"stray") + cmd(M_NUL, "") + cmd(M_ERR, "bye"))
    write("frames", "out_of_order", bytes([3 << 3]) + cmd(M_PWD, "-") + cmd(M_OK, "x"))
    write("frames", "partial_pkt", bytes([0]) + cmd(M_ADR, "2:5020/9@fidonet") + cmd(M_PWD, "-") +
          cmd(M_FILE, "0000abcd.pkt 10 1 0") + data(b"half"))
    write("frames", "bad_args", bytes([0]) + cmd(M_GET, "a 1") + cmd(M_FILE, "a"))


def zdata(body, mark=0x4000):
    """A data frame of compression mode; the harness makes the body as its mode byte says."""
    return struct.pack(">H", mark | len(body)) + body


def inflate_seeds():
    # mode byte: bit 0 cipher, bits 1-2 how a compressed body is made (0 as given,
    # 1 deflated, 2 repeated then deflated, 3 deflated then damaged), bits 3-7 piece size
    import zlib
    text = b"hello all, the echo is quiet today. " * 40
    write("inflate", "given", bytes([0]) + zdata(zlib.compress(text)) + zdata(text, 0) +
          zdata(zlib.compress(text)[:-3]) + zdata(b"x" * 10, 0))
    write("inflate", "deflated_cipher", bytes([1 | 1 << 1]) + zdata(text) + zdata(b"", 0) +
          zdata(text[:100]))
    write("inflate", "past_bound", bytes([2 << 1 | 3 << 3]) + zdata(bytes([40]) + text) +
          zdata(bytes([60]) + text))
    write("inflate", "damaged", bytes([3 << 1]) + zdata(text[:500]) + zdata(text + b"\x07"))


def flo_seeds():
    # an over-long line with a NUL in it, then a line whose tail must not become a path
    write("flo", "nul_line", b"\x00ab\x00" + b"c" * 4100 + b"\n/ok\n")


def session_seeds():
    # mode byte: bit 0 calling side, bit 1 CRAM-MD5 (challenge, or the node that wants it)
    t = " 1000000000"
    write("session", "answer_send_all", bytes([0]) + banner("OPT ND") + cmd(M_ADR, "2:5020/2@fidonet") +
          cmd(M_PWD, "secret") + cmd(M_GOT, "del.txt 6000" + t) + cmd(M_GOT, "trunc.txt 11" + t) +
          cmd(M_GOT, "keep.txt 4" + t) + cmd(M_EOB))
    # the padding lets the session offer and send its files before the confirmations arrive
    write("session", "answer_padded", bytes([0]) + banner("OPT X") + cmd(M_ADR, "2:5020/2@fidonet") +
          cmd(M_PWD, "secret") + cmd(M_NUL, "x") * 40 + cmd(M_GOT, "del.txt 6000" + t) +
          cmd(M_GOT, "trunc.txt 11" + t) + cmd(M_NUL, "x") * 10 + cmd(M_GOT, "keep.txt 4" + t) +
          cmd(M_EOB))
    write("session", "answer_nr", bytes([0]) + banner("OPT NR") + cmd(M_ADR, "2:5020/2@fidonet") +
          cmd(M_PWD, "secret") + cmd(M_GET, "del.txt 6000" + t + " 100") +
          cmd(M_SKIP, "trunc.txt 11" + t) + cmd(M_FILE, "in.txt 3 5 0") + data(b"abc") + cmd(M_EOB))
    write("session", "answer_nonsecure", bytes([0]) + banner() + cmd(M_ADR, "2:5020/9@fidonet") +
          cmd(M_PWD, "-") + cmd(M_FILE, "0000abcd.pkt 4 5 0") + data(b"pk") + cmd(M_EOB))
    write("session", "answer_ipcheck", bytes([0]) + banner() + cmd(M_ADR, "2:5020/3@fidonet") +
          cmd(M_PWD, "-") + cmd(M_EOB))
    write("session", "calling", bytes([1]) + banner("OPT NR") + cmd(M_ADR, "2:5020/2@fidonet") +
          cmd(M_OK, "secure") + cmd(M_GET, "del.txt 6000" + t + " 0") + cmd(M_GOT, "del.txt 6000" + t) +
          cmd(M_SKIP, "keep.txt 4" + t) + cmd(M_EOB) + cmd(M_EOB))
    write("session", "calling_busy", bytes([3]) + cmd(M_NUL, "OPT CRAM-MD5-00112233445566778899aabbccddeeff") +
          cmd(M_ADR, "2:5020/4@fidonet") + cmd(M_BSY, "busy"))


def filecmds_seeds():
    # line commands, see fuzz_filecmds.cpp
    write("filecmds", "receive", b"\x00F a.txt 5 100 0\nDhello\nF b.txt 3 100 0\nDab\nF c.txt 2 1 0\nE\n")
    write("filecmds", "resume", b"\x00F a.txt 10 100 0\nDhello\nF a.txt 10 100 -1\nF a.txt 10 100 5\nDworld\nE\n")
    write("filecmds", "nd_receive", b"\x01F a.pkt 2 9 0\nDhi\nF b.pkt 0 9 0\nZ\nE\n")
    write("filecmds", "send_all", b"\x00T\nB\nB\nB\nT\nB\nB\nB\nT\nB\nB\nT\nB\nB\nB\nE\n")
    write("filecmds", "send_nr", b"\x02T\nG 0\nB\nB\nT\nB\nE\n")
    write("filecmds", "send_nd", b"\x03T\nB\nB\nB\nO\nT\nB\nB\nS\nT\nG 2\nB\nB\nE\n")
    write("filecmds", "got_skip", b"\x00T\nB\nB\nO\nT\nB\nB\nS\nT\nG 1\nO\n")
    write("filecmds", "skipmask", b"\x00F x.bad 1 1 0\nF request.req 4 1 0\nDfile\nF y.pkt 1 1 0\nDz\n")
    write("filecmds", "bad_args", b"\x00F\nG 1 2\nO x\nS\n")
    write("filecmds", "batch_end", b"\x04F a.txt 2 1 0\nDab\nF r.req 1 1 0\nDq\nF p.pkt 1 1 0\nDp\nE\nR\nT\nB\nB\nO\nK\n")
    write("filecmds", "leading_quote", b"\x00F \"q.txt 3 1 0\nDabc\nF \"q.txt 3 1 0\nDabc\n")
    write("filecmds", "bad_host", b"\x08F a.txt 1 1 0\nDa\nE\nR\nK\n")


if __name__ == "__main__":
    frames_seeds()
    inflate_seeds()
    filecmds_seeds()
    session_seeds()
    flo_seeds()
