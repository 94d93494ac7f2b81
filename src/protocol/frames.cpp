// frames.cpp - the frame layer of a session: queueing commands, one output step, one
// input step
//
// mkhdr           store a 16-bit header big-endian
// msg_send2       queue one command frame (two texts joined), enciphered when the cipher
//                 is on; msg_sendf formats the text first (cut to 4174 characters)
// send_block      one output step: pending bytes, else a batch of queued commands moved
//                 into the output buffer, else the next data frames of the file being
//                 sent, each sent as soon as it is built (at most 64 KiB in one step)
// recv_block      one input step: a frame, or within a file being received several
//                 (at most 64 KiB); reads ahead of the current frame into a buffer but
//                 deciphers each byte only when a frame takes it, so the cipher switches
//                 on exactly at a frame boundary
// parse_msg_args  split a command's arguments, answering M_ERR when they do not parse
//
// Nothing here blocks; EAGAIN leaves everything as it was. A socket failure or a closed
// connection sets net_error and, on the calling side, counts a failed call attempt.
// Diagnostics (level 1): "send: %s", "recv: %s", "recv: connection closed by foreign
// host", "size of msg we want to send is too big (%i)", "error reading %s: expected %u,
// read %i", "zero length command from remote (must be at least 1)", "unknown msg type
// from remote: %u". Every command sent and received is logged at level 5, an M_PWD
// without its text.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/ftnnode.hpp"
#include "outbound/ftnq.hpp"
#include "protocol/protocol.hpp"
#include "util/tools.hpp"

const char* const scommand[M_MAX + 1] = {"NUL", "ADR", "PWD",  "FILE", "OK",  "EOB",
                                         "GOT", "ERR", "BSY", "GET",  "SKIP"};

const command_handler commands[M_MAX + 1] = {NUL, ADR, PWD,    start_file_recv, OK, EOB,
                                             GOT, RError, BSY, GET,             SKIP};

namespace {

// socket_failed - the socket is gone: log, and count the attempt against the called node.
void socket_failed(session_state* state, const char* what, const char* reason) {
  state->net_error = 1;
  Log(1, "%s: %s", what, reason);
  if (state->called_node) bad_try(&state->called_node->addr, reason);
}

// send_pending - one send() of what is left in out_frame.
int send_pending(session_state* state) {
  if (log_wanted(7)) Log(7, "sending %li byte(s)", static_cast<long>(state->out_left));
  ssize_t n = send(state->sock, state->out_ptr, static_cast<size_t>(state->out_left),
                   MSG_NOSIGNAL);
  if (log_wanted(7)) Log(7, "send() done, rc=%i", static_cast<int>(n));
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (log_wanted(7)) Log(7, "data transfer would block");
      return 1;
    }
    socket_failed(state, "send", strerror(errno));
    return 0;
  }
  if (n == state->out_left) {
    state->out_ptr = nullptr;
    state->out_left = 0;
    if (log_wanted(7)) Log(7, "data sent");
  } else {
    state->out_ptr += n;
    state->out_left -= static_cast<int>(n);
    if (log_wanted(7))
      Log(7, "partially sent, %li byte(s) left", static_cast<long>(state->out_left));
  }
  return 1;
}

// batch_commands - move as many queued frames as fit into out_frame. A frame whose body
// fits a header but that cannot share a batch (32768 or 32769 bytes) goes alone.
int batch_commands(session_state* state) {
  unsigned char* start = state->out_frame.data();
  state->out_ptr = start;
  state->out_left = 0;
  size_t i = 0;
  for (; i < state->cmd_queue.size(); ++i) {
    queued_cmd& cmd = state->cmd_queue[i];
    if (cmd.bytes.empty()) continue;
    if (cmd.len - 2 > MAX_BLKSIZE) {
      Log(1, "size of msg we want to send is too big (%i)", cmd.len - 2);
      return 0;
    }
    if (cmd.len + state->out_left > MAX_BLKSIZE && state->out_left > 0) break;
    if (log_wanted(7)) Log(7, "put next msg to obuf, %li", static_cast<long>(cmd.len));
    memcpy(state->out_ptr, cmd.bytes.data(), static_cast<size_t>(cmd.len));
    state->out_ptr += cmd.len;
    state->out_left += cmd.len;
    std::vector<unsigned char>().swap(cmd.bytes);
    if (state->out_left > MAX_BLKSIZE) {
      ++i; // a frame too big to share a batch was sent alone
      break;
    }
  }
  state->out_ptr = state->out_left > 0 ? start : nullptr;
  if (i >= state->cmd_queue.size()) {
    std::vector<queued_cmd>().swap(state->cmd_queue);
    state->cmd_count = 0;
  }
  return 1;
}

