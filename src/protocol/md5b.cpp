// md5b.cpp - MD5 (RFC 1321), HMAC-MD5 (RFC 2104) and the CRAM-MD5 texts
//
// Written from the two RFCs; the MD5 core follows the reference code's structure
// (four rounds of sixteen steps over a 64-byte block, little-endian words).
// Diagnostics: "getrand: no bytes from the system's random source: %s" (1); no challenge
// is made then (the time, process and generator values alone could be guessed).
#include "protocol/md5b.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util/raii.hpp"
#include "util/tools.hpp"

int ext_rand = 0;

namespace {

// Shift amounts per round and step.
constexpr unsigned S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// T[i] = floor(2^32 * abs(sin(i + 1))).
constexpr uint32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

constexpr uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// md5_transform - run one 64-byte block into the state.
void md5_transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++)
    x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
           uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (unsigned i = 0; i < 64; i++) {
    uint32_t f;
    unsigned g;
    switch (i / 16) {
    case 0:
      f = (b & c) | (~b & d);
      g = i;
      break;
    case 1:
      f = (b & d) | (c & ~d);
      g = (5 * i + 1) % 16;
      break;
    case 2:
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
      break;
    default:
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
      break;
    }
    uint32_t next = b + rotl(a + f + T[i] + x[g], S[i / 16][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  std::memset(x, 0, sizeof x);
}

// hexval - value of a hex digit, either case; -1 for anything else.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// os_random - fill buf from the kernel's random source; 1 on success.
int os_random(unsigned char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = getrandom(buf + got, len - got, 0);
    if (n > 0) {
      got += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (got == len) return 1;

  // Kernels without the system call still have the device.
  UniqueFd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  got = 0;
  while (got < len) {
    ssize_t n = read(fd.get(), buf + got, len - got);
    if (n > 0) {
      got += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
  return 1;
}

// parse_challenge - the challenge in an OPT word, or empty.
MD_challenge parse_challenge(const char* text) {
  const char* p = std::strstr(text, "CRAM");
  if (!p) return {};
  p = std::strstr(p + 4, "MD5");
  if (!p) return {};
  p = std::strchr(p + 3, '-');
  if (!p || p[1] == '\0') return {};
  p++;

  size_t digits = 0;
  while (digits < 2 * MD_CHALLENGE_MAX && hexval(p[digits]) >= 0) digits++;
  size_t n = digits / 2;

  MD_challenge challenge(n + 1);
  challenge[0] = static_cast<unsigned char>(n);
  for (size_t i = 0; i < n; i++)
    challenge[i + 1] = static_cast<unsigned char>(hexval(p[2 * i]) << 4 | hexval(p[2 * i + 1]));
  return challenge;
}

} // namespace

// MD5Init - start a digest with the RFC's initial words.
void MD5Init(MD5_CTX* context) {
  context->count[0] = context->count[1] = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

// MD5Update - buffer input and transform every full block.
void MD5Update(MD5_CTX* context, const unsigned char* input, size_t length) {
  size_t index = (context->count[0] >> 3) & 0x3f;
  uint64_t bits = (uint64_t(context->count[1]) << 32 | context->count[0]) + uint64_t(length) * 8;
  context->count[0] = uint32_t(bits);
  context->count[1] = uint32_t(bits >> 32);

  size_t part = 64 - index;
  size_t i = 0;
  if (length >= part) {
    std::memcpy(&context->buffer[index], input, part);
    md5_transform(context->state, context->buffer);
    for (i = part; i + 63 < length; i += 64) md5_transform(context->state, &input[i]);
    index = 0;
  }
  if (length > i) std::memcpy(&context->buffer[index], &input[i], length - i);
}

// MD5Final - pad to 56 mod 64, append the bit length, write the state little-endian.
void MD5Final(unsigned char digest[16], MD5_CTX* context) {
  unsigned char bits[8];
  for (int i = 0; i < 4; i++) {
    bits[i] = static_cast<unsigned char>(context->count[0] >> (8 * i));
    bits[i + 4] = static_cast<unsigned char>(context->count[1] >> (8 * i));
  }
  static const unsigned char padding[64] = {0x80};
  size_t index = (context->count[0] >> 3) & 0x3f;
  size_t pad_len = index < 56 ? 56 - index : 120 - index;
  MD5Update(context, padding, pad_len);
  MD5Update(context, bits, 8);

  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      digest[4 * i + j] = static_cast<unsigned char>(context->state[i] >> (8 * j));
  std::memset(context, 0, sizeof *context);
}

// hmac_md5 - MD5(key ^ opad || MD5(key ^ ipad || text)).
void hmac_md5(const unsigned char* text, size_t text_len, const unsigned char* key,
              size_t key_len, unsigned char digest[16]) {
  unsigned char short_key[MD5_DIGEST_LEN];
  if (key_len > 64) {
    MD5_CTX kc;
    MD5Init(&kc);
    MD5Update(&kc, key, key_len);
    MD5Final(short_key, &kc);
    key = short_key;
    key_len = MD5_DIGEST_LEN;
  }

  unsigned char ipad[64] = {}, opad[64] = {};
  if (key_len) {
    std::memcpy(ipad, key, key_len);
    std::memcpy(opad, key, key_len);
  }
  for (int i = 0; i < 64; i++) {
    ipad[i] ^= 0x36;
    opad[i] ^= 0x5c;
  }

  MD5_CTX ctx;
  unsigned char inner[MD5_DIGEST_LEN];
  MD5Init(&ctx);
  MD5Update(&ctx, ipad, 64);
  if (text_len) MD5Update(&ctx, text, text_len);
  MD5Final(inner, &ctx);

  MD5Init(&ctx);
  MD5Update(&ctx, opad, 64);
  MD5Update(&ctx, inner, MD5_DIGEST_LEN);
  MD5Final(digest, &ctx);

  // The pads carry the password; wipe them so no copy lingers on the stack.
  explicit_bzero(ipad, sizeof ipad);
  explicit_bzero(opad, sizeof opad);
  explicit_bzero(short_key, sizeof short_key);
}

// random_source - the kernel's random bytes, or a test's stand-in.
int (*random_source)(unsigned char* buf, size_t len) = os_random;
bool random_failed = false; // getrand failed in this process

// getrand - time, pid, rand() and ext_rand keyed by the session, then the peer's name,
// then the kernel's random bytes; 0 (and nothing written) without the kernel's bytes.
int getrand(unsigned char* buf, size_t length, const void* session, size_t session_len,
            const char* peer_host) {
  // Without these the challenge could be guessed from the time and the process id.
  unsigned char os[16];
  if (!random_source(os, sizeof os)) {
    Log(1, "getrand: no bytes from the system's random source: %s", strerror(errno));
    random_failed = true;
    return 0;
  }
  unsigned char block[12];
  uint32_t now = static_cast<uint32_t>(time(nullptr));
  uint16_t pid = static_cast<uint16_t>(getpid());
  uint16_t r = static_cast<uint16_t>(rand());
  uint32_t ext = static_cast<uint32_t>(ext_rand);
  std::memcpy(block, &now, 4);
  std::memcpy(block + 4, &pid, 2);
  std::memcpy(block + 6, &r, 2);
  std::memcpy(block + 8, &ext, 4);

  unsigned char d[MD5_DIGEST_LEN], prev[MD5_DIGEST_LEN];
  hmac_md5(block, sizeof block, static_cast<const unsigned char*>(session),
           session ? session_len : 0, d);

  if (peer_host && *peer_host) {
    std::memcpy(prev, d, sizeof d);
    hmac_md5(reinterpret_cast<const unsigned char*>(peer_host), std::strlen(peer_host), prev,
             sizeof prev, d);
  }

  std::memcpy(prev, d, sizeof d);
  hmac_md5(os, sizeof os, prev, sizeof prev, d);
  explicit_bzero(os, sizeof os);

  if (length > MD5_DIGEST_LEN) length = MD5_DIGEST_LEN;
  std::memcpy(buf, d, length);
  return 1;
}

// set_random_source - where getrand takes its unpredictable bytes (null: the kernel).
void set_random_source(int (*source)(unsigned char* buf, size_t len)) {
  random_source = source ? source : os_random;
  random_failed = false;
}

// MD_random_failed - getrand found no random bytes in this process.
bool MD_random_failed() { return random_failed; }

// MD_getChallenge - make a 16-byte challenge (text null) or parse one out of a word.
MD_challenge MD_getChallenge(const char* text, const void* session, size_t session_len,
                             const char* peer_host) {
  if (text) return parse_challenge(text);
  MD_challenge challenge(MD_CHALLENGE_LEN + 1);
  challenge[0] = static_cast<unsigned char>(MD_CHALLENGE_LEN);
  if (!getrand(challenge.data() + 1, MD_CHALLENGE_LEN, session, session_len, peer_host))
    return {};
  return challenge;
}

// MD_toString - "CRAM-MD5-" and lower-case hex of the bytes, NUL-terminated.
void MD_toString(char* out, size_t length, const unsigned char* bytes) {
  static const char digits[] = "0123456789abcdef";
  if (!out) return;
  std::memcpy(out, "CRAM-MD5-", 9);
  char* p = out + 9;
  for (size_t i = 0; i < length; i++) {
    *p++ = digits[bytes[i] >> 4];
    *p++ = digits[bytes[i] & 0x0f];
  }
  *p = '\0';
}

// MD_toString - the text form as a string.
std::string MD_toString(const unsigned char* bytes, size_t length) {
  std::string out(9 + 2 * length + 1, '\0');
  MD_toString(out.data(), length, bytes);
  out.pop_back();
  return out;
}

// MD_toString - the text form of a challenge's bytes.
std::string MD_toString(const MD_challenge& challenge) {
  if (challenge.empty()) return MD_toString(nullptr, size_t(0));
  size_t n = challenge[0];
  if (n > challenge.size() - 1) n = challenge.size() - 1;
  return MD_toString(challenge.data() + 1, n);
}

// MD_buildDigest - HMAC-MD5(password, challenge bytes) in text form.
std::optional<std::string> MD_buildDigest(const char* password, const MD_challenge& challenge) {
  if (!password || challenge.empty()) return std::nullopt;
  size_t n = challenge[0];
  if (n > challenge.size() - 1) n = challenge.size() - 1;

  unsigned char digest[MD5_DIGEST_LEN];
  hmac_md5(challenge.data() + 1, n, reinterpret_cast<const unsigned char*>(password),
           std::strlen(password), digest);
  std::string text = MD_toString(digest, sizeof digest);
  std::memset(digest, 0, sizeof digest);
  return text;
}
