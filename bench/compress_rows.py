"""Bench rows of compressed data frames: two kestd systems, A calling B, once in
compression mode and once without it (compress-level 0 on both sides, so no PLZ).

    figure_compress_text(ctx, b)    64 MiB of mail packets of message text: the bytes on
                                    the wire (counted by a loopback relay) and the session
                                    time, each against the uncompressed session
    figure_compress_random(ctx, b)  a file of random bytes (ctx.big) in compression mode
                                    against the plain session: blocks that do not shrink
                                    cost little

b is the bench module (Row, kestd_pair, run_session, received, sha256, big_source).
"""

import shutil

from peer import packets
from test_crypt_session import Relay

TEXT_PACKETS = 16  # of 4 MiB each: 64 MiB (of 512 KiB each with --quick)


def text_source(ctx):
    """Mail packets of message text; the list of their paths."""
    d = ctx.work / "packets"
    size = (512 << 10) if ctx.quick else (4 << 20)
    paths = [d / f"{i:08x}.pkt" for i in range(TEXT_PACKETS)]
    if not d.exists():
        d.mkdir(parents=True)
        for i, p in enumerate(paths):
            p.write_bytes(packets.message_packet(size, seed=i + 1))
    return paths


def session(ctx, b, name, sources, compress, relay=False):
    """One session sending sources from A to B; (seconds, bytes A sent on the wire, or
    None without the relay)."""
    level = "" if compress else "compress-level 0\n"
    sub = ctx.scratch(f"z-{name}-{compress}-{relay}")
    through = Relay(0) if relay else None
    extra_a = level
    if through:
        extra_a += f"node 2:5020/1 127.0.0.1:{through.port} bench-secret\n"
    a, bsys = b.kestd_pair(sub, extra_a=extra_a, extra_b=level)
    if through:
        through.target_port = bsys.port
    (a.outbound / "139c0001.flo").write_text("".join(f"{p}\n" for p in sources))
    try:
        t = b.run_session(a, bsys)
    finally:
        if through:
            through.close()
    for p in sources:
        if b.sha256(b.received(bsys, p.name)) != b.sha256(p):
            raise RuntimeError(f"{p.name} differs")
    if compress and "compressed data frames on" not in a.log.read_text(errors="replace"):
        raise RuntimeError(f"no compression mode; see {a.log}")
    shutil.rmtree(sub)
    return t, (len(through.up) if through else None)


def figure_compress_text(ctx, b):
    sources = text_source(ctx)
    mib = sum(p.stat().st_size for p in sources) >> 20
    _, wire_z = session(ctx, b, "text", sources, True, relay=True)
    _, wire_plain = session(ctx, b, "text", sources, False, relay=True)
    t_z, _ = session(ctx, b, "text", sources, True)
    t_plain, _ = session(ctx, b, "text", sources, False)
    what = f"{mib} MiB of packet text, compressed"
    return [b.Row(f"{what}: bytes on the wire vs uncompressed", f"{wire_z >> 20} MiB",
                  f"uncompressed {wire_plain >> 20} MiB", wire_z / wire_plain, ("<=", 0.35)),
            b.Row(f"{what}: session time vs uncompressed", f"{t_z:.2f} s",
                  f"uncompressed {t_plain:.2f} s", t_z / t_plain, ("<=", 1.5))]


def figure_compress_random(ctx, b):
    src = b.big_source(ctx)
    t_z, _ = session(ctx, b, "random", [src], True)
    t_plain, _ = session(ctx, b, "random", [src], False)
    return [b.Row(f"{ctx.big >> 20} MiB of random bytes in compression mode vs plain",
                  f"{t_z:.2f} s", f"plain {t_plain:.2f} s", t_plain / t_z, (">=", 0.8))]
