// frames_test.cpp - the frame layer over a socketpair: reading frames in pieces and ahead
// of their end (the cipher still switching at a frame boundary), skipping bad command
// frames, a run of confirmations taken in one step, batching queued commands, data
// frames of a file, the cipher on both paths, compressed data frames both ways, the rate
// limits, and no password in the log.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/ftnnode.hpp"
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
  // cipher_on - the cipher runs, keyed as the two ends of a session would have it.
  void cipher_on(crypt_keys& peer_tx, crypt_keys& peer_rx) {
    key_session(st.tx_keys, st.rx_keys, "sesame", false);
    key_session(peer_tx, peer_rx, "sesame", true);
    st.crypt_bits = CRYPT_ON;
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

TEST_F(Frames, RunOfConfirmationsAndTheFrameAfterItGoInOneStep) {
  // The remote confirms the small files of a write in a run: the run, and the frame that
  // follows it, are handed on in one step; the next command waits as ever.
  st.phase = session_phase::transfer;
  bytes wire;
  for (const bytes& f : {cmd_frame(M_GOT, "a.pkt 1 2"), cmd_frame(M_GOT, "b.pkt 1 2"),
                         cmd_frame(M_NUL, "SYS after"), cmd_frame(M_NUL, "LOC later")})
    wire.insert(wire.end(), f.begin(), f.end());
  peer_write(wire);
  ASSERT_EQ(recv_block(&st), 1);
  EXPECT_STREQ(st.remote_sysname, "after");
  EXPECT_STREQ(st.remote_location, "");
  EXPECT_TRUE(input_buffered(&st));
  ASSERT_EQ(recv_block(&st), 1);
  EXPECT_STREQ(st.remote_location, "later");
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
  cipher_on(peer_tx, peer_rx);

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
  cipher_on(peer_tx, peer_rx);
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

// gathering_transport - the socket, recording the size of each write.
class gathering_transport final : public transport {
public:
  explicit gathering_transport(int sock) : sock_(sock) {}
  ssize_t read(void* buf, size_t n) override { return sock_.read(buf, n); }
  ssize_t write(const void* buf, size_t n) override {
    ssize_t put = sock_.write(buf, n);
    if (put > 0) writes.push_back(static_cast<size_t>(put));
    return put;
  }
  const char* error_text() const override { return sock_.error_text(); }
  int fd() const override { return sock_.fd(); }
  std::vector<size_t> writes;

private:
  socket_transport sock_;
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
  // A small file goes with its M_FILE in one write; a larger one follows in whole frames
  // gathered into one more write, the empty frame with them. The frames stay whole and in order, enciphered in
  // wire order, and the file waits for its M_GOT once it is all in the output.
  struct Case {
    long size;
    size_t writes; // the M_FILE batch with what joined it, then the gathered frames
  };
  for (Case c : {Case{0, 1}, Case{1, 1}, Case{1000, 1}, Case{1024, 1}, Case{1025, 2},
                 Case{4000, 2}}) {
    SCOPED_TRACE(c.size);
    TearDown();
    SetUp();
    crypt_keys peer_rx, peer_tx;
    cipher_on(peer_tx, peer_rx);
    auto* io = new gathering_transport(fds[0]);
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

TEST_F(Frames, WholeFramesGoInFewerWrites) {
  // The same frames in the same order, enciphered in wire order, but several to a write,
  // and each write starts at a frame; the file's end and its EOF command still follow.
  crypt_keys peer_rx, peer_tx;
  cipher_on(peer_tx, peer_rx);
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

// prose - n bytes of text lines of a few dozen words, as mail packets carry.
bytes prose(size_t n) {
  static const std::string words[] = {"Hello", "all,", "the", "echo", "moderator", "says",
                                      "this", "node", "is", "down", "until", "monday.",
                                      "Regards,", "sysop", "of", "the", "point", "net"};
  bytes out;
  for (unsigned i = 0; out.size() < n; ++i) {
    const std::string& w = words[(i * 7 + i / 5) % 18];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back(i % 12 == 11 ? '\r' : ' ');
  }
  out.resize(n);
  return out;
}

bytes scrambled(size_t n) {
  bytes out(n);
  uint32_t x = 2463534242u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<unsigned char>(x >> 3);
  }
  return out;
}

// deflated_frame - a compressed data frame of body, as the remote would make it.
bytes deflated_frame(const bytes& body) {
  bytes z(compressBound(body.size()));
  uLongf n = z.size();
  EXPECT_EQ(compress2(z.data(), &n, body.data(), body.size(), 6), Z_OK);
  EXPECT_LE(n, COMPRESSED_BODY_MAX);
  bytes f(n + 2);
  f[0] = static_cast<unsigned char>(0x40 | (n >> 8));
  f[1] = static_cast<unsigned char>(n & 0xff);
  std::copy(z.begin(), z.begin() + static_cast<long>(n), f.begin() + 2);
  return f;
}

// file_with - a temporary file holding b, at its start.
FILE* file_with(const bytes& b) {
  FILE* f = tmpfile();
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
  rewind(f);
  return f;
}

bytes contents(FILE* f) {
  fflush(f);
  bytes out;
  rewind(f);
  for (int c; (c = fgetc(f)) != EOF;) out.push_back(static_cast<unsigned char>(c));
  return out;
}

TEST_F(Frames, CompressedFramesOutCarryTheFileInFramesOfTheMode) {
  // With oblksize at its largest, every data frame of compression mode is still at most
  // 16383 bytes; text goes deflated (then enciphered), bytes that do not shrink go plain.
  struct Case {
    const char* what;
    bytes file;
    bool shrinks;
  };
  for (const Case& c : {Case{"text", prose(300000), true},
                        Case{"noise", scrambled(300000), false}}) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    crypt_keys peer_rx, peer_tx;
    cipher_on(peer_tx, peer_rx);
    st.compress_bits = COMPRESS_OURS | COMPRESS_REMOTE | COMPRESS_ON;
    oblksize = 32767;
    st.tx_file.fp.reset(file_with(c.file));
    st.tx_file.size = static_cast<long>(c.file.size());
    bytes wire;
    for (int i = 0; i < 1000 && (st.tx_file.fp || st.writer.pending()); ++i) {
      ASSERT_EQ(send_block(&st), 1);
      flush();
      bytes got = peer_read_all();
      wire.insert(wire.end(), got.begin(), got.end());
    }
    ASSERT_FALSE(st.tx_file.fp);
    decrypt_buf(wire.data(), wire.size(), peer_rx);

    bytes file;
    size_t deflated = 0, plain = 0, p = 0;
    while (p + 2 <= wire.size()) {
      ASSERT_EQ(wire[p] & 0x80, 0);
      bool z = (wire[p] & 0x40) != 0;
      size_t n = ((wire[p] & 0x3fu) << 8) | wire[p + 1];
      ASSERT_LE(p + 2 + n, wire.size());
      const unsigned char* body = wire.data() + p + 2;
      if (z) {
        bytes out(INFLATED_MAX);
        uLongf len = out.size();
        ASSERT_EQ(uncompress(out.data(), &len, body, n), Z_OK);
        file.insert(file.end(), out.begin(), out.begin() + static_cast<long>(len));
        ++deflated;
      } else {
        file.insert(file.end(), body, body + n);
        if (n > 0) ++plain;
      }
      p += 2 + n;
    }
    EXPECT_EQ(p, wire.size());
    ASSERT_TRUE(file == c.file);
    EXPECT_EQ(st.tx_file.pos, 0); // the record moved on to unacked
    if (c.shrinks) {
      EXPECT_EQ(plain, 0u);
      EXPECT_LT(wire.size(), c.file.size() * 35 / 100);
    } else {
      EXPECT_EQ(deflated, 0u);
      EXPECT_LE(wire.size(), c.file.size() + c.file.size() / 1000);
    }
  }
}

class CompressedIn : public Frames {
protected:
  void SetUp() override {
    Frames::SetUp();
    st.phase = session_phase::transfer;
    st.compress_bits = COMPRESS_OURS | COMPRESS_REMOTE | COMPRESS_ON;
    cipher_on(peer_tx, peer_rx);
    rx = tmpfile();
    ASSERT_NE(rx, nullptr);
    st.rx_file.fp.reset(rx);
    st.rx_file.netname = "in.txt";
    st.rx_file.size = 1 << 22; // never complete here
  }
  // send - frames of the remote, enciphered, read until the input is used up; the last
  // result of recv_block.
  int send(const std::vector<bytes>& frames) {
    bytes wire;
    for (const bytes& f : frames) wire.insert(wire.end(), f.begin(), f.end());
    encrypt_buf(wire.data(), wire.size(), peer_tx);
    peer_write(wire);
    int rc = 1;
    for (int i = 0; i < 100 && rc == 1 && (our_pending() > 0 || input_buffered(&st)); ++i)
      rc = recv_block(&st);
    return rc;
  }
  crypt_keys peer_rx, peer_tx;
  FILE* rx = nullptr;
};

TEST_F(CompressedIn, FramesReachTheFileInflatedAndCountedInFileBytes) {
  // a command keeps its 15 bits of length in the mode
  bytes a = prose(60000), b = scrambled(1000), c = prose(INFLATED_MAX);
  ASSERT_EQ(send({deflated_frame(a), data_frame(b), cmd_frame(M_NUL, "LOC " + std::string(20000, 'l')),
                  deflated_frame(c)}),
            1);
  EXPECT_EQ(std::string(st.remote_location), std::string(REMOTE_INFO_SIZE - 1, 'l'));
  bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), c.begin(), c.end());
  EXPECT_EQ(st.rx_file.pos, static_cast<long>(want.size()));
  EXPECT_TRUE(contents(rx) == want);
  EXPECT_FALSE(st.writer.queued());
}

TEST_F(CompressedIn, ABodyThatDoesNotInflateWholeEndsTheSessionAndNothingOfItIsKept) {
  bytes good = prose(30000);
  bytes damaged = deflated_frame(prose(20000));
  damaged[damaged.size() / 2] ^= 0xff;
  bytes over = deflated_frame(bytes(INFLATED_MAX + 1, 'x'));
  bytes cut = deflated_frame(prose(20000));
  cut.resize(cut.size() - 4);
  cut[0] = static_cast<unsigned char>(0x40 | ((cut.size() - 2) >> 8));
  cut[1] = static_cast<unsigned char>((cut.size() - 2) & 0xff);
  for (const bytes* bad : {&damaged, &over, &cut}) {
    TearDown();
    SetUp();
    EXPECT_EQ(send({deflated_frame(good), *bad, data_frame(bytes(10, 'z'))}), 0);
    EXPECT_EQ(st.rx_file.pos, static_cast<long>(good.size()));
    EXPECT_TRUE(contents(rx) == good);
    ASSERT_EQ(st.writer.queued_frames().size(), 1u);
    bytes err = st.writer.queued_frames()[0].bytes;
    decrypt_buf(err.data(), err.size() - 1, peer_rx);
    EXPECT_EQ(err[2], M_ERR);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(err.data()) + 3, 26),
              "Bad compressed data frame:");
  }
}

