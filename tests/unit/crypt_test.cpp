// crypt_test.cpp - the session cipher: keying of both sides, round trips, pieces, and a
// stream of frames. (tests/e2e/test_cipher_crosscheck.py checks the cipher itself
// against an independent decrypter.)
#include "protocol/crypt.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Compares the whole cipher state. Two equal states produce the same key stream from there on, so
// the tests use this to show that two sides are still in step.
bool operator==(const crypt_keys& a, const crypt_keys& b) {
  return a.k[0] == b.k[0] && a.k[1] == b.k[1] && a.k[2] == b.k[2];
}

// Repeatable pseudo-random bytes: the same length and seed give the same data. The unsigned
// arithmetic wraps by design, and the byte is taken from bits 16 to 23 because the lowest bits of
// such a generator repeat after very few steps.
std::vector<unsigned char> pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    v[i] = static_cast<unsigned char>(seed >> 16);
  }
  return v;
}

TEST(Crc32Table, IsTheReflectedPolynomialTable) {
  EXPECT_EQ(crc_32_tab[0], 0u);
  EXPECT_EQ(crc_32_tab[1], 0x77073096u);
  // Entry 128 is the polynomial itself: the single set bit reaches the bottom only on the last of
  // the eight shifts, so it is mixed in once.
  EXPECT_EQ(crc_32_tab[128], 0xEDB88320u);
  EXPECT_EQ(crc_32_tab[255], 0x2D02EF8Du);
  // The check value of CRC-32 over "123456789".
  uint32_t crc = 0xffffffffu;
  for (const char* p = "123456789"; *p; p++)
    crc = crc_32_tab[(crc ^ static_cast<unsigned char>(*p)) & 0xff] ^ (crc >> 8);
  EXPECT_EQ(crc ^ 0xffffffffu, 0xCBF43926u);
}

TEST(CryptKeys, InitialKeysAndTheLowByteRule) {
  crypt_keys k;
  init_keys(k, "");
  EXPECT_EQ(k.k[0], 0x12345678u);
  EXPECT_EQ(k.k[1], 0x23456789u);
  EXPECT_EQ(k.k[2], 0x34567890u);

  crypt_keys a = k, b = k;
  // update_keys hands its argument back whole, but only the low byte goes into the keys: 0x141 and
  // 0x41 lead to the same state.
  EXPECT_EQ(update_keys(a, 0x141), 0x141);
  update_keys(b, 0x41);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == k);

  crypt_keys c;
  // 0x41 is the letter A, so keying with "A" must equal one update of the initial keys.
  init_keys(c, "A");
  EXPECT_TRUE(a == c);

  crypt_keys before = c;
  // Asking for the key-stream byte does not advance the keys; only update_keys does. Two calls in
  // a row therefore give the same value, in the range 0 to 255.
  int ks = decrypt_byte(c);
  EXPECT_EQ(decrypt_byte(c), ks);
  EXPECT_TRUE(c == before);
  EXPECT_GE(ks, 0);
  EXPECT_LE(ks, 255);
}

// What one side sends with must be what the other receives with, while the two directions of one
// side differ. The calling side sends with keys from the bare password and receives with keys from
// the prefixed one; the answering side has them the other way round.
TEST(CryptKeys, BothSidesAgreePerDirection) {
  for (const char* pw : {"secret", "", "a-much-longer-password-of-forty-chars!!"}) {
    crypt_keys call_tx, call_rx, ans_tx, ans_rx;
    key_session(call_tx, call_rx, pw, true);
    key_session(ans_tx, ans_rx, pw, false);
    EXPECT_TRUE(call_tx == ans_rx) << pw;
    EXPECT_TRUE(call_rx == ans_tx) << pw;
    EXPECT_FALSE(call_tx == call_rx) << pw;

    crypt_keys plain, prefixed;
    init_keys(plain, pw);
    init_keys(prefixed, (std::string(CRYPT_DIRECTION_PREFIX) + pw).c_str());
    EXPECT_TRUE(call_tx == plain) << pw;
    EXPECT_TRUE(call_rx == prefixed) << pw;
  }
}

TEST(CryptKeys, EmptyPasswordGivesInitialKeysAndPrefixKeys) {
  crypt_keys tx, rx, initial, prefix;
  key_session(tx, rx, "", true);
  // A null password is accepted and leaves the keys in their initial state.
  init_keys(initial, nullptr);
  init_keys(prefix, CRYPT_DIRECTION_PREFIX);
  EXPECT_TRUE(tx == initial);
  EXPECT_TRUE(rx == prefix);
  EXPECT_EQ(tx.k[0], 0x12345678u);
}

TEST(CryptBuf, EncipherThenDecipherGivesTheBytesBack) {
  for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(1000), size_t(32770)}) {
    auto plain = pattern(n, unsigned(n));
    auto buf = plain;
    // Each call advances the keys it is given, so enciphering and deciphering need a copy each,
    // both starting from the same state.
    crypt_keys enc, dec;
    init_keys(enc, "pw");
    init_keys(dec, "pw");
    encrypt_buf(buf.data(), buf.size(), enc);
    // A very short buffer could encipher to itself by chance, and an empty one has to stay equal,
    // so the difference is only demanded from 16 bytes on.
    if (n >= 16) {
      EXPECT_NE(buf, plain) << n;
    }
    decrypt_buf(buf.data(), buf.size(), dec);
    EXPECT_EQ(buf, plain) << n;
    // Both directions feed the keys with the plaintext, so after the same data both copies end in
    // the same state.
    EXPECT_TRUE(enc == dec) << n;
  }
}

