// frame_io.cpp - the frame reader and the frame writer of a session
//
// frame_reader::next    header, then body, from the read-ahead buffer; refilled from the
//                       transport only when empty, and never past the current frame's
//                       bytes when deciphering; a data frame whole in it is not copied
// frame_writer::queue   a command frame into the queue, enciphered at once
// frame_writer::batch   queued frames into the output buffer, up to a frame's length in
//                       all; one too long to share goes alone
// frame_writer::batch_behind
//                       queued frames behind pending bytes none of which went out yet,
//                       all of them when they fit
// frame_writer::send    one write of the pending output
// rate_bucket           set, allowance, wait_ms: the token bucket of a direction
//
// Diagnostics: "size of msg we want to send is too big (%i)" (1); "recvd hdr: %i (%s)",
// "put next msg to obuf, %li", "sending %li byte(s)", "send() done, rc=%i", "data
// transfer would block", "data sent", "partially sent, %li byte(s) left" (7).
#include "protocol/frame_io.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "protocol/protocol.hpp"
#include "util/tools.hpp"

// frame_reader::open - buffers for a new session.
void frame_reader::open() {
  frame_.assign(FRAME_BUF_SIZE, 0);
  body_ = frame_.data();
  if (!raw_) raw_ = std::make_unique_for_overwrite<unsigned char[]>(IN_RAW_SIZE);
  raw_pos_ = raw_len_ = 0;
  need_ = -1;
  got_ = 0;
  is_cmd_ = false;
  compressed_ = false;
}

// frame_reader::close - the buffers go.
void frame_reader::close() {
  std::vector<unsigned char>().swap(frame_);
  raw_.reset();
  body_ = nullptr;
  raw_pos_ = raw_len_ = 0;
  need_ = -1;
  got_ = 0;
  inflater_.close();
}

// frame_reader::fill_raw - what the transport has, into the empty read-ahead buffer.
frame_reader::fill frame_reader::fill_raw(transport& io) {
  ssize_t n = io.read(raw_.get(), IN_RAW_SIZE);
  if (n == io_again) return fill::again;
  if (n == io_eof) return fill::eof;
  if (n < 0) return fill::error;
  raw_pos_ = 0;
  raw_len_ = static_cast<size_t>(n);
  ++reads_;
  return fill::read;
}

// frame_reader::next - move bytes towards the current frame.
io_step frame_reader::next(transport& io, crypt_keys* keys, bool compression) {
  for (;;) {
    int want = need_ == -1 ? 2 : need_;
    if (got_ < want) {
      if (!buffered()) {
        switch (fill_raw(io)) {
        case fill::read: break;
        case fill::again: return io_step::again;
        case fill::eof: return io_step::eof;
        case fill::error: return io_step::error;
        }
      }
      size_t avail = raw_len_ - raw_pos_;
      if (need_ > 0 && !is_cmd_ && got_ == 0 && avail >= static_cast<size_t>(need_)) {
        // The whole body is here: deciphered in place and handed on from there (nothing
        // reads these bytes again).
        body_ = raw_.get() + raw_pos_;
        if (keys) decrypt_buf(body_, static_cast<size_t>(need_), *keys);
        raw_pos_ += static_cast<size_t>(need_);
        got_ = need_;
        return io_step::done;
      }
      size_t take = std::min(avail, static_cast<size_t>(want - got_));
      unsigned char* dst = frame_.data() + got_;
      memcpy(dst, raw_.get() + raw_pos_, take);
      if (keys) decrypt_buf(dst, take, *keys);
      raw_pos_ += take;
      got_ += static_cast<int>(take);
      if (got_ < want) continue;
    }
    if (need_ != -1) return io_step::done;
    is_cmd_ = (frame_[0] & 0x80) != 0;
    compressed_ = compression && !is_cmd_ && (frame_[0] & 0x40) != 0;
    need_ = (frame_[0] & (compression && !is_cmd_ ? 0x3f : 0x7f)) * 256 + frame_[1];
    got_ = 0;
    body_ = frame_.data();
    if (log_wanted(7)) Log(7, "recvd hdr: %i (%s)", need_, is_cmd_ ? "msg" : "data");
    if (need_ == 0) return io_step::done;
  }
}

// frame_reader::done_with_frame - ready for the next header.
void frame_reader::done_with_frame() {
  need_ = -1;
  got_ = 0;
}

// frame_writer::open - an empty output for a new session.
void frame_writer::open() {
  frame_.assign(OUT_BUF_SIZE, 0);
  pos_ = 0;
  left_ = 0;
  queue_.clear();
  compression_mode_ = false;
  deflated_file = nullptr;
  rate_set = false;
}

// frame_writer::close - buffer and queue go.
void frame_writer::close() {
  std::vector<unsigned char>().swap(frame_);
  std::vector<queued_cmd>().swap(queue_);
  pos_ = 0;
  left_ = 0;
  deflater_.close();
  deflated_file = nullptr;
}

