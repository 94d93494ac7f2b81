// frames.cpp - the frame layer of a session: queueing commands, one output step, one
// input step
//
// mkhdr           store a 16-bit header big-endian
// msg_send2       queue one command frame (two texts joined), enciphered when the cipher
//                 is on; msg_sendf formats the text first (cut to 4174 characters)
// send_block      one output step: pending bytes, else a batch of queued commands moved
//                 into the output buffer, else the next data frames of the file being
//                 sent, gathered into writes of about 64 KiB (at most 64 KiB in one step);
//                 the end of a file (its last frame at most, and the empty frame) joins
//                 the write before it, so a small file goes with its M_FILE in one write,
//                 and the small files after it in the flow file join that write while
//                 it has room
// recv_block      one input step: a frame, or within a file being received several,
//                 or a run of M_GOTs and the frame after it (at most 64 KiB); reads
//                 ahead of the current frame into a buffer but deciphers each byte only
//                 when a frame takes it, so the cipher switches on exactly at a frame
//                 boundary
// tx_held rx_held held_ms set_rate_clock
//                 the rate limits (-rate, rate-limit): a token bucket over the data frames
//                 of each direction; the loop stops writing data, or reading, while its
//                 bucket is empty, and commands go out as ever
// parse_msg_args  split a command's arguments, answering M_ERR when they do not parse
// out_of_order    M_ERR for a command the session's phase or side has no place for
//
// Compression mode (both sides offered it before the login completed): a data frame's
// header marks a deflated body with 0x4000 and carries 14 bits of length, so every data
// frame is at most 16383 bytes. This side deflates a block of the file into one frame
// where that shrinks it (compress.cpp), then enciphers the frame; the remote's compressed
// frames are deciphered, then inflated whole (at most 64 KiB) before the receiving side
// sees the file's bytes, so its counts and offsets are in file bytes. A body that does not
// inflate whole ends the session with M_ERR.
//
// A command or a data frame is handed on only in the phases its row of command_table
// allows: a file command or data before the login is complete ends the session with
// M_ERR, and nothing of it reaches an inbound.
//
// Every byte goes through the session's transport (frame_io.cpp does the reading and the
// writing). Nothing here blocks; a transport that cannot move bytes now leaves everything
// as it was. A failed or closed connection sets net_error and, on the calling side,
// counts a failed call attempt.
// Diagnostics (level 1): "send: %s", "recv: %s", "recv: connection closed by foreign
// host", "size of msg we want to send is too big (%i)", "error reading %s: expected %u,
// read %i", "zero length command from remote (must be at least 1)", "unknown msg type
// from remote: %u", "unexpected %s from remote", "remote sent %s before the login was
// complete: session refused", "the remote speaks TLS on a port of plain sessions" (a TLS
// hello before the login ends the session at once), "bad compressed data frame from
// remote: %s", "cannot set up compression, data frames go plain";
// "data limited to %li byte(s) a second each way" (4). Every command sent and received
// is logged at level 5, an M_PWD without its text.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include "config/ftnnode.hpp"
#include "outbound/ftnq.hpp"
#include "protocol/progress.hpp"
#include "protocol/protocol.hpp"
#include "protocol/transfer_help.hpp"
#include "util/tools.hpp"

namespace {

constexpr unsigned ANY_PHASE = phase_bit(session_phase::opening) |
                               phase_bit(session_phase::login) |
                               phase_bit(session_phase::transfer);
constexpr unsigned OPENING = phase_bit(session_phase::opening);
constexpr unsigned LOGIN = phase_bit(session_phase::login);
constexpr unsigned TRANSFER = phase_bit(session_phase::transfer);

} // namespace

