// frames_test.cpp - the frame layer over a socketpair: reading frames in pieces and ahead
// of their end (the cipher still switching at a frame boundary), skipping bad command
// frames, batching queued commands, data frames of a file, the cipher on both paths, and no
// password in the log.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "protocol/protocol.hpp"
#include "util/tools.hpp"

namespace {

using bytes = std::vector<unsigned char>;

bytes cmd_frame(int code, const std::string& text) {
  size_t n = text.size() + 1;
  bytes f(n + 2);
  f[0] = static_cast<unsigned char>(0x80 | (n >> 8));
  f[1] = static_cast<unsigned char>(n & 0xff);
  f[2] = static_cast<unsigned char>(code);
  std::copy(text.begin(), text.end(), f.begin() + 3);
  return f;
}

bytes data_frame(const bytes& body) {
  bytes f(body.size() + 2);
  f[0] = static_cast<unsigned char>(body.size() >> 8);
  f[1] = static_cast<unsigned char>(body.size() & 0xff);
  std::copy(body.begin(), body.end(), f.begin() + 2);
  return f;
}

class Frames : public ::testing::Test {
protected:
  void SetUp() override {
    settings_reset();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int big = 1 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    init_protocol(&st, fds[0], nullptr);
  }
  void TearDown() override {
    deinit_protocol(&st);
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }

  void peer_write(const bytes& b) {
    ASSERT_EQ(write(fds[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  int peer_pending() {
    int n = 0;
    ioctl(fds[1], FIONREAD, &n);
    return n;
  }
  int our_pending() {
    int n = 0;
    ioctl(fds[0], FIONREAD, &n);
    return n;
  }
  bytes peer_read_all() {
    bytes out;
    int n = peer_pending();
    out.resize(static_cast<size_t>(n));
    if (n > 0) {
      EXPECT_EQ(read(fds[1], out.data(), out.size()), n);
    }
    return out;
  }
  // run send_block until the queue and the output are empty
  void flush() {
    for (int i = 0; i < 1000 && (st.writer.queued() || st.writer.pending()); ++i)
      ASSERT_EQ(send_block(&st), 1);
  }

  int fds[2] = {-1, -1};
  session_state st;
};

TEST_F(Frames, HeaderAndBodyArrivingOneByteAtATime) {
  bytes f = cmd_frame(M_NUL, "SYS Byte By Byte");
  for (size_t i = 0; i < f.size(); ++i) {
    EXPECT_STREQ(st.remote_sysname, "");
    peer_write(bytes{f[i]});
    ASSERT_EQ(recv_block(&st), 1);
  }
  EXPECT_STREQ(st.remote_sysname, "Byte By Byte");
  EXPECT_TRUE(st.reader.header_due());
  EXPECT_EQ(st.reader.got(), 0);
}

TEST_F(Frames, ReadsAheadButHandsOnOneCommandAStep) {
  bytes a = cmd_frame(M_NUL, "SYS first");
  bytes b = cmd_frame(M_NUL, "LOC second");
  bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  peer_write(both);

  // One step reads both frames but hands on only a; b waits in the session.
  ASSERT_EQ(recv_block(&st), 1);
  EXPECT_STREQ(st.remote_sysname, "first");
  EXPECT_TRUE(st.reader.header_due());
  EXPECT_EQ(our_pending(), 0);
  EXPECT_TRUE(input_buffered(&st));
  EXPECT_STREQ(st.remote_location, "");
  ASSERT_EQ(recv_block(&st), 1);
  EXPECT_STREQ(st.remote_location, "second");
  EXPECT_FALSE(input_buffered(&st));
}

TEST_F(Frames, CipherSwitchedOnBetweenFramesReadTogether) {
  // A plain frame and enciphered ones arrive in one piece; the cipher goes on after the
  // first is handled (as a login does), and only the bytes after it are deciphered.
  crypt_keys peer_tx;
  init_keys(peer_tx, "secret");
  bytes plain = cmd_frame(M_NUL, "SYS before");
  bytes ciphered = cmd_frame(M_NUL, "LOC after");
  bytes data = data_frame(bytes(300, 'd'));
  ciphered.insert(ciphered.end(), data.begin(), data.end());
  bytes more = cmd_frame(M_NUL, "ZYZ last");
  ciphered.insert(ciphered.end(), more.begin(), more.end());
  encrypt_buf(ciphered.data(), ciphered.size(), peer_tx);
  bytes wire = plain;
  wire.insert(wire.end(), ciphered.begin(), ciphered.end());
  peer_write(wire);

  ASSERT_EQ(recv_block(&st), 1);
  EXPECT_STREQ(st.remote_sysname, "before");
  ASSERT_TRUE(input_buffered(&st));
  st.phase = session_phase::transfer;
  st.crypt_bits = CRYPT_ON;
  init_keys(st.rx_keys, "secret");
  for (int i = 0; i < 5 && input_buffered(&st); ++i) ASSERT_EQ(recv_block(&st), 1);
  EXPECT_STREQ(st.remote_location, "after");
  EXPECT_STREQ(st.remote_sysop, "last");
  EXPECT_EQ(memcmp(&st.rx_keys, &peer_tx, sizeof peer_tx), 0);
}

TEST_F(Frames, BodySplitOverManyReads) {
  std::string text = "ZYZ " + std::string(3000, 'z');
  bytes f = cmd_frame(M_NUL, text);
  size_t pos = 0;
  for (size_t piece : {1, 2, 500, 7, 1000}) {
    peer_write(bytes(f.begin() + static_cast<long>(pos), f.begin() + static_cast<long>(pos + piece)));
    pos += piece;
    while (our_pending() > 0) ASSERT_EQ(recv_block(&st), 1);
    EXPECT_STREQ(st.remote_sysop, "");
  }
  EXPECT_EQ(st.reader.got(), static_cast<int>(pos) - 2);
  peer_write(bytes(f.begin() + static_cast<long>(pos), f.end()));
  while (our_pending() > 0) ASSERT_EQ(recv_block(&st), 1);
  EXPECT_EQ(std::string(st.remote_sysop), std::string(120, 'z')); // cut to 120
}

TEST_F(Frames, ZeroLengthAndUnknownCommandFramesAreSkipped) {
  bytes stream = {0x80, 0x00};                      // command frame without a code
  bytes unknown = cmd_frame(11, "whatever");         // code 11
  bytes empty_text = cmd_frame(M_NUL, "");           // a body of one byte: empty text
  bytes good = cmd_frame(M_NUL, "SYS after them");
  for (const bytes* b : {&unknown, &empty_text, &good}) stream.insert(stream.end(), b->begin(), b->end());
  peer_write(stream);
  for (int i = 0; i < 20 && !st.remote_sysname[0]; ++i) ASSERT_EQ(recv_block(&st), 1);
  EXPECT_STREQ(st.remote_sysname, "after them");
  EXPECT_EQ(st.batch_cmds, 4); // every command frame counts, skipped ones too
}

TEST_F(Frames, EmptyDataFrameIsCompleteWithItsHeader) {
  st.phase = session_phase::transfer;
  peer_write(data_frame({}));
  ASSERT_EQ(recv_block(&st), 1);
  EXPECT_TRUE(st.reader.header_due()); // done in one step: the next header is due
  peer_write(data_frame(bytes(100, 'x')));
  ASSERT_EQ(recv_block(&st), 1);
  ASSERT_EQ(recv_block(&st), 1);
  EXPECT_TRUE(st.reader.header_due());
}

TEST_F(Frames, PeerClosingBetweenFrames) {
  peer_write(cmd_frame(M_NUL, "SYS x"));
  ASSERT_EQ(recv_block(&st), 1);
  ASSERT_EQ(recv_block(&st), 1);
  close(fds[1]);
  fds[1] = -1;
  EXPECT_EQ(recv_block(&st), 0);
  EXPECT_EQ(st.net_error, 1);
}

TEST_F(Frames, NothingToReadIsNotAnError) {
  EXPECT_EQ(recv_block(&st), 1);
  EXPECT_EQ(st.net_error, 0);
}

TEST_F(Frames, ThreeCommandsGoOutInOneSend) {
  msg_send2(&st, M_NUL, "SYS ", "one");
  msg_send2(&st, M_NUL, "ZYZ two", nullptr);
  msg_sendf(&st, M_NUL, "LOC %s", "three");
  EXPECT_EQ(st.writer.queued_frames().size(), 3u);
  ASSERT_EQ(send_block(&st), 1); // moves the batch, sends nothing
  EXPECT_EQ(peer_pending(), 0);
  EXPECT_TRUE(!st.writer.queued());
  ASSERT_EQ(send_block(&st), 1); // one send
  bytes expect = cmd_frame(M_NUL, "SYS one");
  for (const char* t : {"ZYZ two", "LOC three"}) {
    bytes f = cmd_frame(M_NUL, t);
    expect.insert(expect.end(), f.begin(), f.end());
  }
  EXPECT_EQ(peer_read_all(), expect);
  EXPECT_FALSE(st.writer.pending());
}

TEST_F(Frames, LargeCommandsGoInSeparateBatches) {
  msg_send2(&st, M_NUL, std::string(19999, 'a').c_str(), nullptr); // frame of 20002 bytes
  msg_send2(&st, M_NUL, std::string(14999, 'b').c_str(), nullptr); // frame of 15002 bytes
  ASSERT_EQ(send_block(&st), 1);
  EXPECT_EQ(st.writer.left(), 20002);
  EXPECT_EQ(st.writer.queued_frames().size(), 1u); // the second waits
  while (st.writer.pending()) ASSERT_EQ(send_block(&st), 1);
  ASSERT_EQ(send_block(&st), 1);
  EXPECT_EQ(st.writer.left(), 15002);
  EXPECT_TRUE(!st.writer.queued());
  flush();
  bytes got = peer_read_all();
  ASSERT_EQ(got.size(), 35004u);
  EXPECT_EQ(got[0], 0x80 | (20000 >> 8));
  EXPECT_EQ(got[20002], 0x80 | (15000 >> 8));
}

TEST_F(Frames, FramesTooLargeToShareABatchGoAlone) {
  // Bodies of 32766 and 32767 bytes pass the size check but cannot join a batch.
  for (size_t text : {32765u, 32766u}) {
    msg_send2(&st, M_NUL, "SYS x", nullptr);
    msg_send2(&st, M_NUL, std::string(text, 'q').c_str(), nullptr);
    ASSERT_EQ(send_block(&st), 1);
    EXPECT_EQ(st.writer.left(), 8); // the small one
    while (st.writer.pending()) ASSERT_EQ(send_block(&st), 1);
    ASSERT_EQ(send_block(&st), 1);
    EXPECT_EQ(st.writer.left(), static_cast<int>(text) + 3);
    flush();
    bytes got = peer_read_all();
    ASSERT_EQ(got.size(), 8 + text + 3);
    unsigned hdr = (got[8] << 8) | got[9];
    EXPECT_EQ(hdr, 0x8000u | static_cast<unsigned>(text + 1));
  }
}

TEST_F(Frames, BodyTooLargeForAHeaderEndsTheSession) {
  msg_send2(&st, M_NUL, std::string(32767, 'q').c_str(), nullptr);
  EXPECT_EQ(send_block(&st), 0);
}

TEST_F(Frames, MsgSendfCutsItsTextAt4174) {
  msg_sendf(&st, M_NUL, "%s", std::string(5000, 'c').c_str());
  ASSERT_EQ(st.writer.queued_frames().size(), 1u);
  EXPECT_EQ(st.writer.queued_frames()[0].len, 4174 + 3);
}

TEST_F(Frames, SendWouldBlockChangesNothing) {
  int small = 4096;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  for (int i = 0; i < 64; ++i) msg_send2(&st, M_NUL, std::string(30000, 'w').c_str(), nullptr);
  int blocked = 0;
  for (int i = 0; i < 200 && !blocked; ++i) {
    int left = st.writer.left();
    int sent = peer_pending();
    ASSERT_EQ(send_block(&st), 1);
    if (left > 0 && st.writer.left() == left && peer_pending() == sent) blocked = 1;
  }
  EXPECT_EQ(blocked, 1);
  EXPECT_EQ(st.net_error, 0);
}

TEST_F(Frames, SendFailureSetsNetError) {
  msg_send2(&st, M_NUL, "SYS x", nullptr);
  close(fds[1]);
  fds[1] = -1;
  ASSERT_EQ(send_block(&st), 1);
  EXPECT_EQ(send_block(&st), 0);
  EXPECT_EQ(st.net_error, 1);
}

class FileFrames : public Frames, public ::testing::WithParamInterface<long> {};

TEST_P(FileFrames, FullFramesThenOneEmptyFrame) {
  oblksize = 128;
  long size = GetParam();
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  for (long i = 0; i < size; ++i) fputc(static_cast<int>(i * 7 & 0xff), f);
  rewind(f);
  st.tx_file.fp.reset(f);
  st.tx_file.size = size;
  st.tx_file.netname = "file.bin";

  std::vector<unsigned> lengths;
  bytes body;
  for (int i = 0; i < 100 && (st.tx_file.fp || st.writer.pending()); ++i) {
    ASSERT_EQ(send_block(&st), 1);
    flush();
    bytes got = peer_read_all();
    size_t p = 0;
    while (p + 2 <= got.size()) {
      unsigned n = (got[p] << 8) | got[p + 1];
      EXPECT_EQ(n & 0x8000u, 0u);
      lengths.push_back(n);
      body.insert(body.end(), got.begin() + static_cast<long>(p) + 2,
                  got.begin() + static_cast<long>(p + 2 + n));
      p += 2 + n;
    }
  }
  std::vector<unsigned> expect(static_cast<size_t>(size / 128), 128u);
  if (size % 128) expect.push_back(static_cast<unsigned>(size % 128));
  expect.push_back(0);
  EXPECT_EQ(lengths, expect);
  ASSERT_EQ(body.size(), static_cast<size_t>(size));
  for (long i = 0; i < size; ++i) ASSERT_EQ(body[static_cast<size_t>(i)], (i * 7) & 0xff);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileFrames, ::testing::Values(0L, 256L, 300L));

TEST_F(Frames, ShortReadOfTheFileBeingSentIsFatal) {
  FILE* f = tmpfile();
  fputs("short", f);
  rewind(f);
  st.tx_file.fp.reset(f);
  st.tx_file.size = 1000; // the file shrank after it was announced
  EXPECT_EQ(send_block(&st), 0);
}

TEST_F(Frames, EmptyBlockOnRequest) {
  st.send_empty_block = 1;
  ASSERT_EQ(send_block(&st), 1);
  EXPECT_EQ(st.send_empty_block, 0);
  flush();
  EXPECT_EQ(peer_read_all(), (bytes{0, 0}));
}

TEST_F(Frames, CipheredFramesBothWays) {
  // Keys as the two ends of a session would have them.
  crypt_keys peer_rx, peer_tx;
  key_session(st.tx_keys, st.rx_keys, "sesame", false);
  key_session(peer_tx, peer_rx, "sesame", true);
  st.crypt_bits = CRYPT_ON;

  msg_send2(&st, M_NUL, "SYS secret system", nullptr);
  FILE* f = tmpfile();
  fputs("file data", f);
  rewind(f);
  st.tx_file.fp.reset(f);
  st.tx_file.size = 9;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(send_block(&st), 1);
    flush();
  }
  bytes wire = peer_read_all();
  bytes plain = cmd_frame(M_NUL, "SYS secret system");
  for (const bytes& b : {data_frame(bytes{'f', 'i', 'l', 'e', ' ', 'd', 'a', 't', 'a'}), data_frame({})})
    plain.insert(plain.end(), b.begin(), b.end());
  ASSERT_EQ(wire.size(), plain.size());
  EXPECT_NE(wire, plain);
  decrypt_buf(wire.data(), wire.size(), peer_rx);
  EXPECT_EQ(wire, plain);

  // The remote's frames, enciphered, arriving in odd pieces.
  bytes in = cmd_frame(M_NUL, "LOC far away");
  bytes more = cmd_frame(M_NUL, "ZYZ someone");
  in.insert(in.end(), more.begin(), more.end());
  encrypt_buf(in.data(), in.size(), peer_tx);
  for (size_t p = 0; p < in.size(); p += 3) {
    peer_write(bytes(in.begin() + static_cast<long>(p),
                     in.begin() + static_cast<long>(std::min(p + 3, in.size()))));
    while (our_pending() > 0) ASSERT_EQ(recv_block(&st), 1);
  }
  EXPECT_STREQ(st.remote_location, "far away");
  EXPECT_STREQ(st.remote_sysop, "someone");
}

TEST_F(Frames, DataStepIsBoundedAndCommandsKeepTheirPlace) {
  // Several data frames go out in one step, but no more than the step's share, and a
  // command queued meanwhile goes out between two frames; with the cipher on the key
  // stream still runs over the bytes in wire order.
  crypt_keys peer_rx, peer_tx;
  key_session(st.tx_keys, st.rx_keys, "sesame", false);
  key_session(peer_tx, peer_rx, "sesame", true);
  st.crypt_bits = CRYPT_ON;
  oblksize = 4096;
  const long size = 200000;
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  for (long i = 0; i < size; ++i) fputc(static_cast<int>((i * 13) & 0xff), f);
  rewind(f);
  st.tx_file.fp.reset(f);
  st.tx_file.size = size;

  ASSERT_EQ(send_block(&st), 1);
  int first = peer_pending() + st.writer.left();
  EXPECT_GT(first, 2 * 4098);
  EXPECT_LE(first, static_cast<int>(DATA_STEP_BYTES) + 4098);
  msg_send2(&st, M_NUL, "TRF 1 2", nullptr);
  for (int i = 0; i < 200 && (st.tx_file.fp || st.writer.pending() || st.writer.queued()); ++i)
    ASSERT_EQ(send_block(&st), 1);
  EXPECT_FALSE(st.tx_file.fp);

  bytes wire = peer_read_all();
  decrypt_buf(wire.data(), wire.size(), peer_rx);
  bytes body;
  std::vector<std::string> commands;
  size_t p = 0, command_at = 0;
  while (p + 2 <= wire.size()) {
    unsigned n = ((wire[p] & 0x7fu) << 8) | wire[p + 1];
    ASSERT_LE(p + 2 + n, wire.size());
    if (wire[p] & 0x80) {
      commands.emplace_back(reinterpret_cast<const char*>(&wire[p + 3]), n - 1);
      command_at = body.size();
    } else {
      body.insert(body.end(), wire.begin() + static_cast<long>(p) + 2,
                  wire.begin() + static_cast<long>(p + 2 + n));
    }
    p += 2 + n;
  }
  EXPECT_EQ(p, wire.size());
  EXPECT_EQ(commands, std::vector<std::string>{"TRF 1 2"});
  EXPECT_GT(command_at, 0u);
  EXPECT_LT(command_at, static_cast<size_t>(size));
  ASSERT_EQ(body.size(), static_cast<size_t>(size));
  for (long i = 0; i < size; ++i) ASSERT_EQ(body[static_cast<size_t>(i)], (i * 13) & 0xff);
}

// gathering_transport - the socket, recording the size of each write; it asks for few
// large writes (as TLS does) unless told otherwise.
class gathering_transport final : public transport {
public:
  explicit gathering_transport(int sock, bool gathers = true) : sock_(sock), gathers_(gathers) {}
  ssize_t read(void* buf, size_t n) override { return sock_.read(buf, n); }
  ssize_t write(const void* buf, size_t n) override {
    ssize_t put = sock_.write(buf, n);
    if (put > 0) writes.push_back(static_cast<size_t>(put));
    return put;
  }
  const char* error_text() const override { return sock_.error_text(); }
  int fd() const override { return sock_.fd(); }
  bool gathers_writes() const override { return gathers_; }
  std::vector<size_t> writes;

private:
  socket_transport sock_;
  bool gathers_;
};

// wire_frames - the frames of a byte stream: (is command, body); a torn frame fails.
std::vector<std::pair<bool, bytes>> wire_frames(const bytes& wire) {
  std::vector<std::pair<bool, bytes>> frames;
  size_t p = 0;
  while (p + 2 <= wire.size()) {
    size_t n = ((wire[p] & 0x7fu) << 8) | wire[p + 1];
    EXPECT_LE(p + 2 + n, wire.size());
    if (p + 2 + n > wire.size()) break;
    frames.emplace_back((wire[p] & 0x80) != 0,
                        bytes(wire.begin() + static_cast<long>(p) + 2,
                              wire.begin() + static_cast<long>(p + 2 + n)));
    p += 2 + n;
  }
  EXPECT_EQ(p, wire.size());
  return frames;
}

TEST_F(Frames, FileEndJoinsTheWriteBeforeIt) {
  // A small file goes with its M_FILE in one write; a large one ends with its last two
  // frames and the empty frame in one. The frames stay whole and in order, enciphered in
  // wire order, and the file waits for its M_GOT once it is all in the output.
  struct Case {
    long size;
    size_t writes; // the M_FILE batch with what joined it, then one write per frame
  };
  for (Case c : {Case{0, 1}, Case{1, 1}, Case{1000, 1}, Case{1024, 1}, Case{1025, 2},
                 Case{4000, 4}}) {
    SCOPED_TRACE(c.size);
    TearDown();
    SetUp();
    crypt_keys peer_rx, peer_tx;
    key_session(st.tx_keys, st.rx_keys, "sesame", false);
    key_session(peer_tx, peer_rx, "sesame", true);
    st.crypt_bits = CRYPT_ON;
    auto* io = new gathering_transport(fds[0], false);
    st.io.reset(io);
    oblksize = 1024;
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    for (long i = 0; i < c.size; ++i) fputc(static_cast<int>((i * 5) & 0xff), f);
    rewind(f);
    st.tx_file.fp.reset(f);
    st.tx_file.size = c.size;
    st.tx_file.netname = "f.dat";
    msg_sendf(&st, M_FILE, "f.dat %li 0 0", c.size);
    ASSERT_EQ(send_block(&st), 1); // the batch, with the file's end when it fits
    EXPECT_EQ(st.tx_file.fp.get() == nullptr, c.size <= 1024);
    for (int i = 0; i < 100 && (st.tx_file.fp || st.writer.pending()); ++i)
      ASSERT_EQ(send_block(&st), 1);
    EXPECT_FALSE(st.tx_file.fp);
    ASSERT_EQ(st.unacked.size(), 1u);
    EXPECT_EQ(st.unacked[0].netname, "f.dat");
    EXPECT_EQ(io->writes.size(), c.writes);

    bytes wire = peer_read_all();
    decrypt_buf(wire.data(), wire.size(), peer_rx);
    auto frames = wire_frames(wire);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_TRUE(frames.front().first);
    EXPECT_EQ(frames.front().second[0], M_FILE);
    EXPECT_FALSE(frames.back().first);
    EXPECT_TRUE(frames.back().second.empty());
    bytes body;
    for (size_t i = 1; i + 1 < frames.size(); ++i) {
      EXPECT_FALSE(frames[i].first);
      EXPECT_FALSE(frames[i].second.empty());
      body.insert(body.end(), frames[i].second.begin(), frames[i].second.end());
    }
    ASSERT_EQ(body.size(), static_cast<size_t>(c.size));
    for (long i = 0; i < c.size; ++i) ASSERT_EQ(body[static_cast<size_t>(i)], (i * 5) & 0xff);
  }
}

TEST_F(Frames, FileWaitingForGetIsNotGathered) {
  // In NR mode nothing of the file goes before the remote's M_GET.
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  fputs("data", f);
  rewind(f);
  st.tx_file.fp.reset(f);
  st.tx_file.size = 4;
  st.await_get = true;
  msg_sendf(&st, M_FILE, "f.dat 4 0 -1");
  flush();
  EXPECT_EQ(peer_read_all(), cmd_frame(M_FILE, "f.dat 4 0 -1"));
  EXPECT_TRUE(st.tx_file.fp);
}

TEST_F(Frames, TransportThatGathersGetsWholeFramesInFewerWrites) {
  // The same frames in the same order, enciphered in wire order, but several to a write,
  // and each write starts at a frame; the file's end and its EOF command still follow.
  crypt_keys peer_rx, peer_tx;
  key_session(st.tx_keys, st.rx_keys, "sesame", false);
  key_session(peer_tx, peer_rx, "sesame", true);
  st.crypt_bits = CRYPT_ON;
  auto* io = new gathering_transport(fds[0]);
  st.io.reset(io);
  oblksize = 4096;
  const long size = 100000;
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  for (long i = 0; i < size; ++i) fputc(static_cast<int>((i * 11) & 0xff), f);
  rewind(f);
  st.tx_file.fp.reset(f);
  st.tx_file.size = size;
  for (int i = 0; i < 200 && (st.tx_file.fp || st.writer.pending() || st.writer.queued()); ++i)
    ASSERT_EQ(send_block(&st), 1);
  EXPECT_FALSE(st.tx_file.fp);

  bytes wire = peer_read_all();
  decrypt_buf(wire.data(), wire.size(), peer_rx);
  std::vector<size_t> starts;
  std::vector<unsigned> lengths;
  bytes body;
  size_t p = 0;
  while (p + 2 <= wire.size()) {
    starts.push_back(p);
    unsigned n = ((wire[p] & 0x7fu) << 8) | wire[p + 1];
    ASSERT_LE(p + 2 + n, wire.size());
    if (!(wire[p] & 0x80)) {
      lengths.push_back(n);
      body.insert(body.end(), wire.begin() + static_cast<long>(p) + 2,
                  wire.begin() + static_cast<long>(p + 2 + n));
    }
    p += 2 + n;
  }
  EXPECT_EQ(p, wire.size());
  std::vector<unsigned> expect(static_cast<size_t>(size / 4096), 4096u);
  expect.push_back(static_cast<unsigned>(size % 4096));
  expect.push_back(0);
  EXPECT_EQ(lengths, expect);
  ASSERT_EQ(body.size(), static_cast<size_t>(size));
  for (long i = 0; i < size; ++i) ASSERT_EQ(body[static_cast<size_t>(i)], (i * 11) & 0xff);

  EXPECT_LE(io->writes.size(), expect.size() / 4);
  // the socket took everything: a write leaves no room for one more whole frame
  ASSERT_FALSE(io->writes.empty());
  EXPECT_GT(io->writes[0] + 4098, OUT_BUF_SIZE);
  size_t at = 0;
  for (size_t w : io->writes) {
    EXPECT_TRUE(std::binary_search(starts.begin(), starts.end(), at)) << at;
    at += w;
  }
  EXPECT_EQ(at, wire.size());
}

TEST_F(Frames, PasswordsNeverReachTheLog) {
  char path[] = "/tmp/frames_test_log_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  strnzcpy(logpath, path, sizeof(logpath));
  loglevel = 9;
  msg_send2(&st, M_PWD, "OurSecret", nullptr);
  flush();
  peer_write(cmd_frame(M_PWD, "TheirSecret"));
  EXPECT_EQ(recv_block(&st), 0); // an M_PWD before any address ends the session
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  logpath[0] = 0;
  EXPECT_NE(text.str().find("send message PWD"), std::string::npos);
  EXPECT_NE(text.str().find("rcvd msg PWD"), std::string::npos);
  EXPECT_EQ(text.str().find("Secret"), std::string::npos);
}

} // namespace
