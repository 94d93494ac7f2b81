// md5b_test.cpp - MD5 and HMAC-MD5 against the published vectors; challenge and
// digest texts.
#include "protocol/md5b.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Writes the high nibble of each byte first, so 0xab gives "ab". The length is passed in because a
// raw digest may hold zero bytes and has no terminator.
std::string hex(const unsigned char* d, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

std::string md5_hex(const std::string& text) {
  MD5_CTX ctx;
  unsigned char d[16];
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  MD5Final(d, &ctx);
  return hex(d, 16);
}

// Takes the text before the key, the order hmac_md5 wants. Both are strings, so swapped arguments
// would still compile and only show up as wrong digests.
std::string hmac_hex(const std::string& text, const std::string& key) {
  unsigned char d[16];
  hmac_md5(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
           reinterpret_cast<const unsigned char*>(key.data()), key.size(), d);
  return hex(d, 16);
}

// Builds a challenge in the layout MD_getChallenge returns: byte 0 holds the count N, then N bytes
// follow, so "abc" becomes {3, 'a', 'b', 'c'}. The count must fit one byte, so the text may be at
// most 255 bytes long.
MD_challenge bytes_challenge(const std::string& bytes) {
  MD_challenge c(bytes.size() + 1);
  c[0] = static_cast<unsigned char>(bytes.size());
  for (size_t i = 0; i < bytes.size(); i++) c[i + 1] = static_cast<unsigned char>(bytes[i]);
  return c;
}

TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    std::string text, digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  // A failure prints the length and not the text, since one case is a million characters long.
  for (const auto& c : cases) EXPECT_EQ(md5_hex(c.text), c.digest) << c.text.size();
}

TEST(Md5, PiecesGiveTheSameDigestAsTheWhole) {
  std::string text;
  // The value wraps modulo 256, and as 7 is odd it repeats only after 256 bytes. Neighbouring
  // 64-byte blocks therefore differ, and a lost or swapped block changes the digest.
  for (int i = 0; i < 1000; i++) text += char(i * 7 + 3);
  const std::string whole = md5_hex(text);
  // The sizes lie around MD5's 64-byte block: some leave a part block waiting between updates, 64
  // fills it exactly, and 65 and 127 run over into the next.
  for (size_t piece : {1u, 55u, 56u, 63u, 64u, 65u, 127u, 999u}) {
    MD5_CTX ctx;
    unsigned char d[16];
    MD5Init(&ctx);
    // The last piece is cut to what is left: with 999 the first update takes 999 bytes and the
    // second takes 1.
    for (size_t off = 0; off < text.size(); off += piece)
      MD5Update(&ctx, reinterpret_cast<const unsigned char*>(text.data()) + off,
                std::min(piece, text.size() - off));
    MD5Final(d, &ctx);
    EXPECT_EQ(hex(d, 16), whole) << piece;
  }
}

TEST(HmacMd5, Rfc2104AndRfc2202Vectors) {
  struct Case {
    std::string key, text, digest;
  } cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      // Keys longer than a block are hashed first.
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
      {"secret", "", "5c06e7b5186364d638528b9271d45f98"},
  };
  // The table lists the key first, as opposed to hmac_hex, which wants the text first.
  for (const auto& c : cases) EXPECT_EQ(hmac_hex(c.text, c.key), c.digest) << c.text;
}