// The commands, indexed by their code. M_EOB was always taken in any phase (before the
// login it only marks the remote's batch as ended); file commands need a complete login.
constexpr command_row command_table[M_MAX + 1] = {
    {M_NUL, "NUL", NUL, ANY_PHASE},
    {M_ADR, "ADR", ADR, OPENING},
    {M_PWD, "PWD", PWD, LOGIN},
    {M_FILE, "FILE", start_file_recv, TRANSFER},
    {M_OK, "OK", OK, LOGIN},
    {M_EOB, "EOB", EOB, ANY_PHASE},
    {M_GOT, "GOT", GOT, TRANSFER},
    {M_ERR, "ERR", RError, ANY_PHASE},
    {M_BSY, "BSY", BSY, ANY_PHASE},
    {M_GET, "GET", GET, TRANSFER},
    {M_SKIP, "SKIP", SKIP, TRANSFER},
};

namespace {

// rows_in_code_order - each row stands at the index of its code, which is how a received
// code finds its handler.
constexpr bool rows_in_code_order() {
  for (int i = 0; i <= M_MAX; ++i)
    if (command_table[i].code != i) return false;
  return true;
}
static_assert(rows_in_code_order(), "command_table: a row is not at the index of its code");

} // namespace

namespace {

// 0x16 0x03: the start of a TLS handshake record, taken for a frame header.
constexpr int TLS_RECORD_AS_FRAME = 0x1603;

// socket_failed - the connection is gone: log, and count the attempt against the called
// node.
void socket_failed(session_state* state, const char* what, const char* reason) {
  state->net_error = 1;
  Log(1, "%s: %s", what, reason);
  if (state->called_node) bad_try(&state->called_node->addr, reason);
}

// send_pending - one write of the pending output; 0 when the connection failed.
int send_pending(session_state* state) {
  if (state->writer.send(*state->io) != io_step::error) return 1;
  socket_failed(state, "send", state->io->error_text());
  return 0;
}

// tx_keys - the keys to encipher with, or null while the cipher is off.
crypt_keys* tx_keys(session_state* state) {
  return state->crypt_bits == CRYPT_ON ? &state->tx_keys : nullptr;
}

// compression_mode - frames are read and written in compression mode: the session is in
// it, or was (the framing holds for the rest of the session once both sides took it up;
// where compression goes off, the writer notes that it was on).
bool compression_mode(const session_state* state) {
  return (state->compress_bits & COMPRESS_ON) || state->writer.compression_mode();
}

// compressing - this side's data frames are deflated where that pays.
bool compressing(const session_state* state) {
  return (state->compress_bits & COMPRESS_ON) && compress_level > 0;
}

// plain_frame_max - the body of a plain data frame: oblksize, and in compression mode what
// the header's 14 bits of length can carry.
unsigned plain_frame_max(session_state* state) {
  int max = compression_mode(state) ? static_cast<int>(COMPRESSED_BODY_MAX) : MAX_BLKSIZE;
  return static_cast<unsigned>(std::min(oblksize, max));
}

// may_deflate - the next block of tx_file may go compressed: compression is on and the
// deflater has not given up on this file (a file it has not seen yet gets its tries).
bool may_deflate(session_state* state) {
  if (!compressing(state)) return false;
  frame_writer& out = state->writer;
  return out.deflated_file != state->tx_file.fp.get() || !out.deflater().is_open() ||
         out.deflater().trying();
}

// data_frame_max - the longest the next data frame may be, header included.
size_t data_frame_max(session_state* state) {
  size_t body = plain_frame_max(state);
  if (may_deflate(state)) body = std::max(body, COMPRESSED_BODY_MAX);
  return body + 2;
}

double (*rate_clock)() = mono_now;

// read_at - n bytes of tx_file from where it stands (tx.pos), into the places of iov; the
// stream's own position and buffer are not used (every read of the file being sent is
// one of these). False, logged, when the file gave fewer.
bool read_at(session_state* state, const iovec* iov, int count, size_t n) {
  tfile& tx = state->tx_file;
  ssize_t got = preadv(fileno(tx.fp.get()), iov, count, static_cast<off_t>(tx.pos));
  if (got == static_cast<ssize_t>(n)) return true;
  Log(1, "error reading %s: expected %u, read %i", tx.path.c_str(), static_cast<unsigned>(n),
      static_cast<int>(got < 0 ? 0 : got));
  return false;
}

// settle_rates - once the login is complete and the remote known, the limits of its node
// (-rate), else rate-limit, for each direction.
void settle_rates(session_state* state) {
  frame_writer& out = state->writer;
  if (out.rate_set || state->phase < session_phase::transfer) return;
  out.rate_set = true;
  node_info* node = state->called_node;
  if (!node && state->n_locked_akas > 0) node = get_node_info(&state->remote_akas[0]);
  long rate = node && node->rate > 0 ? node->rate : rate_limit;
  double now = rate_clock();
  out.rate().set(rate, now);
  state->reader.rate().set(rate, now);
  if (rate > 0) Log(4, "data limited to %li byte(s) a second each way", rate);
}

// data_allowed - this side's bucket lets another data frame go now.
bool data_allowed(session_state* state) {
  settle_rates(state);
  rate_bucket& out = state->writer.rate();
  return !out.limited() || out.allowance(rate_clock()) > 0;
}

// deflated_block - the next block of tx_file deflated into the body of frame, where that
// pays: 1 with the file bytes it stands for in *blk and the body's length in *body (plain
// or compressed, as *mark says); 0 when nothing was tried (the caller reads the block
// plain), -1 when the file cannot be read. A block may take more of the file than a plain
// frame; what did not fit the frame is read again for the next.
int deflated_block(session_state* state, unsigned char* frame, unsigned* blk, unsigned* body,
                   unsigned* mark) {
  frame_writer& out = state->writer;
  block_deflater& z = out.deflater();
  tfile& tx = state->tx_file;
  if (out.deflated_file != tx.fp.get()) {
    z.new_file();
    out.deflated_file = tx.fp.get();
  }
  if (!z.is_open() && !z.open(compress_level)) {
    Log(1, "cannot set up compression, data frames go plain");
    state->writer.note_compression_mode();
    state->compress_bits &= ~COMPRESS_ON;
    return 0;
  }
  if (!z.trying()) return 0;
  unsigned long rest = static_cast<unsigned long>(tx.size) - static_cast<unsigned long>(tx.pos);
  size_t n = z.block_size(rest);
  iovec iov{z.input(), n};
  if (!read_at(state, &iov, 1, n)) return -1;
  size_t used = 0;
  size_t len = z.compress(z.input(), n, frame + 2, &used);
  if (len > 0) {
    *mark = COMPRESSED_FLAG;
  } else {
    used = std::min<size_t>(n, *blk);
    memcpy(frame + 2, z.input(), used);
    len = used;
  }
  *blk = static_cast<unsigned>(used);
  *body = static_cast<unsigned>(len);
  return 1;
}

// build_data_frame - the next data frame of tx_file, or the empty frame that was asked for;
// behind: after the data frames already pending.
int build_data_frame(session_state* state, bool behind) {
  unsigned char* frame = behind ? state->writer.data_behind() : state->writer.data_buffer();
  unsigned blk = 0;  // file bytes the frame stands for
  unsigned body = 0; // bytes of its body on the wire
  unsigned mark = 0;
  tfile& tx = state->tx_file;
  if (tx.fp) {
    unsigned long rest = static_cast<unsigned long>(tx.size) - static_cast<unsigned long>(tx.pos);
    unsigned max = plain_frame_max(state);
    blk = rest < max ? static_cast<unsigned>(rest) : max;
    if (percents && tx.size != 0)
      progress_update(progress_way::send, tx.netname.c_str(), tx.pos, tx.size, mono_now(), stdout);
  } else {
    state->send_empty_block = false;
  }
  int built = 0;
  if (blk > 0 && compressing(state)) {
    built = deflated_block(state, frame, &blk, &body, &mark);
    if (built < 0) return 0;
  }
  if (log_wanted(7)) Log(7, "next block to send: %u byte(s)", blk);
  if (built == 0) {
    body = blk;
    if (blk > 0) {
      if (log_wanted(7)) Log(7, "freading %u byte(s)", blk);
      iovec iov{frame + 2, blk};
      if (!read_at(state, &iov, 1, blk)) return 0;
    }
  } else if (log_wanted(7) && mark) {
    Log(7, "compressed to %u byte(s)", body);
  }
  mkhdr(frame, body | mark);
  if (blk > 0) {
    tx.pos += static_cast<long>(blk);
  } else if (tx.fp) {
    state->writer.deflated_file = nullptr;
    current_file_was_sent(state);
  }
  size_t len = static_cast<size_t>(body) + 2;
  if (crypt_keys* keys = tx_keys(state)) encrypt_buf(frame, len, *keys);
  state->writer.rate().take(len);
  if (behind)
    state->writer.data_ready_behind(len);
  else
    state->writer.data_ready(len);
  return 1;
}

// file_data - the file being sent has data frames due.
bool file_data(const session_state* state) {
  return state->tx_file.fp && !state->await_get && !state->await_got;
}

constexpr int PLAIN_RUN_MAX = 64; // frames filled by one read at most

// plain_run - the next data frames of tx_file, plain, laid out one after the other in the
// output buffer and filled from the file by one read: as many as the buffer holds, the
// step (moved so far) has room for and the send limit lets go (the first in any case).
// The empty frame that ends the file is left to gather_tail. 0 when the file cannot be
// read.
int plain_run(session_state* state, size_t moved) {
  frame_writer& out = state->writer;
  tfile& tx = state->tx_file;
  const unsigned max = plain_frame_max(state);
  const unsigned long rest = static_cast<unsigned long>(tx.size) - static_cast<unsigned long>(tx.pos);
  const size_t allowance = out.rate().allowance(rate_clock());
  if (percents && tx.size != 0)
    progress_update(progress_way::send, tx.netname.c_str(), tx.pos, tx.size, mono_now(), stdout);
  unsigned char* start = out.data_buffer();
  iovec iov[PLAIN_RUN_MAX];
  int count = 0;
  size_t laid = 0;
  unsigned long body = 0;
  while (count < PLAIN_RUN_MAX && body < rest) {
    unsigned blk = static_cast<unsigned>(std::min<unsigned long>(max, rest - body));
    size_t len = static_cast<size_t>(blk) + 2;
    if (count > 0 && (laid + len > OUT_BUF_SIZE || moved + laid + len > DATA_STEP_BYTES ||
                      laid >= allowance))
      break;
    if (log_wanted(7)) Log(7, "next block to send: %u byte(s)", blk);
    mkhdr(start + laid, blk);
    iov[count++] = iovec{start + laid + 2, blk};
    laid += len;
    body += blk;
  }
  if (!read_at(state, iov, count, body)) return 0;
  tx.pos += static_cast<long>(body);
  if (crypt_keys* keys = tx_keys(state)) encrypt_buf(start, laid, *keys);
  out.rate().take(laid);
  out.data_ready(laid);
  return 1;
}

// gather_more - one more data frame of tx_file goes into the same write: nothing else
// waits, a whole frame still fits, the step (moved so far) has room for it, and the send
// limit lets it go.
bool gather_more(session_state* state, size_t moved) {
  const frame_writer& out = state->writer;
  size_t next = data_frame_max(state);
  return file_data(state) && !out.queued() && out.room_behind() >= next &&
         moved + static_cast<size_t>(out.left()) + next <= DATA_STEP_BYTES &&
         data_allowed(state);
}

// tail_fits - what is left of tx_file is one data frame at most and fits behind the
// pending bytes together with the empty frame that ends the file.
bool tail_fits(session_state* state) {
  if (!file_data(state)) return false;
  const tfile& tx = state->tx_file;
  unsigned long rest = static_cast<unsigned long>(tx.size) - static_cast<unsigned long>(tx.pos);
  unsigned long frame = plain_frame_max(state);
  return rest <= frame && state->writer.room_behind() >= rest + 4 && data_allowed(state);
}

// gather_tail - the end of tx_file goes into the pending write when it fits whole: a small
// file is announced, sent and ended in one write, a large one ends in the write of its
// last frame. 0 when the file cannot be read.
int gather_tail(session_state* state) {
  if (!tail_fits(state)) return 1;
  while (file_data(state))
    if (!build_data_frame(state, true)) return 0;
  return 1;
}

// ANNOUNCE_MAX - the longest M_FILE frame: header, code, a name of 254 characters and
// three numbers of at most 20 characters with the blanks between.
constexpr size_t ANNOUNCE_MAX = 2 + 1 + NETNAME_SIZE + 3 * 21;

// next_file_joins - the next file of the flow file being worked through may be announced
// in the pending write, as the loop's next pass would announce it: no file is being sent
// or awaits an answer, no command waits, the queue goes on, and the write (none of it
// sent yet) has room for the announcement and the send limit lets data go. An NR offer
// waits for its answer, so NR sessions are left to the loop.
bool next_file_joins(session_state* state) {
  const frame_writer& out = state->writer;
  return state->flo_file.fp && !state->tx_file.fp && !state->await_got && !state->await_get &&
         !nr_on(state) && !state->send_empty_block && !state->eob_sent &&
         !state->queue.empty() && !out.queued() && out.pending() &&
         out.room_behind() >= ANNOUNCE_MAX && data_allowed(state);
}

// too_big_for_room - tx_file, just announced, is one frame at most but does not fit whole
// behind the pending bytes with its announcement and its empty frame.
bool too_big_for_room(session_state* state) {
  const frame_writer& out = state->writer;
  const tfile& tx = state->tx_file;
  unsigned long rest = static_cast<unsigned long>(tx.size) - static_cast<unsigned long>(tx.pos);
  if (rest > plain_frame_max(state)) return false; // it never would: announced, it goes in steps
  size_t announce = 0;
  for (const queued_cmd& cmd : out.queued_frames()) announce += static_cast<size_t>(cmd.len);
  return out.room_behind() < announce + rest + 4;
}

// gather_files - the small files that follow in the flow file join the pending write,
// each announced and sent whole, while it has room (at most one output buffer, so the
// other direction is served in time): one write carries many of them. A small file that
// no longer fits goes whole with the next write (its announcement waits in the queue); a
// larger one is only announced, its data following in steps of its own. 0 when a file
// cannot be read.
int gather_files(session_state* state) {
  if (!next_file_joins(state)) return 1;
  // their records go to the log file together, before the write
  LogHold hold(log_holder::step);
  while (next_file_joins(state)) {
    if (start_file_transfer(state, nullptr) <= 0) return 1; // the flow file is done
    if (too_big_for_room(state) || !state->writer.batch_behind()) return 1;
    if (!gather_tail(state)) return 0;
  }
  return 1;
}

// tls_hello_on_plain - the remote opened with a TLS record, which reads as a data frame of
// 0x1603 bytes (a session always opens with commands): it came to the wrong port.
bool tls_hello_on_plain(session_state* state) {
  const frame_reader& in = state->reader;
  if (state->login_state != login_result::none || state->io->tls() || in.header_due() ||
      in.is_cmd() || in.length() != TLS_RECORD_AS_FRAME)
    return false;
  state->net_error = 1;
  Log(1, "the remote speaks TLS on a port of plain sessions");
  if (state->called_node) bad_try(&state->called_node->addr, "TLS on a plain port");
  return true;
}

// refused - a frame the session's phase has no place for ends the session with M_ERR.
// Files and data before the login would land under an address nobody proved to own.
int refused(session_state* state, unsigned allowed, const char* what) {
  if (state->phase < session_phase::transfer && allowed == TRANSFER) {
    Log(1, "remote sent %s before the login was complete: session refused", what);
    msg_sendf(state, M_ERR, "%s before the login is complete", what);
    return 0;
  }
  return out_of_order(state, what);
}

// inflated_block - a compressed frame's body, inflated, to the receiving side; a body that
// does not inflate whole, or inflates past the bound, ends the session (what came before
// it stays for resumption).
int inflated_block(session_state* state, const unsigned char* body, int len) {
  frame_inflater& z = state->reader.inflater();
  size_t n = 0;
  if (z.inflate(body, static_cast<size_t>(len), &n) != frame_inflater::result::ok) {
    Log(1, "bad compressed data frame from remote: %s", z.why());
    msg_sendf(state, M_ERR, "Bad compressed data frame: %s", z.why());
    return 0;
  }
  if (log_wanted(7)) Log(7, "inflated %i byte(s) to %i", len, static_cast<int>(n));
  return rcvd_data_block(state, z.out(), static_cast<int>(n));
}

// complete_frame - hand a whole frame on: commands to their handler, data to the
// receiving side, each only in the phases that allow it.
int complete_frame(session_state* state) {
  frame_reader& in = state->reader;
  unsigned char* buf = in.body();
  int len = in.length();
  if (log_wanted(7)) Log(7, "got block: %i (%s)", len, in.is_cmd() ? "msg" : "data");
  if (!in.is_cmd()) {
    if (!(DATA_PHASES & phase_bit(state->phase))) return refused(state, DATA_PHASES, "data");
    settle_rates(state);
    in.rate().take(static_cast<size_t>(len) + 2);
    if (in.compressed()) return inflated_block(state, buf, len);
    return rcvd_data_block(state, buf, len);
  }

  ++state->batch_cmds;
  if (len == 0) {
    Log(1, "zero length command from remote (must be at least 1)");
    return 1;
  }
  unsigned code = buf[0];
  if (code > M_MAX) {
    Log(1, "unknown msg type from remote: %u", code);
    return 1;
  }
  buf[len] = 0;
  char* text = reinterpret_cast<char*>(buf + 1);
  const command_row& row = command_table[code];
  Log(5, "rcvd msg %s %s", row.name, code == M_PWD ? "" : text);
  if (!(row.phases & phase_bit(state->phase))) {
    char what[16];
    snprintf(what, sizeof(what), "M_%s", row.name);
    return refused(state, row.phases, what);
  }
  return row.handler(state, text, len - 1);
}

} // namespace

