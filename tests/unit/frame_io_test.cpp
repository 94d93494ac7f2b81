// frame_io_test.cpp - the frame reader and writer over a scripted transport: frames cut
// anywhere by the transport (enciphered too), reading no further than the frame in hand
// needs, and what
// the reader and the writer make of would-block, end of file, errors and partial writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "protocol/crypt.hpp"
#include "protocol/frame_io.hpp"
#include "protocol/protocol.hpp"

namespace {

using bytes = std::vector<unsigned char>;

// script_transport - reads hand out the scripted chunks in turn (an empty chunk is
// io_again; after the script, io_eof or io_error); writes take at most `take' bytes
// each (0: io_again; -1: io_error).
class script_transport final : public transport {
public:
  std::deque<bytes> chunks;
  ssize_t after = io_eof;
  long take = 1 << 20;
  bytes written;
  // Counts refused and end-of-script calls too, so an unchanged count proves that a frame came
  // wholly from bytes read earlier.
  int reads = 0;

  // One call never joins two chunks, so the edges of the script are edges the reader sees. A chunk
  // longer than n stays at the front, less the bytes taken, for the next call.
  ssize_t read(void* buf, size_t n) override {
    ++reads;
    if (chunks.empty()) return after;
    bytes& c = chunks.front();
    if (c.empty()) {
      chunks.pop_front();
      return io_again;
    }
    size_t k = std::min(n, c.size());
    std::copy(c.begin(), c.begin() + static_cast<long>(k), static_cast<unsigned char*>(buf));
    c.erase(c.begin(), c.begin() + static_cast<long>(k));
    // A used-up chunk must go at once: left in place, it would look like an empty one and add a
    // would-block that the script does not hold.
    if (c.empty()) chunks.pop_front();
    return static_cast<ssize_t>(k);
  }
  // Refusals come before the copy, so `written' holds just the bytes reported as taken.
  ssize_t write(const void* buf, size_t n) override {
    if (take < 0) return io_error;
    if (take == 0) return io_again;
    size_t k = std::min(n, static_cast<size_t>(take));
    const auto* p = static_cast<const unsigned char*>(buf);
    written.insert(written.end(), p, p + k);
    return static_cast<ssize_t>(k);
  }
  const char* error_text() const override { return "scripted failure"; }
  int fd() const override { return -1; }
};

// The header is two bytes, high byte first: the top bit marks a command, the other 15 hold the
// body length. A data body of 300 bytes gets 0x01 0x2c. A body over 32767 bytes would spill into
// the command bit.
bytes frame(bool cmd, const std::string& body) {
  bytes f(body.size() + 2);
  f[0] = static_cast<unsigned char>((cmd ? 0x80 : 0) | (body.size() >> 8));
  f[1] = static_cast<unsigned char>(body.size() & 0xff);
  std::copy(body.begin(), body.end(), f.begin() + 2);
  return f;
}

// Built from the length, not as a C string, because a body may hold zero bytes. The tests call it
// before done_with_frame, while the frame is still in hand.
std::string body_of(frame_reader& r) {
  return std::string(reinterpret_cast<const char*>(r.body()), static_cast<size_t>(r.length()));
}

TEST(FrameReader, AssemblesFramesHoweverTheTransportCutsThem) {
  bytes stream = frame(true, "\x01 2:5020/1@fidonet");
  bytes data = frame(false, std::string(300, 'd'));
  bytes empty = frame(false, "");
  stream.insert(stream.end(), data.begin(), data.end());
  stream.insert(stream.end(), empty.begin(), empty.end());
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, stream.size()}) {
    script_transport io;
    for (size_t i = 0; i < stream.size(); i += piece) {
      size_t end = std::min(stream.size(), i + piece);
      io.chunks.emplace_back(stream.begin() + static_cast<long>(i),
                             stream.begin() + static_cast<long>(end));
      io.chunks.emplace_back(); // would block between the pieces
    }
    // Without the last would-block the script ends right after the data, so the final next() below
    // meets io_eof and not io_again.
    io.chunks.pop_back();
    frame_reader r;
    r.open();
    std::vector<std::pair<bool, std::string>> got;
    // The stream is 20 + 302 + 2 = 324 bytes, so one-byte pieces bring 323 would-blocks. The bound
    // leaves room for them, and a reader that stops advancing fails the count below instead of
    // hanging.
    for (int guard = 0; guard < 2000 && got.size() < 3; ++guard) {
      io_step s = r.next(io, nullptr);
      ASSERT_TRUE(s == io_step::done || s == io_step::again) << piece;
      if (s != io_step::done) continue;
      got.emplace_back(r.is_cmd(), body_of(r));
      r.done_with_frame();
      EXPECT_TRUE(r.header_due());
      EXPECT_EQ(r.got(), 0);
    }
    ASSERT_EQ(got.size(), 3u) << piece;
    EXPECT_EQ(got[0], std::make_pair(true, std::string("\x01 2:5020/1@fidonet")));
    EXPECT_EQ(got[1], std::make_pair(false, std::string(300, 'd')));
    EXPECT_EQ(got[2], std::make_pair(false, std::string()));
    EXPECT_FALSE(r.buffered());
    EXPECT_EQ(r.next(io, nullptr), io_step::eof) << piece;
  }
}