TEST(MdText, ToStringWritesLowerCaseHex) {
  unsigned char bytes[16];
  for (int i = 0; i < 16; i++) bytes[i] = static_cast<unsigned char>(i);
  // 9 characters of "CRAM-MD5-", 32 hex digits, the terminator at index 41 and one guard byte at
  // index 42.
  char out[9 + 32 + 1 + 1];
  std::memset(out, 'x', sizeof out);
  MD_toString(out, 16, bytes);
  EXPECT_STREQ(out, "CRAM-MD5-000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(out[sizeof out - 1], 'x'); // nothing beyond the terminator
  const unsigned char high[] = {0xab, 0xff, 0x90};
  EXPECT_EQ(MD_toString(high, 3), "CRAM-MD5-abff90");
  MD_toString(nullptr, 16, bytes); // must not crash
}

TEST(MdChallenge, ParsesOptWords) {
  struct Case {
    const char* word;
    bool found;
    std::string bytes;
  } cases[] = {
      {"CRAM-MD5-000102ff", true, std::string("\x00\x01\x02\xff", 4)},
      {"CRAM-MD5-ABCDEF", true, "\xab\xcd\xef"},
      {"CRAM-MD5-abcdef", true, "\xab\xcd\xef"},
      {"CRAM-MD5-abc", true, "\xab"},               // odd last digit ignored
      {"CRAM-MD5-12zz34", true, "\x12"},            // counting stops at a non-digit
      {"CRAM-MD5-zz", true, ""},                    // no digit: N = 0, not none
      {"CRAM-MD5x-ab", true, "\xab"},               // the first '-' after MD5
      {"CRAM-MD5-", false, ""},                     // nothing after the '-'
      {"CRAM-MD5", false, ""},                      // no '-'
      {"CRAM-SHA1-abcd", false, ""},                // no MD5
      {"MD5-CRAM-abcd", false, ""},                 // MD5 must follow CRAM
      {"cram-md5-abcd", false, ""},                 // the names count with case
  };
  // An empty vector means no challenge, while a word whose '-' is followed by no hex digit gives a
  // vector of one byte, the count 0. The two must stay apart, because MD_buildDigest refuses the
  // first and accepts the second.
  for (const auto& c : cases) {
    MD_challenge got = MD_getChallenge(c.word);
    if (!c.found) {
      EXPECT_TRUE(got.empty()) << c.word;
      // The checks below read got[0], which an empty vector does not have.
      continue;
    }
    ASSERT_FALSE(got.empty()) << c.word;
    EXPECT_EQ(got[0], c.bytes.size()) << c.word;
    EXPECT_EQ(std::string(got.begin() + 1, got.end()), c.bytes) << c.word;
  }
}

// 33 digits make 16 whole bytes with the odd one dropped, so the vector holds 17 with its count.
// 200 digits would make 100 bytes but are cut to 64, giving 65. The digit pattern repeats every 8
// bytes, so byte 64 ends a repeat and is 0xef.
TEST(MdChallenge, LongHexRunsAreCutAt64Bytes) {
  std::string digits33 = "CRAM-MD5-" + std::string(33, '7');
  MD_challenge c = MD_getChallenge(digits33.c_str());
  ASSERT_EQ(c.size(), 17u);
  EXPECT_EQ(c[0], 16);
  EXPECT_EQ(c[16], 0x77);

  std::string digits200 = "CRAM-MD5-";
  for (int i = 0; i < 200; i++) digits200 += "0123456789abcdef"[i % 16];
  c = MD_getChallenge(digits200.c_str());
  ASSERT_EQ(c.size(), 65u);
  EXPECT_EQ(c[0], 64);
  EXPECT_EQ(c[1], 0x01);
  EXPECT_EQ(c[64], 0xef);
}

TEST(MdChallenge, MadeChallengeHas16BytesAndRoundTrips) {
  const char session[] = "some session record";
  // A null word asks for a new challenge instead of parsing one.
  MD_challenge c = MD_getChallenge(nullptr, session, sizeof session, "peer.example");
  ASSERT_EQ(c.size(), 17u);
  EXPECT_EQ(c[0], 16);
  std::string text = MD_toString(c);
  ASSERT_EQ(text.size(), 41u);
  // The search starts at 9 to skip "CRAM-MD5-", whose capitals and dashes are not in the set.
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 9), std::string::npos);
  EXPECT_EQ(MD_getChallenge(text.c_str()), c);
}

// Same time, same process, same generator state, same ext_rand and session: only the
// system's random bytes tell the two apart.
TEST(MdChallenge, ChallengesDifferWithIdenticalInputs) {
  const char session[] = "identical";
  ext_rand = 12345;
  srand(7);
  MD_challenge a = MD_getChallenge(nullptr, session, sizeof session, "host");
  // Seeding again with 7 puts rand() back where it stood before the first challenge.
  srand(7);
  MD_challenge b = MD_getChallenge(nullptr, session, sizeof session, "host");
  // ext_rand is a global, so it is reset before later tests run.
  ext_rand = 0;
  EXPECT_NE(a, b);
}