// mkhdr - bits 15-8 of value into buf[0], bits 7-0 into buf[1].
void mkhdr(unsigned char* buf, unsigned value) {
  buf[0] = static_cast<unsigned char>((value >> 8) & 0xff);
  buf[1] = static_cast<unsigned char>(value & 0xff);
}

// msg_send2 - queue a command frame whose text is text1 followed by text2.
void msg_send2(session_state* state, int code, const char* text1, const char* text2) {
  if (!text1) text1 = "";
  if (!text2) text2 = "";
  state->writer.queue(code, text1, text2, tx_keys(state));
  ++state->batch_cmds;
  bool secret = code == M_PWD;
  Log(5, "send message %s %s%s", command_table[code].name, secret ? "" : text1,
      secret ? "" : text2);
}

// out_of_order - a login command where the login has no place for it.
int out_of_order(session_state* state, const char* what) {
  Log(1, "unexpected %s from remote", what);
  msg_sendf(state, M_ERR, "Unexpected %s", what);
  return 0;
}

// msg_sendf - queue a command frame with a formatted text of at most 4174 characters.
void msg_sendf(session_state* state, int code, const char* fmt, ...) {
  char text[MSG_TEXT_MAX + 1];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  msg_send2(state, code, text, nullptr);
}

// send_block - one output step; 0 ends the session.
int send_block(session_state* state) {
  frame_writer& out = state->writer;
  if (out.pending()) return send_pending(state);
  if (out.queued()) {
    if (!out.batch()) return 0;
    // The data of a file announced in the batch follows in the same write when it is all
    // there, and so do the small files after it; behind the commands, so the key stream
    // still runs in wire order.
    if (out.queued()) return 1;
    return gather_tail(state) && gather_files(state) ? 1 : 0;
  }
  if (!file_data(state) && !state->send_empty_block) return 1;
  if (file_data(state) && !data_allowed(state)) return 1; // the loop waits (tx_held)
  // The socket was writable a moment ago: whole frames are gathered into one write, and
  // while the socket takes them whole and no command waits, the next write follows (up to
  // DATA_STEP_BYTES in all, so the other direction is served in time), each frame only
  // while the send limit lets it go. The key stream still runs over the frames in wire
  // order.
  size_t moved = 0;
  for (;;) {
    const tfile& tx = state->tx_file;
    if (file_data(state) && tx.pos < tx.size && !may_deflate(state)) {
      if (!plain_run(state, moved)) return 0;
    } else {
      if (!build_data_frame(state, false)) return 0;
      while (gather_more(state, moved))
        if (!build_data_frame(state, true)) return 0;
    }
    if (!gather_tail(state)) return 0;
    moved += static_cast<size_t>(out.left());
    if (!send_pending(state)) return 0;
    if (out.pending() || out.queued() || !file_data(state) ||
        moved + data_frame_max(state) > DATA_STEP_BYTES || !data_allowed(state))
      return 1;
  }
}

