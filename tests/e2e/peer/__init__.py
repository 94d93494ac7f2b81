"""An independent remote side for kestp sessions (standard library only).

It speaks the wire protocol from its own reading of it, so end-to-end tests can drive the
daemon against something that does not share its code. It is strict (what the remote
does wrong lands in result.violations) and can misbehave on purpose.

Roles
    Peer(config).call(port)            calling side to 127.0.0.1:port; returns SessionResult
    Peer(config).answer(sock)          answering side on an accepted socket
    with Peer(config).listen() as l:   answering side on a free loopback port (l.port),
        res = l.result()               in a thread; sessions=N / configs=[...] for more calls
    run_pair(call_cfg, answer_cfg)     two peers over a socketpair (self-tests)
    Peer(cfg, nd=True, ...)            keyword overrides of a PeerConfig
Only 127.0.0.0/8 is accepted as a target.

Configuration: PeerConfig (see its docstring for every field). The usual ones:
    addresses=["2:5020/2@fidonet"], password="secret" (calling side; "-" = none),
    called_address=..., passwords={"2:5020/1@fidonet": "secret"} (answering side),
    cram=True, require_cram, nr, nd, crypt, plz (compressed data frames), version=(1, 1),
    files=[SendFile("a.txt", data=b"...", mtime=...), SendFile.from_path(p),
    SendFile.request(["FILES"])], batches=[[...]] (later batches),
    inbound=dir (received files; partial ones under inbound/.peer-partial).

Misbehaviour and hooks
    skip={names} (M_SKIP), refuse={names} (M_GOT without receiving),
    get_offsets={name: n} (answer the first offer with M_GET n), on_offer=callable,
    cut_after_sent=n / cut_after_received=n (close after n data bytes), cut_mode="reset",
    send_chunk=1, send_pause=0.001 (dribble the output),
    inject={event: [(code, text) | raw bytes]}, delays={event: s}, close_at={event},
    hook=callable(session, event, info) that may call session.send_command(code, text),
    session.send_data(b), session.send_raw(b), session.sleep(s), session.close_abruptly().
    Events: start, banner, pwd (calling side, just before M_PWD), login, offer,
    file_sent, file_received, eob, batch_end, frame (every frame), recv:<NAME> (after a
    command of that name, e.g. recv:GOT, or recv:DATA, was handled).
    preload_partial(partial_dir, name, size, mtime, data) plants a cut-off file to resume.
    Compression mode: nz_at=n ("M_GET ... NZ" once n bytes of a file are in),
    compress_fault=("corrupt" | "too_big", n) (the n-th compressed frame sent is bad).

Result (SessionResult)
    ok / outcome ("ok", "failed", "cut") / reason; login ("secure", "non-secure"),
    md5_used, crypt, nr, nd; remote (RemoteInfo: lines, sysname, sysop, location, ndl,
    time, ver, version, opts, challenge, addresses, pwd); remote_error, remote_busy;
    frames_in / frames_out / frames_after_end (Frame(name, payload): name is a command
    name such as "FILE" or "DATA"); received (ReceivedFile name, path, size, mtime,
    sha256) and file(name); sent, remote_had, skipped_by_remote, gets, offers,
    interrupted, nd_unrenamed, duplicates, violations, batches (command count of each
    batch), data_bytes_sent / data_bytes_received, log; compression, compressed_in /
    compressed_out (frames), wire_data_in / wire_data_out (data bodies as on the wire),
    nz_sent (offset), nz_received, compressed_after_nz; transfer_time (from the first
    data frame to the last file received or confirmed).

Every wait is bounded: config.timeout (default 20 s) without traffic, and
config.session_timeout for a whole session.

Lower layers: wire (frames, FrameDecoder, compressed bodies, quoting, addresses), cram
(CRAM-MD5), cipher (session cipher keys), packets (mail packets of message text),
RawConnection (bare frames for step-by-step tests).
"""

from . import cipher, cram, packets, wire
from .cipher import DIRECTION_PREFIX, Keys, session_keys
from .endpoints import Listener, Peer, RawConnection, run_pair
from .session import (DEFAULT_TIMEOUT, Offer, PeerConfig, ReceivedFile, RemoteInfo, Session,
                      SendFile, SessionResult, partial_path, preload_partial, run_session,
                      sha256_file, time_line)
from .wire import (COMMAND_NAMES, DATA, M_ADR, M_BSY, M_EOB, M_ERR, M_FILE, M_GET, M_GOT,
                   M_NUL, M_OK, M_PWD, M_SKIP, Address, Frame, FrameDecoder, encode_command,
                   encode_data, encode_header, parse_address, split_frames, strdequote,
                   strquote)

__all__ = [
    "cipher", "cram", "packets", "wire", "DIRECTION_PREFIX", "Keys", "session_keys", "Listener", "Peer",
    "RawConnection", "run_pair", "DEFAULT_TIMEOUT", "Offer", "PeerConfig", "ReceivedFile",
    "RemoteInfo", "Session", "SendFile", "SessionResult", "partial_path", "preload_partial",
    "run_session", "sha256_file", "time_line", "COMMAND_NAMES", "DATA", "M_ADR", "M_BSY",
    "M_EOB", "M_ERR", "M_FILE", "M_GET", "M_GOT", "M_NUL", "M_OK", "M_PWD", "M_SKIP",
    "Address", "Frame", "FrameDecoder", "encode_command", "encode_data", "encode_header",
    "parse_address", "split_frames", "strdequote", "strquote",
]