// build_data_frame - the next data frame of tx_file, or the empty frame that was asked for.
int build_data_frame(session_state* state) {
  unsigned char* frame = state->out_frame.data();
  unsigned blk = 0;
  tfile& tx = state->tx_file;
  if (tx.fp) {
    unsigned long rest = static_cast<unsigned long>(tx.size) - static_cast<unsigned long>(tx.pos);
    blk = rest < static_cast<unsigned long>(oblksize) ? static_cast<unsigned>(rest)
                                                      : static_cast<unsigned>(oblksize);
    if (blk > MAX_BLKSIZE) blk = MAX_BLKSIZE;
    if (percents && tx.size != 0) {
      printf("%-20.20s %3.0f%%\r", tx.netname,
             static_cast<double>(tx.pos) * 100.0 / static_cast<double>(tx.size));
      fflush(stdout);
    }
  } else {
    state->send_empty_block = 0;
  }
  if (log_wanted(7)) Log(7, "next block to send: %u byte(s)", blk);
  mkhdr(frame, blk);
  if (blk > 0) {
    if (log_wanted(7)) Log(7, "freading %u byte(s)", blk);
    size_t got = fread(frame + 2, 1, blk, tx.fp.get());
    if (got != blk) {
      Log(1, "error reading %s: expected %u, read %i", tx.path, blk, static_cast<int>(got));
      return 0;
    }
    tx.pos += static_cast<long>(blk);
  } else if (tx.fp) {
    current_file_was_sent(state);
  }
  state->out_ptr = frame;
  state->out_left = static_cast<int>(blk) + 2;
  if (state->crypt_bits == CRYPT_ON)
    encrypt_buf(frame, static_cast<size_t>(state->out_left), state->tx_keys);
  return 1;
}

// file_data - the file being sent has data frames due.
bool file_data(const session_state* state) {
  return state->tx_file.fp && !state->await_get && !state->await_got;
}

// complete_frame - hand a whole frame on: commands to their handler, data to the
// receiving side.
int complete_frame(session_state* state) {
  unsigned char* buf = state->in_frame.data();
  int len = state->in_need;
  const char* kind = state->in_is_cmd ? "msg" : "data";
  if (log_wanted(7)) Log(7, "got block: %i (%s)", len, kind);
  if (!state->in_is_cmd) return rcvd_data_block(state, buf, len);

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
  Log(5, "rcvd msg %s %s", scommand[code], code == M_PWD ? "" : text);
  return commands[code](state, text, len - 1);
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
  size_t l1 = strlen(text1);
  size_t l2 = strlen(text2);
  queued_cmd cmd;
  cmd.code = static_cast<char>(code);
  cmd.len = static_cast<int>(l1 + l2 + 1);
  cmd.bytes.resize(static_cast<size_t>(cmd.len) + 3);
  unsigned char* p = cmd.bytes.data();
  // A body longer than a header can carry is refused by send_block; the header keeps
  // only 15 bits of it.
  mkhdr(p, (static_cast<unsigned>(cmd.len) & MAX_BLKSIZE) | 0x8000);
  p[2] = static_cast<unsigned char>(code);
  memcpy(p + 3, text1, l1);
  memcpy(p + 3 + l1, text2, l2 + 1);
  cmd.len += 2;
  if (state->crypt_bits == CRYPT_ON)
    encrypt_buf(p, static_cast<size_t>(cmd.len), state->tx_keys);
  state->cmd_queue.push_back(std::move(cmd));
  ++state->cmd_count;
  ++state->batch_cmds;
  bool secret = code == M_PWD;
  Log(5, "send message %s %s%s", scommand[code], secret ? "" : text1, secret ? "" : text2);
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
  if (state->out_ptr && state->out_left > 0) return send_pending(state);
  if (!state->cmd_queue.empty()) return batch_commands(state);
  if (!file_data(state) && !state->send_empty_block) return 1;
  // The socket was writable a moment ago: each frame goes out as soon as it is built,
  // and while the socket takes whole frames and no command waits, the next ones follow
  // (up to DATA_STEP_BYTES, so the other direction is served in time). The key stream
  // still runs over the frames in wire order.
  size_t moved = 0;
  for (;;) {
    if (!build_data_frame(state)) return 0;
    moved += static_cast<size_t>(state->out_left);
    if (!send_pending(state)) return 0;
    if (state->out_left > 0 || !state->cmd_queue.empty() || moved >= DATA_STEP_BYTES ||
        !file_data(state))
      return 1;
  }
}