// recv_block - one input step; 0 ends the session.
int recv_block(session_state* state) {
  frame_reader& in = state->reader;
  size_t moved = 0;
  if (rx_held(state)) return 1;
  std::optional<LogHold> run; // the records of a run of confirmations, written together
  spool_run spool;             // and the flow files they mark, opened once for the step
  for (;;) {
    crypt_keys* keys = state->crypt_bits == CRYPT_ON ? &state->rx_keys : nullptr;
    switch (in.next(*state->io, keys, compression_mode(state))) {
    case io_step::done: break;
    case io_step::again:
    case io_step::more:
      if (tls_hello_on_plain(state)) return 0;
      return 1;
    case io_step::eof:
      state->net_error = 1;
      Log(1, "recv: connection closed by foreign host");
      return 0;
    case io_step::error: socket_failed(state, "recv", state->io->error_text()); return 0;
    }
    bool data = !in.is_cmd();
    bool got = !data && in.length() > 0 && in.body()[0] == M_GOT;
    moved += static_cast<size_t>(in.length()) + 2;
    int rc = complete_frame(state);
    in.done_with_frame();
    if (!rc) return 0;
    // Within a file being received the next frame may follow in the same step, and so
    // may the frame after a confirmation (the remote confirms the small files of a write
    // in a run): nothing the loop does between two passes depends on it (bounded as in
    // send_block).
    if (moved >= DATA_STEP_BYTES || rx_held(state)) return 1;
    if (!got && (!data || !state->rx_file.fp)) return 1;
    if (got && !run) run.emplace(log_holder::step);
  }
}

