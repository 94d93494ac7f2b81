// compress_test.cpp - blocks of a file deflated into frame bodies (one stream each, as
// compress() makes it, filling but never passing a frame, only when they shrink, and no
// more tries for a file after blocks that do not) and bodies inflated under the bound.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/compress.hpp"

namespace {

using bytes = std::vector<unsigned char>;

// message_text - n bytes of something like netmail: words of a small vocabulary in lines.
bytes message_text(size_t n, uint32_t seed = 1) {
  static const char* const words[] = {"the",   "echo",  "area", "message", "node",  "point",
                                      "hello", "sysop", "net",  "reply",   "quoted", "from",
                                      "to",    "about", "this", "tosser",  "packet", "and"};
  bytes out;
  uint32_t x = seed;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    std::string w = words[(x >> 16) % (sizeof words / sizeof words[0])];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back((x >> 8) % 11 == 0 ? '\r' : ' ');
  }
  out.resize(n);
  return out;
}

bytes noise(size_t n, uint32_t seed = 7) {
  bytes out(n);
  uint64_t x = seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<unsigned char>(x);
  }
  return out;
}

// inflated - what zlib makes of a body.
bytes inflated(const unsigned char* body, size_t len) {
  bytes out(INFLATED_MAX);
  uLongf n = out.size();
  EXPECT_EQ(uncompress(out.data(), &n, body, len), Z_OK);
  out.resize(n);
  return out;
}

TEST(BlockDeflater, TextFillsOneFrameWithAStreamAsCompressMakesIt) {
  block_deflater d;
  ASSERT_TRUE(d.open(1));
  bytes text = message_text(1 << 20);
  size_t at = 0, frames = 0;
  while (at < text.size()) {
    size_t n = d.block_size(text.size() - at);
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, INFLATED_MAX);
    bytes body(COMPRESSED_BODY_MAX);
    size_t used = 0;
    size_t len = d.compress(text.data() + at, n, body.data(), &used);
    ASSERT_GT(len, 0u);
    ASSERT_LE(len, COMPRESSED_BODY_MAX);
    ASSERT_GT(used, 0u);
    ASSERT_LE(used, n);
    // byte for byte what compress2 makes of the same block
    bytes ref(compressBound(used));
    uLongf rlen = ref.size();
    ASSERT_EQ(compress2(ref.data(), &rlen, text.data() + at, used, 1), Z_OK);
    ASSERT_EQ(bytes(body.begin(), body.begin() + static_cast<long>(len)),
              bytes(ref.begin(), ref.begin() + static_cast<long>(rlen)));
    EXPECT_EQ(inflated(body.data(), len),
              bytes(text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at + used)));
    // blocks large enough to compress well (all but the file's tail)
    if (at + used < text.size()) {
      EXPECT_GE(used, 16384u);
    }
    at += used;
    ++frames;
  }
  EXPECT_LE(frames, (text.size() / 16384) / 2) << "blocks too small";
}

TEST(BlockDeflater, TextThatShrinksLittleIsCutToFitAFrame) {
  // about 2:1: a full block does not fit one frame, a smaller share of it does
  bytes mixed = message_text(INFLATED_MAX);
  bytes rnd = noise(INFLATED_MAX);
  for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = rnd[i];
  block_deflater d;
  ASSERT_TRUE(d.open(6));
  bytes body(COMPRESSED_BODY_MAX);
  size_t used = 0;
  size_t len = d.compress(mixed.data(), mixed.size(), body.data(), &used);
  ASSERT_GT(len, 0u);
  EXPECT_LE(len, COMPRESSED_BODY_MAX);
  EXPECT_LT(used, mixed.size());
  EXPECT_LT(len, used);
  EXPECT_EQ(inflated(body.data(), len), bytes(mixed.begin(), mixed.begin() + static_cast<long>(used)));
  // the next block is offered about what fitted
  EXPECT_LE(d.block_size(1 << 20), used + used / 4);
}

TEST(BlockDeflater, BytesThatDoNotShrinkGoPlainAndAFileGivesUpAfterAFew) {
  block_deflater d;
  ASSERT_TRUE(d.open(1));
  bytes rnd = noise(INFLATED_MAX);
  bytes body(COMPRESSED_BODY_MAX);
  size_t used = 1;
  for (int i = 0; i < NO_SHRINK_LIMIT; ++i) {
    ASSERT_TRUE(d.trying());
    EXPECT_EQ(d.compress(rnd.data(), 4096, body.data(), &used), 0u);
    EXPECT_EQ(used, 0u);
  }
  EXPECT_FALSE(d.trying());
  // even text is not tried any more in this file; the next file is tried again
  bytes text = message_text(4096);
  EXPECT_EQ(d.compress(text.data(), text.size(), body.data(), &used), 0u);
  d.new_file();
  EXPECT_TRUE(d.trying());
  EXPECT_GT(d.compress(text.data(), text.size(), body.data(), &used), 0u);
  EXPECT_EQ(used, text.size());

  // a block that shrinks in between starts the count anew
  for (int i = 0; i < NO_SHRINK_LIMIT - 1; ++i) d.compress(rnd.data(), 4096, body.data(), &used);
  EXPECT_GT(d.compress(text.data(), text.size(), body.data(), &used), 0u);
  for (int i = 0; i < NO_SHRINK_LIMIT - 1; ++i) d.compress(rnd.data(), 4096, body.data(), &used);
  EXPECT_TRUE(d.trying());

  // a block too small to shrink (the stream's header and check sum alone are 6 bytes)
  d.new_file();
  EXPECT_EQ(d.compress(text.data(), 5, body.data(), &used), 0u);
}

