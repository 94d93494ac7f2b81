// frame_io.hpp - reading and writing frames on a session's transport
//
// frame_reader  assembles the remote's frames: header, then body, read ahead of the frame
//               into a buffer of its own but deciphered only as a frame takes the bytes,
//               so a cipher switched on by a handler starts exactly at the next frame; a
//               data frame that lies whole in that buffer is handed on where it lies. In
//               compression mode a data frame's header carries the compressed mark
//               (0x4000) and 14 bits of length; the reader's inflater opens such bodies
// frame_writer  the command frames waiting to be sent, and the output buffer that holds
//               either a batch of them or data frames, sent in as many steps as the
//               transport needs; its deflater makes the compressed bodies
// rate_bucket   a token bucket over the bytes of data frames, one for each direction
//
// Neither blocks, logs a failure of the connection, or knows the session: the frame
// layer (frames.cpp) drives them and decides what a failure means.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "protocol/compress.hpp"
#include "protocol/crypt.hpp"
#include "protocol/transport.hpp"

constexpr int MAX_BLKSIZE = 0x7fff;             // largest body a header can carry
constexpr int FRAME_BUF_SIZE = MAX_BLKSIZE + 3; // header, body, and a NUL behind it
// Bytes read from the transport at once: a receiver behind a fast sender takes several of
// its writes in one read. Allocated without being filled, so a session of small frames
// keeps only the pages it reads into.
constexpr size_t IN_RAW_SIZE = 256 * 1024;
// The output buffer: a batch of commands, one data frame, or as many whole data frames as
// fit, for one write (two of the largest, about 64 KiB of the usual ones).
constexpr size_t OUT_BUF_SIZE = 2 * FRAME_BUF_SIZE;

// rate_bucket - bytes of data frames that may pass: `rate' a second on average. A frame
// passes whole while the bucket holds anything, and may leave it in debt, which the next
// frames wait off; a bucket never holds more than an eighth of a second's worth (one byte
// at least), so an idle link does not save up a burst. Time is given by the caller
// (seconds of a clock that only goes forward).
class rate_bucket {
public:
  // set - the limit from now on; 0 or less: none.
  void set(long rate, double now);
  bool limited() const { return rate_ > 0; }
  // allowance - bytes that may pass now (0: the bucket is empty or in debt); without a
  // limit, as many as anyone asks.
  size_t allowance(double now);
  // take - n bytes passed.
  void take(size_t n) {
    if (limited()) tokens_ -= static_cast<double>(n);
  }
  // wait_ms - milliseconds until allowance() is more than 0 (0: now).
  int wait_ms(double now) const;

private:
  void refill(double now);
  double rate_ = 0;   // bytes a second
  double tokens_ = 0; // <= cap_; below 0 while in debt
  double cap_ = 0;
  double last_ = 0;   // when tokens_ was last refilled
};

// queued_cmd - one command frame waiting to be moved into the output buffer.
struct queued_cmd {
  char code;
  int len;                          // the whole frame: 2 + 1 + text length
  std::vector<unsigned char> bytes; // the frame, enciphered when the cipher was on; it
                                    // has a spare byte for the closing NUL (never sent);
                                    // empty once moved into the output buffer
};

struct session_state;

// The rate limits of a session's data frames, for its loop (frames.cpp):
// tx_held - this side's data frames wait for the send limit now (commands never do).
bool tx_held(session_state* state);
// rx_held - the remote's frames are not read now: the read limit is used up.
bool rx_held(session_state* state);
// held_ms - milliseconds until the first held direction may go on; -1 when none is held.
int held_ms(session_state* state);
// set_rate_clock - the clock of the limits (seconds, only going forward); null restores
// the system's.
void set_rate_clock(double (*clock)());

// Results of an input or output step on the transport.
enum class io_step {
  done,  // reader: a whole frame is in; writer: all pending bytes went out
  more,  // writer: some bytes went out, the rest is pending
  again, // nothing could move now
  eof,   // the remote closed the connection (reader only)
  error, // the connection failed (transport::error_text says why)
};