// tx_held - the file being sent waits for the send limit.
bool tx_held(session_state* state) { return file_data(state) && !data_allowed(state); }

// rx_held - reading waits for the read limit.
bool rx_held(session_state* state) {
  settle_rates(state);
  rate_bucket& in = state->reader.rate();
  return in.limited() && in.allowance(rate_clock()) == 0;
}

// held_ms - until the first held direction may go on.
int held_ms(session_state* state) {
  settle_rates(state);
  if (!state->writer.rate().limited() && !state->reader.rate().limited()) return -1;
  double now = rate_clock();
  int wait = -1;
  if (tx_held(state)) wait = state->writer.rate().wait_ms(now);
  if (rx_held(state)) {
    int rx = state->reader.rate().wait_ms(now);
    wait = wait < 0 ? rx : std::min(wait, rx);
  }
  return wait;
}

// set_rate_clock - the clock of the limits; null: the system's.
void set_rate_clock(double (*clock)()) { rate_clock = clock ? clock : mono_now; }

// parse_msg_args - exactly count words of text into values; M_ERR when they are missing.
int parse_msg_args(int count, char** values, char* text, const char* name,
                   session_state* state) {
  if (parse_args(count, values, text, name)) return 1;
  msg_send2(state, M_ERR, name, ": cannot parse args");
  return 0;
}