TEST_F(CompressedIn, OutOfCompressionModeTheMarkIsPartOfTheLength) {
  st.compress_bits = 0;
  bytes big = scrambled(0x4010);
  ASSERT_EQ(send({data_frame(big)}), 1);
  EXPECT_EQ(st.rx_file.pos, 0x4010);
  EXPECT_TRUE(contents(rx) == big);
}

double fake_now = 0;
double fake_clock() { return fake_now; }

class RateLimited : public Frames {
protected:
  void SetUp() override {
    Frames::SetUp();
    fake_now = 1000;
    set_rate_clock(fake_clock);
    rate_limit = 40000;
    st.phase = session_phase::transfer;
  }
  void TearDown() override {
    set_rate_clock(nullptr);
    Frames::TearDown();
  }
};

TEST_F(RateLimited, DataGoesAtTheRateCommandsAtOnce) {
  oblksize = 4096;
  const long size = 1 << 20;
  st.tx_file.fp.reset(file_with(scrambled(size)));
  st.tx_file.size = size;
  // 10 s of the clock in steps of 10 ms: about 400000 bytes, and no more than the
  // bucket's eighth of a second and one frame ahead of the rate at any time
  size_t sent = 0;
  for (int t = 0; t < 1000; ++t) {
    fake_now = 1000 + t * 0.01;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(send_block(&st), 1);
    sent += peer_read_all().size();
    EXPECT_LE(sent, static_cast<size_t>(40000 * (t * 0.01 + 0.125)) + 4098);
    if (t == 500) {
      // held or not, a command goes out at once
      msg_send2(&st, M_NUL, "TRF 0 0", nullptr);
      ASSERT_EQ(send_block(&st), 1);
      ASSERT_EQ(send_block(&st), 1);
      EXPECT_EQ(peer_read_all(), cmd_frame(M_NUL, "TRF 0 0"));
    }
  }
  EXPECT_GE(sent, 390000u);
  EXPECT_TRUE(tx_held(&st));
  int wait = held_ms(&st);
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, 4098 * 1000 / 40000 + 1);
  fake_now += wait / 1000.0;
  EXPECT_FALSE(tx_held(&st));
}