class frame_reader {
public:
  // open - buffers allocated, the first header due.
  void open();
  // close - buffers freed.
  void close();
  // next - move bytes towards the current frame until it is whole (`done') or the
  // transport has no more now (`again'). Bytes are deciphered with keys as the frame
  // takes them (keys null: no cipher); headers read in compression mode (compression)
  // may mark a data frame compressed.
  io_step next(transport& io, crypt_keys* keys, bool compression = false);
  // done_with_frame - the frame was handled; the next header is due.
  void done_with_frame();
  // buffered - bytes read ahead wait here (the descriptor may not say so).
  bool buffered() const { return raw_pos_ < raw_len_; }
  bool header_due() const { return need_ == -1; }
  // reads - the reads from the transport so far: frames handled under one number came
  // in together.
  unsigned long reads() const { return reads_; }
  // got - bytes of the current header or body in so far.
  int got() const { return got_; }
  // The whole frame, after next() returned `done': its kind, body length and body. A
  // command's body has room for a NUL behind it, which a handler's text needs; a data
  // frame's may lie in the read-ahead buffer, valid until the next call of next().
  bool is_cmd() const { return is_cmd_; }
  int length() const { return need_; }
  unsigned char* body() { return body_; }
  // compressed - a data frame whose body is deflated (compression mode only).
  bool compressed() const { return compressed_; }
  frame_inflater& inflater() { return inflater_; }
  // rate - the limit on the remote's data frames taken.
  rate_bucket& rate() { return rate_; }

private:
  enum class fill { read, again, eof, error };
  fill fill_raw(transport& io);

  std::vector<unsigned char> frame_; // FRAME_BUF_SIZE: the header, then the body over it
  unsigned char* body_ = nullptr;    // the body: in frame_, or in raw_ (a data frame)
  int need_ = -1;                    // -1 while the header is due, else the body length
  int got_ = 0;                      // 0 <= got_ <= (need_ == -1 ? 2 : need_)
  bool is_cmd_ = false;
  bool compressed_ = false;          // only ever set for a data frame
  frame_inflater inflater_;          // opened at the first compressed frame
  rate_bucket rate_;
  std::unique_ptr<unsigned char[]> raw_; // IN_RAW_SIZE: read ahead, still as it came
  size_t raw_pos_ = 0;             // first byte not taken; raw_pos_ <= raw_len_
  size_t raw_len_ = 0;
  unsigned long reads_ = 0;
};

class frame_writer {
public:
  // open - the output buffer allocated, nothing queued or pending.
  void open();
  // close - buffer and queue freed.
  void close();
  // queue - one command frame of code with the text text1 followed by text2, enciphered
  // with keys (null: no cipher).
  void queue(int code, const char* text1, const char* text2, crypt_keys* keys);
  // queued - command frames wait to be batched.
  bool queued() const { return !queue_.empty(); }
  const std::vector<queued_cmd>& queued_frames() const { return queue_; }
  // drop_queued - forget the frames not batched yet.
  void drop_queued();
  // pending - bytes of the output buffer not sent yet.
  bool pending() const { return left_ > 0; }
  int left() const { return left_; }
  // batch - move as many queued frames as fit into the output buffer; false when one is
  // too large for any frame (logged). Only while nothing is pending.
  bool batch();
  // batch_behind - move all queued frames behind the pending bytes, which are not sent
  // at all yet, when they fit there together (room_behind); false leaves them queued.
  bool batch_behind();
  // data_buffer - room for one data frame, header included; data_ready(len) makes its
  // first len bytes (enciphered by then) the pending output. Only while nothing is
  // pending and nothing is queued, so the key stream runs over the frames in wire order.
  unsigned char* data_buffer();
  void data_ready(size_t len);
  // room_behind - bytes a further data frame may take right behind the pending ones,
  // which are not sent at all yet (0 once a write took some); data_behind() is where it
  // is built, and data_ready_behind(len) adds its first len bytes to the pending output.
  size_t room_behind() const { return pos_ == 0 ? frame_.size() - static_cast<size_t>(left_) : 0; }
  unsigned char* data_behind() { return frame_.data() + left_; }
  void data_ready_behind(size_t len);
  // send - one write of the pending bytes.
  io_step send(transport& io);

  // Compression: the mode, noted where compression goes off after the session was in it
  // (the framing stays for the session, even when the remote asked for no more compressed
  // frames); the deflater, and
  // the file whose blocks it is trying (null: none yet, a new stream was opened, or that
  // file's end went out).
  void note_compression_mode() { compression_mode_ = true; }
  bool compression_mode() const { return compression_mode_; }
  block_deflater& deflater() { return deflater_; }
  const void* deflated_file = nullptr;
  // rate - the limit on this side's data frames.
  rate_bucket& rate() { return rate_; }
  // rate_set - the session's limits have been set (from the node, after the login).
  bool rate_set = false;

private:
  bool compression_mode_ = false;
  block_deflater deflater_;
  rate_bucket rate_;
  std::vector<unsigned char> frame_; // OUT_BUF_SIZE
  size_t pos_ = 0;                   // next byte to send
  int left_ = 0;                     // bytes from pos_ on; pos_ + left_ <= OUT_BUF_SIZE
  std::vector<queued_cmd> queue_;    // in the order they go out
};