TEST(FrameReader, DataFramesWholeInTheReadAheadOrCutAcrossReadsComeOutTheSame) {
  // Enciphered data frames of many sizes between commands: whether a frame lies whole in
  // what one read brought (taken where it lies) or is cut across reads (assembled), every
  // body and every command comes out as sent, in order.
  std::vector<std::pair<bool, std::string>> sent;
  // 32767 is the longest body that 15 bits can announce, and 0 is a frame complete with its
  // header.
  for (size_t n : {size_t{4096}, size_t{1}, size_t{0}, size_t{300}, size_t{32767}, size_t{4096},
                   size_t{4096}, size_t{17}}) {
    std::string body(n, '\0');
    for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>((i * 31 + n) & 0xff);
    sent.emplace_back(false, body);
    if (n % 2) sent.emplace_back(true, "\x00TRF " + std::to_string(n));
  }
  bytes plain;
  for (const auto& [cmd, body] : sent) {
    bytes f = frame(cmd, body);
    plain.insert(plain.end(), f.begin(), f.end());
  }
  // At 4098 the first chunk is exactly the first frame, a 4096-byte body and its header; at 65536
  // the whole stream is one chunk.
  for (size_t piece : {size_t{1}, size_t{5}, size_t{4098}, size_t{40000}, size_t{65536}}) {
    crypt_keys tx, rx, peer_tx, peer_rx;
    // Keys are made afresh for each piece size, because the cipher state moves on with the bytes.
    // The flag differs between the two ends, so that peer_tx matches rx.
    key_session(tx, rx, "sesame", false);
    key_session(peer_tx, peer_rx, "sesame", true);
    bytes wire = plain;
    // Headers are enciphered along with bodies in one run over the stream, so the reader has to
    // decipher in wire order to find even the next length.
    encrypt_buf(wire.data(), wire.size(), peer_tx);
    script_transport io;
    for (size_t i = 0; i < wire.size(); i += piece)
      io.chunks.emplace_back(wire.begin() + static_cast<long>(i),
                             wire.begin() + static_cast<long>(std::min(wire.size(), i + piece)));
    frame_reader r;
    r.open();
    std::vector<std::pair<bool, std::string>> got;
    for (int guard = 0; guard < 100000 && got.size() < sent.size(); ++guard) {
      // This script has no would-blocks, so a single next() must go on reading until its frame is
      // complete, even at one byte a read.
      ASSERT_EQ(r.next(io, &rx), io_step::done) << piece;
      got.emplace_back(r.is_cmd(), body_of(r));
      r.done_with_frame();
    }
    EXPECT_EQ(got, sent) << piece;
    EXPECT_EQ(r.next(io, &rx), io_step::eof) << piece;
  }
}

TEST(FrameReader, AFrameReadAheadIsTakenWithoutTouchingTheTransport) {
  script_transport io;
  // The explicit length is needed because the body starts with a zero byte, where a plain C string
  // would end.
  bytes two = frame(true, std::string("\x00SYS a", 6));
  bytes b = frame(true, std::string("\x00SYS b", 6));
  two.insert(two.end(), b.begin(), b.end());
  io.chunks.push_back(two);
  frame_reader r;
  r.open();
  ASSERT_EQ(r.next(io, nullptr), io_step::done);
  EXPECT_EQ(body_of(r), std::string("\x00SYS a", 6));
  r.done_with_frame();
  EXPECT_TRUE(r.buffered());
  int reads = io.reads;
  ASSERT_EQ(r.next(io, nullptr), io_step::done);
  EXPECT_EQ(io.reads, reads);
  EXPECT_EQ(body_of(r), std::string("\x00SYS b", 6));
}

TEST(FrameReader, EndAndFailureInsideAFrame) {
  for (ssize_t after : {io_eof, io_error}) {
    script_transport io;
    // The header announces a command body of five bytes, but only one follows.
    io.chunks.push_back(bytes{0x80, 0x05, 0x00});
    io.after = after;
    frame_reader r;
    r.open();
    EXPECT_EQ(r.next(io, nullptr), after == io_eof ? io_step::eof : io_step::error);
    EXPECT_FALSE(r.header_due());
    // Only body bytes count here: of the three that arrived, two were the header.
    EXPECT_EQ(r.got(), 1);
  }
}

TEST(FrameWriter, PendingBytesGoOutInWhateverPiecesTheTransportTakes) {
  frame_writer w;
  w.open();
  w.queue(M_NUL, "SYS ", "kestd test", nullptr);
  w.queue(M_EOB, "", "", nullptr);
  ASSERT_TRUE(w.batch());
  EXPECT_FALSE(w.queued());
  // Two headers of 2 bytes, a first body of 15 (the code, "SYS " and ten characters of text) and a
  // second body that is the code alone: 20 in all.
  ASSERT_EQ(w.left(), 2 + 15 + 2 + 1);

  script_transport io;
  io.take = 0;
  EXPECT_EQ(w.send(io), io_step::again);
  EXPECT_EQ(w.left(), 20);
  io.take = 6;
  EXPECT_EQ(w.send(io), io_step::more);
  EXPECT_EQ(w.left(), 14);
  // An error drops nothing: the 14 bytes left after the write of 6 are still pending, and the next
  // send carries on from there.
  io.take = -1;
  EXPECT_EQ(w.send(io), io_step::error);
  EXPECT_EQ(w.left(), 14);
  io.take = 100;
  EXPECT_EQ(w.send(io), io_step::done);
  EXPECT_FALSE(w.pending());

  bytes expect = frame(true, std::string("\x00SYS kestd test", 15));
  bytes eob = frame(true, "\x05");
  expect.insert(expect.end(), eob.begin(), eob.end());
  // Across the refused, partial and failed sends each byte reached the transport once and in
  // order.
  EXPECT_EQ(io.written, expect);
}

} // namespace