TEST_F(RateLimited, ReadingStopsWhileTheReadLimitIsUsedUp) {
  st.rx_file.fp.reset(tmpfile());
  st.rx_file.size = 1 << 22;
  bytes frame = data_frame(bytes(4000, 'r'));
  bytes wire;
  for (int i = 0; i < 10; ++i) wire.insert(wire.end(), frame.begin(), frame.end());
  peer_write(wire);
  // the bucket holds 5000 bytes: two frames, then nothing is read
  ASSERT_EQ(recv_block(&st), 1);
  EXPECT_EQ(st.rx_file.pos, 8000);
  EXPECT_TRUE(rx_held(&st));
  ASSERT_EQ(recv_block(&st), 1);
  EXPECT_EQ(st.rx_file.pos, 8000);
  int wait = held_ms(&st);
  EXPECT_GT(wait, 0);
  fake_now += wait / 1000.0;
  EXPECT_FALSE(rx_held(&st));
  for (int t = 0; t < 100 && st.rx_file.pos < 40000; ++t) {
    fake_now += 0.1;
    while (recv_block(&st) == 1 && !rx_held(&st) && (input_buffered(&st) || our_pending() > 0)) {
    }
  }
  EXPECT_EQ(st.rx_file.pos, 40000);
  EXPECT_NEAR(fake_now - 1000, 40000.0 / 40000 - 0.125, 0.25);
}

TEST_F(RateLimited, TheNodesRateBeatsTheSetting) {
  node_info node{};
  node.rate = 1000000;
  st.called_node = &node;
  st.tx_file.fp.reset(file_with(scrambled(100000)));
  st.tx_file.size = 100000;
  ASSERT_EQ(send_block(&st), 1);
  EXPECT_GT(peer_read_all().size() + static_cast<size_t>(st.writer.left()), 60000u);
  st.called_node = nullptr;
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