TEST(CryptBuf, WrongKeysGiveGarbage) {
  auto plain = pattern(64, 3);
  auto buf = plain;
  crypt_keys enc, dec;
  init_keys(enc, "pw");
  // The passwords differ only in the case of one letter, which is enough to change the stream.
  init_keys(dec, "pW");
  encrypt_buf(buf.data(), buf.size(), enc);
  decrypt_buf(buf.data(), buf.size(), dec);
  EXPECT_NE(buf, plain);
}

TEST(CryptBuf, PiecesDecipherLikeTheWhole) {
  auto plain = pattern(5000, 11);
  auto whole = plain;
  crypt_keys k;
  init_keys(k, "pw");
  encrypt_buf(whole.data(), whole.size(), k);

  // Enciphered in pieces: the same stream.
  for (size_t piece : {size_t(1), size_t(3), size_t(2048)}) {
    auto buf = plain;
    // Every piece size starts again from the password, since the previous round left the keys at
    // the end of the stream.
    init_keys(k, "pw");
    // The last piece may be short: 5000 bytes in pieces of 2048 are 2048, 2048 and 904.
    for (size_t off = 0; off < buf.size(); off += piece)
      encrypt_buf(buf.data() + off, std::min(piece, buf.size() - off), k);
    EXPECT_EQ(buf, whole) << piece;
  }

  // Deciphered in uneven pieces, as a socket may deliver it.
  auto buf = whole;
  init_keys(k, "pw");
  size_t off = 0, step = 1;
  while (off < buf.size()) {
    size_t n = std::min(step, buf.size() - off);
    decrypt_buf(buf.data() + off, n, k);
    off += n;
    // Runs through 1, 4, 13, 40, 121, 364, 93 and so on. The added 1 keeps the step from becoming
    // 0, which would stop the loop from advancing.
    step = step * 3 % 1000 + 1;
  }
  EXPECT_EQ(buf, plain);
}

// Ten frames, commands and data alternating, in both directions of one session:
// the sender enciphers each whole frame, the reader deciphers the two header bytes,
// then the body in pieces.
TEST(CryptBuf, StreamOfFramesComesBackUnchanged) {
  const char* pw = "frame-pass";
  crypt_keys call_tx, call_rx, ans_tx, ans_rx;
  key_session(call_tx, call_rx, pw, true);
  key_session(ans_tx, ans_rx, pw, false);

  for (int dir = 0; dir < 2; dir++) {
    // References, not copies: the keys have to run on from frame to frame, as they do within a
    // session.
    crypt_keys& tx = dir == 0 ? call_tx : ans_tx;
    crypt_keys& rx = dir == 0 ? ans_rx : call_rx;
    std::vector<std::vector<unsigned char>> frames;
    std::vector<unsigned char> wire;
    for (int i = 0; i < 10; i++) {
      bool command = i % 2 == 0;
      std::vector<unsigned char> body;
      if (command) {
        std::string text = "FILE name" + std::to_string(i) + ".pkt 1234 5678 0";
        body.push_back(static_cast<unsigned char>(i % 11)); // command code
        body.insert(body.end(), text.begin(), text.end());
      } else {
        // Data bodies grow from 800 bytes (i = 1) to 6400 (i = 9), well within the 15 bits of the
        // length.
        body = pattern(size_t(100 + 700 * i), unsigned(i));
      }
      // The top bit of the first byte marks a command; the other 15 bits hold the body length,
      // high byte first. A data body of 6400 = 0x1900 bytes gets the header 19 00.
      std::vector<unsigned char> frame = {
          static_cast<unsigned char>((command ? 0x80 : 0) | (body.size() >> 8)),
          static_cast<unsigned char>(body.size() & 0xff)};
      frame.insert(frame.end(), body.begin(), body.end());
      // The plain frame is kept before the next step enciphers it in place.
      frames.push_back(frame);
      encrypt_buf(frame.data(), frame.size(), tx);
      wire.insert(wire.end(), frame.begin(), frame.end());
    }

    size_t off = 0;
    for (const auto& expect : frames) {
      ASSERT_LE(off + 2, wire.size());
      // The length is unreadable until these two bytes are deciphered, and the body has to follow
      // with the same keys. Deciphering a byte twice or skipping one would put the rest of the
      // stream out of step.
      decrypt_buf(&wire[off], 2, rx);
      size_t len = size_t(wire[off] & 0x7f) << 8 | wire[off + 1];
      ASSERT_EQ(len + 2, expect.size());
      size_t body = off + 2;
      for (size_t got = 0; got < len;) {
        // An 800-byte body is taken as 333, 333 and 134 bytes.
        size_t n = std::min<size_t>(len - got, 333);
        decrypt_buf(&wire[body + got], n, rx);
        got += n;
      }
      EXPECT_TRUE(std::equal(expect.begin(), expect.end(), wire.begin() + long(off)));
      off += expect.size();
    }
    EXPECT_EQ(off, wire.size());
    EXPECT_TRUE(tx == rx) << dir;
  }
}