// fill_raw - read what the socket has into the empty read-ahead buffer; 1 read, 0 nothing
// there now (EAGAIN), -1 the session ends.
int fill_raw(session_state* state) {
  ssize_t n = recv(state->sock, state->in_raw.data(), state->in_raw.size(), 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    socket_failed(state, "recv", strerror(errno));
    return -1;
  }
  if (n == 0) {
    state->net_error = 1;
    Log(1, "recv: connection closed by foreign host");
    return -1;
  }
  state->in_raw_pos = 0;
  state->in_raw_len = static_cast<size_t>(n);
  return 1;
}

// recv_block - one input step; 0 ends the session.
int recv_block(session_state* state) {
  size_t moved = 0;
  for (;;) {
    int want = state->in_need == -1 ? 2 : state->in_need;
    if (state->in_got < want) {
      if (!input_buffered(state)) {
        int rc = fill_raw(state);
        if (rc <= 0) return rc == 0 ? 1 : 0;
      }
      // A frame takes its bytes from the read-ahead buffer and deciphers just those.
      size_t take = std::min(state->in_raw_len - state->in_raw_pos,
                             static_cast<size_t>(want - state->in_got));
      unsigned char* dst = state->in_frame.data() + state->in_got;
      memcpy(dst, state->in_raw.data() + state->in_raw_pos, take);
      if (state->crypt_bits == CRYPT_ON) decrypt_buf(dst, take, state->rx_keys);
      state->in_raw_pos += take;
      state->in_got += static_cast<int>(take);
      if (state->in_got < want) continue;
    }

    if (state->in_need == -1) {
      unsigned char* h = state->in_frame.data();
      state->in_is_cmd = (h[0] & 0x80) != 0;
      state->in_need = (h[0] & 0x7f) * 256 + h[1];
      state->in_got = 0;
      if (log_wanted(7))
        Log(7, "recvd hdr: %i (%s)", state->in_need, state->in_is_cmd ? "msg" : "data");
      if (state->in_need > 0) continue;
    }
    bool data = !state->in_is_cmd;
    moved += static_cast<size_t>(state->in_need) + 2;
    int rc = complete_frame(state);
    state->in_need = -1;
    state->in_got = 0;
    if (!rc) return 0;
    // Within a file being received the next frame may follow in the same step: nothing
    // the loop does between two passes depends on it (bounded as in send_block).
    if (!data || !state->rx_file.fp || moved >= DATA_STEP_BYTES) return 1;
  }
}

// parse_msg_args - exactly count words of text into values; M_ERR when they are missing.
int parse_msg_args(int count, char** values, char* text, const char* name,
                   session_state* state) {
  if (parse_args(count, values, text, name)) return 1;
  msg_send2(state, M_ERR, name, ": cannot parse args");
  return 0;
}