// frame_writer::queue - one command frame at the end of the queue.
void frame_writer::queue(int code, const char* text1, const char* text2, crypt_keys* keys) {
  size_t l1 = strlen(text1);
  size_t l2 = strlen(text2);
  queued_cmd cmd;
  cmd.code = static_cast<char>(code);
  cmd.len = static_cast<int>(l1 + l2 + 1);
  cmd.bytes.resize(static_cast<size_t>(cmd.len) + 3);
  unsigned char* p = cmd.bytes.data();
  // A body longer than a header can carry is refused by batch(); the header keeps only
  // 15 bits of it.
  mkhdr(p, (static_cast<unsigned>(cmd.len) & MAX_BLKSIZE) | 0x8000);
  p[2] = static_cast<unsigned char>(code);
  memcpy(p + 3, text1, l1);
  memcpy(p + 3 + l1, text2, l2 + 1);
  cmd.len += 2;
  if (keys) encrypt_buf(p, static_cast<size_t>(cmd.len), *keys);
  queue_.push_back(std::move(cmd));
}

// frame_writer::drop_queued - the queue is emptied unsent.
void frame_writer::drop_queued() { std::vector<queued_cmd>().swap(queue_); }

// frame_writer::batch - as many queued frames as fit into the output buffer. A frame
// whose body fits a header but that cannot share a batch (32768 or 32769 bytes) goes
// alone.
bool frame_writer::batch() {
  pos_ = 0;
  left_ = 0;
  size_t i = 0;
  for (; i < queue_.size(); ++i) {
    const queued_cmd& cmd = queue_[i];
    if (cmd.len - 2 > MAX_BLKSIZE) {
      Log(1, "size of msg we want to send is too big (%i)", cmd.len - 2);
      return false;
    }
    if (cmd.len + left_ > MAX_BLKSIZE && left_ > 0) break;
    if (log_wanted(7)) Log(7, "put next msg to obuf, %li", static_cast<long>(cmd.len));
    memcpy(frame_.data() + left_, cmd.bytes.data(), static_cast<size_t>(cmd.len));
    left_ += cmd.len;
    if (left_ > MAX_BLKSIZE) {
      ++i; // a frame too big to share a batch was sent alone
      break;
    }
  }
  if (i >= queue_.size())
    std::vector<queued_cmd>().swap(queue_);
  else
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

// frame_writer::batch_behind - the queued frames behind the pending bytes, all of them
// or none.
bool frame_writer::batch_behind() {
  size_t need = 0;
  for (const queued_cmd& cmd : queue_) {
    if (cmd.len - 2 > MAX_BLKSIZE) return false; // batch() refuses it
    need += static_cast<size_t>(cmd.len);
  }
  if (queue_.empty() || need > room_behind()) return false;
  for (const queued_cmd& cmd : queue_) {
    if (log_wanted(7)) Log(7, "put next msg to obuf, %li", static_cast<long>(cmd.len));
    memcpy(frame_.data() + left_, cmd.bytes.data(), static_cast<size_t>(cmd.len));
    left_ += cmd.len;
  }
  std::vector<queued_cmd>().swap(queue_);
  return true;
}

// frame_writer::data_buffer - where the next data frame is built.
unsigned char* frame_writer::data_buffer() {
  pos_ = 0;
  left_ = 0;
  return frame_.data();
}

// frame_writer::data_ready - the data frame built in data_buffer() is due.
void frame_writer::data_ready(size_t len) {
  pos_ = 0;
  left_ = static_cast<int>(std::min(len, frame_.size()));
}

// frame_writer::data_ready_behind - the data frame built in data_behind() follows the
// pending ones.
void frame_writer::data_ready_behind(size_t len) {
  left_ += static_cast<int>(std::min(len, room_behind()));
}

// frame_writer::send - one write of what is pending.
io_step frame_writer::send(transport& io) {
  if (log_wanted(7)) Log(7, "sending %li byte(s)", static_cast<long>(left_));
  ssize_t n = io.write(frame_.data() + pos_, static_cast<size_t>(left_));
  if (log_wanted(7)) Log(7, "send() done, rc=%i", n > 0 ? static_cast<int>(n) : -1);
  if (n == io_again || n == io_eof) {
    if (log_wanted(7)) Log(7, "data transfer would block");
    return io_step::again;
  }
  if (n < 0) return io_step::error;
  if (n >= left_) {
    pos_ = 0;
    left_ = 0;
    if (log_wanted(7)) Log(7, "data sent");
    return io_step::done;
  }
  pos_ += static_cast<size_t>(n);
  left_ -= static_cast<int>(n);
  if (log_wanted(7)) Log(7, "partially sent, %li byte(s) left", static_cast<long>(left_));
  return io_step::more;
}

// rate_bucket::set - a new limit, the bucket full.
void rate_bucket::set(long rate, double now) {
  rate_ = rate > 0 ? static_cast<double>(rate) : 0;
  cap_ = std::max(rate_ / 8, 1.0);
  tokens_ = cap_;
  last_ = now;
}

// rate_bucket::refill - what the time since the last look has earned.
void rate_bucket::refill(double now) {
  if (now > last_) tokens_ = std::min(cap_, tokens_ + (now - last_) * rate_);
  last_ = std::max(last_, now);
}

// rate_bucket::allowance - bytes that may pass now.
size_t rate_bucket::allowance(double now) {
  if (!limited()) return SIZE_MAX;
  refill(now);
  return tokens_ > 0 ? static_cast<size_t>(std::ceil(tokens_)) : 0;
}

// rate_bucket::wait_ms - until the bucket holds something again.
int rate_bucket::wait_ms(double now) const {
  if (!limited()) return 0;
  double tokens = std::min(cap_, tokens_ + std::max(0.0, now - last_) * rate_);
  if (tokens > 0) return 0;
  double ms = std::ceil((1 - tokens) * 1000 / rate_);
  return ms > INT_MAX ? INT_MAX : std::max(1, static_cast<int>(ms));
}