TEST(BlockDeflater, ARunOfFilesThatDoNotShrinkIsProbedOnlyNowAndThen) {
  block_deflater d;
  ASSERT_TRUE(d.open(1));
  bytes rnd = noise(1024);
  bytes text = message_text(1024);
  bytes body(COMPRESSED_BODY_MAX);
  size_t used = 0;
  // files of one block each, none of which shrinks
  for (int i = 0; i < FILES_MISSED_LIMIT; ++i) {
    d.new_file();
    ASSERT_TRUE(d.trying()) << i;
    EXPECT_EQ(d.compress(rnd.data(), rnd.size(), body.data(), &used), 0u);
  }
  // from now on a file is tried only at its turn of the probes
  int tried = 0;
  for (unsigned long i = 0; i < 2 * FILES_REPROBE_EVERY; ++i) {
    d.new_file();
    if (!d.trying()) continue;
    ++tried;
    EXPECT_EQ(d.compress(rnd.data(), rnd.size(), body.data(), &used), 0u);
  }
  EXPECT_EQ(tried, 2);
  // a probe that shrinks ends the run: every file is tried again
  for (int probed = 0; probed == 0;) {
    d.new_file();
    if (!d.trying()) continue;
    probed = 1;
    EXPECT_GT(d.compress(text.data(), text.size(), body.data(), &used), 0u);
  }
  for (int i = 0; i < 3; ++i) {
    d.new_file();
    EXPECT_TRUE(d.trying()) << i;
  }
  // opened anew (the next session), nothing is remembered
  for (int i = 0; i < FILES_MISSED_LIMIT; ++i) {
    d.new_file();
    d.compress(rnd.data(), rnd.size(), body.data(), &used);
  }
  ASSERT_TRUE(d.open(1));
  EXPECT_TRUE(d.trying());
}

TEST(FrameInflater, WholeStreamsOnlyAndNoMoreThanTheBound) {
  auto deflated = [](const bytes& in) {
    bytes out(compressBound(in.size()));
    uLongf n = out.size();
    EXPECT_EQ(compress2(out.data(), &n, in.data(), in.size(), 9), Z_OK);
    out.resize(n);
    return out;
  };
  bytes text = message_text(20000);
  bytes good = deflated(text);
  bytes cut(good.begin(), good.end() - 5);
  bytes flipped = good;
  flipped[flipped.size() / 2] ^= 0x55;
  bytes bad_sum = good;
  bad_sum.back() ^= 1;
  bytes behind = good;
  behind.push_back(0);
  bytes full = deflated(bytes(INFLATED_MAX, 'z'));
  bytes over = deflated(bytes(INFLATED_MAX + 1, 'z'));
  bytes bomb = deflated(bytes(10 << 20, 0));

  struct Case {
    const char* what;
    const bytes* body;
    frame_inflater::result want;
    size_t len;
  };
  const bytes empty;
  for (const Case& c : {Case{"good", &good, frame_inflater::result::ok, text.size()},
                        Case{"at the bound", &full, frame_inflater::result::ok, INFLATED_MAX},
                        Case{"one past", &over, frame_inflater::result::too_big, 0},
                        Case{"10 MiB of zeros", &bomb, frame_inflater::result::too_big, 0},
                        Case{"cut short", &cut, frame_inflater::result::corrupt, 0},
                        Case{"damaged", &flipped, frame_inflater::result::corrupt, 0},
                        Case{"bad check sum", &bad_sum, frame_inflater::result::corrupt, 0},
                        Case{"bytes behind", &behind, frame_inflater::result::corrupt, 0},
                        Case{"empty body", &empty, frame_inflater::result::corrupt, 0}}) {
    SCOPED_TRACE(c.what);
    frame_inflater in;
    ASSERT_TRUE(in.open());
    size_t len = 1;
    EXPECT_EQ(in.inflate(c.body->data(), c.body->size(), &len), c.want);
    EXPECT_EQ(len, c.len);
    EXPECT_NE(in.why(), nullptr);
    // the stream serves the next frame whatever became of this one
    EXPECT_EQ(in.inflate(good.data(), good.size(), &len), frame_inflater::result::ok);
    ASSERT_EQ(len, text.size());
    EXPECT_EQ(bytes(in.out(), in.out() + len), text);
  }
}

} // namespace