// The byte-at-a-time definition the buffer functions must match: key-stream byte, then
// the keys fed with the plaintext.
void reference_encrypt(std::vector<unsigned char>& buf, crypt_keys& keys) {
  for (auto& c : buf) {
    // The key-stream byte is fetched before the update, and the update must see c while it is
    // still plaintext.
    int ks = decrypt_byte(keys);
    update_keys(keys, c);
    c = static_cast<unsigned char>(c ^ ks);
  }
}
void reference_decrypt(std::vector<unsigned char>& buf, crypt_keys& keys) {
  for (auto& c : buf) {
    // Here the byte has to be deciphered first, because the keys are fed with the plaintext and
    // not with what arrived.
    c = static_cast<unsigned char>(c ^ decrypt_byte(keys));
    update_keys(keys, c);
  }
}

// Any key state (not only those a password leads to), any length, any split into pieces:
// the buffer functions give the same bytes and the same keys as the definition.
TEST(CryptBuf, MatchesTheByteByByteDefinition) {
  unsigned seed = 1;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // Swaps the halves so that the better mixed upper bits come to the bottom, where the remainder
    // for the cut below uses them.
    return (seed >> 16) | (seed << 16);
  };
  // Lengths on and around powers of two, up to 32769: the longest body 15 bits can describe plus
  // its two header bytes.
  for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(8), size_t(15),
                   size_t(16), size_t(17), size_t(255), size_t(4096), size_t(32767 + 2)}) {
    for (int round = 0; round < 20; round++) {
      crypt_keys start{{next(), next(), next()}};
      auto plain = pattern(n, next());
      std::vector<unsigned char> expect = plain;
      crypt_keys expect_keys = start;
      reference_encrypt(expect, expect_keys);

      std::vector<unsigned char> got = plain;
      crypt_keys keys = start;
      // The cut lies between 0 and n - 1, so the first piece may be empty but the second never is.
      size_t cut = n > 1 ? next() % n : 0;
      encrypt_buf(got.data(), cut, keys);
      encrypt_buf(got.data() + cut, n - cut, keys);
      ASSERT_EQ(got, expect) << n << " " << round;
      ASSERT_TRUE(keys == expect_keys) << n << " " << round;

      // Deciphering arbitrary bytes, not only what was enciphered with these keys.
      std::vector<unsigned char> cipher = pattern(n, next());
      expect = cipher;
      expect_keys = start;
      reference_decrypt(expect, expect_keys);
      got = cipher;
      // The keys go back to the start state, because the enciphering above has moved them on.
      keys = start;
      decrypt_buf(got.data(), cut, keys);
      decrypt_buf(got.data() + cut, n - cut, keys);
      ASSERT_EQ(got, expect) << n << " " << round;
      ASSERT_TRUE(keys == expect_keys) << n << " " << round;
    }
  }
}

// Fixed bytes of a keyed stream: what a peer of an earlier build enciphered and expects.
TEST(CryptBuf, KnownStream) {
  // Without the i >> 8 term the input would repeat every 256 bytes; with it, neighbouring blocks
  // differ.
  std::vector<unsigned char> buf(70001);
  for (size_t i = 0; i < buf.size(); i++)
    buf[i] = static_cast<unsigned char>((i * 131 + 7) ^ (i >> 8));
  auto crc32 = [](const std::vector<unsigned char>& v) {
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : v) crc = crc_32_tab[(crc ^ c) & 0xff] ^ (crc >> 8);
    return crc ^ 0xffffffffu;
  };
  crypt_keys tx, rx;
  key_session(tx, rx, "kat-password", true);
  encrypt_buf(buf.data(), buf.size(), tx);
  // The first 16 bytes show at once whether the keying is off; the checksum covers the whole
  // buffer and the final keys show that the state was carried to its end.
  const std::vector<unsigned char> head = {0x0c, 0x42, 0x76, 0x73, 0xf6, 0xcc, 0xb5, 0x4a,
                                           0x9a, 0xa1, 0x05, 0x9b, 0x0a, 0xe0, 0x4f, 0x99};
  EXPECT_EQ(std::vector<unsigned char>(buf.begin(), buf.begin() + 16), head);
  EXPECT_EQ(crc32(buf), 0x686c6776u);
  EXPECT_TRUE(tx == (crypt_keys{{0x0fae6929u, 0xc936ade5u, 0xa1d40d1du}}));

  // The same bytes read as what the answering side sent.
  decrypt_buf(buf.data(), buf.size(), rx);
  EXPECT_EQ(crc32(buf), 0xcca82842u);
  EXPECT_TRUE(rx == (crypt_keys{{0xc969ead9u, 0xbe60ae52u, 0x6fa3c9c0u}}));
}

} // namespace