// Two session children forked from one manager in the same second.
TEST(MdChallenge, ChallengesOfTwoForkedSessionsDiffer) {
  MD_challenge got[2];
  for (auto& g : got) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      MD_challenge c = MD_getChallenge(nullptr, nullptr, 0, nullptr);
      ssize_t n = write(fds[1], c.data(), c.size());
      // _exit keeps the child from running the test program's exit handlers or flushing output
      // buffers copied from the parent.
      _exit(n == ssize_t(c.size()) ? 0 : 1);
    }
    // With the parent's write end closed, a child that writes nothing makes the read return 0
    // instead of blocking for ever.
    close(fds[1]);
    g.resize(17);
    ASSERT_EQ(read(fds[0], g.data(), g.size()), 17);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(got[0][0], 16);
  EXPECT_NE(got[0], got[1]);
}

TEST(MdChallenge, GetrandWritesAtMost16Bytes) {
  unsigned char buf[20];
  std::memset(buf, 0x5a, sizeof buf);
  getrand(buf, sizeof buf, nullptr, 0, "");
  // The call was told 20 bytes, yet the last four must keep their 0x5a fill.
  for (size_t i = 16; i < sizeof buf; i++) EXPECT_EQ(buf[i], 0x5a) << i;
  unsigned char zeros[16] = {};
  EXPECT_NE(std::memcmp(buf, zeros, 16), 0);
}

TEST(MdChallenge, NoChallengeWithoutTheKernelsRandomBytes) {
  // A source that returns 0 reports failure; getrand then returns 0 too and leaves the buffer
  // alone.
  set_random_source([](unsigned char*, size_t) { return 0; });
  unsigned char buf[16];
  std::memset(buf, 0x5a, sizeof buf);
  EXPECT_EQ(getrand(buf, sizeof buf, nullptr, 0, "peer.example.org"), 0);
  for (unsigned char c : buf) EXPECT_EQ(c, 0x5a); // nothing guessable handed out
  EXPECT_TRUE(MD_getChallenge(nullptr).empty());
  EXPECT_TRUE(MD_random_failed());
  // Null brings back the normal source and clears the failure flag before anything new is drawn.
  // The checks above are EXPECTs, so even when one fails this line still runs and later tests get
  // random bytes.
  set_random_source(nullptr);
  EXPECT_FALSE(MD_random_failed());
  EXPECT_EQ(getrand(buf, sizeof buf, nullptr, 0, ""), 1);
  EXPECT_EQ(MD_getChallenge(nullptr).size(), 17u);
}

// The password is the key and the challenge bytes are the data, without the count byte. That is
// why the digest equals the "Jefe" vector of the HMAC test.
TEST(MdDigest, IsHmacOfChallengeKeyedWithPassword) {
  auto d = MD_buildDigest("Jefe", bytes_challenge("what do ya want for nothing?"));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "CRAM-MD5-750c783e6ab0b503eaa86e310a5db738");

  // A parsed challenge and its bytes agree, whatever the case of the hex.
  auto lower = MD_buildDigest("pw", MD_getChallenge("CRAM-MD5-a1b2c3d4"));
  auto upper = MD_buildDigest("pw", MD_getChallenge("CRAM-MD5-A1B2C3D4"));
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_NE(*lower, *MD_buildDigest("pW", MD_getChallenge("CRAM-MD5-a1b2c3d4")));
}

// The parsed challenge is the single byte 0, so the HMAC runs over no data and matches the
// "secret" vector above. The text is still 9 + 32 = 41 characters.
TEST(MdDigest, EmptyChallengeStillGives41Characters) {
  auto d = MD_buildDigest("secret", MD_getChallenge("CRAM-MD5-zz"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), MD_DIGEST_TEXT_LEN);
  EXPECT_EQ(*d, "CRAM-MD5-5c06e7b5186364d638528b9271d45f98");
}

TEST(MdDigest, MissingPasswordOrChallengeGivesNone) {
  EXPECT_FALSE(MD_buildDigest(nullptr, bytes_challenge("abc")));
  EXPECT_FALSE(MD_buildDigest("pw", MD_challenge{}));
  // A length byte larger than the bytes held does not read past them.
  MD_challenge short_one{200, 'a', 'b', 'c'};
  // The count says 200 but three bytes follow it, so the digest covers just those three, as with a
  // count of 3.
  EXPECT_EQ(MD_buildDigest("pw", short_one), MD_buildDigest("pw", bytes_challenge("abc")));
}

} // namespace
