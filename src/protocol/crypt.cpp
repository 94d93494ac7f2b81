// crypt.cpp - the traditional ZIP stream cipher used to encipher a session
//
// Key update and key stream as in the ZIP format's traditional encryption; the CRC
// table is built at compile time from the polynomial.
#include "protocol/crypt.hpp"

namespace {

// make_crc_table - entry i is the CRC-32 register after eight shifts of i.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int j = 0; j < 8; j++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

} // namespace

constexpr std::array<uint32_t, 256> crc_32_tab = make_crc_table();
static_assert(crc_32_tab[1] == 0x77073096u && crc_32_tab[255] == 0x2D02EF8Du);

namespace {

// crc32_step - one CRC-32 byte step without inversion.
inline uint32_t crc32_step(uint32_t crc, unsigned char b) {
  return crc_32_tab[(crc ^ b) & 0xff] ^ (crc >> 8);
}

// feed - update_keys on a byte already cut to 8 bits.
inline void feed(crypt_keys& keys, unsigned char b) {
  keys.k[0] = crc32_step(keys.k[0], b);
  keys.k[1] = (keys.k[1] + (keys.k[0] & 0xff)) * 134775813u + 1;
  keys.k[2] = crc32_step(keys.k[2], static_cast<unsigned char>(keys.k[1] >> 24));
}

// stream_byte - decrypt_byte without the int conversion.
inline unsigned char stream_byte(const crypt_keys& keys) {
  uint32_t temp = (keys.k[2] & 0xffff) | 2;
  return static_cast<unsigned char>((temp * (temp ^ 1)) >> 8);
}

// feed_text - every character of a NUL-terminated text into the keys.
void feed_text(crypt_keys& keys, const char* text) {
  if (!text) return;
  for (; *text; text++) feed(keys, static_cast<unsigned char>(*text));
}

} // namespace

// init_keys - the format's initial words, then the text.
void init_keys(crypt_keys& keys, const char* text) {
  keys.k[0] = 0x12345678u;
  keys.k[1] = 0x23456789u;
  keys.k[2] = 0x34567890u;
  feed_text(keys, text);
}

// update_keys - one plaintext byte into the keys.
int update_keys(crypt_keys& keys, int c) {
  feed(keys, static_cast<unsigned char>(c));
  return c;
}

// decrypt_byte - key-stream byte from the low half of key 2.
int decrypt_byte(const crypt_keys& keys) { return stream_byte(keys); }

// encrypt_buf - plaintext XOR key stream, keys fed with the plaintext.
void encrypt_buf(void* buf, size_t len, crypt_keys& keys) {
  auto* p = static_cast<unsigned char*>(buf);
  for (size_t i = 0; i < len; i++) {
    unsigned char ks = stream_byte(keys);
    feed(keys, p[i]);
    p[i] ^= ks;
  }
}

// decrypt_buf - ciphertext XOR key stream, keys fed with the result.
void decrypt_buf(void* buf, size_t len, crypt_keys& keys) {
  auto* p = static_cast<unsigned char*>(buf);
  for (size_t i = 0; i < len; i++) {
    p[i] ^= stream_byte(keys);
    feed(keys, p[i]);
  }
}

// key_session - P for calling -> answering, prefix then P for answering -> calling.
void key_session(crypt_keys& tx, crypt_keys& rx, const char* password, bool calling_side) {
  crypt_keys& to_answering = calling_side ? tx : rx;
  crypt_keys& to_calling = calling_side ? rx : tx;
  init_keys(to_answering, password);
  init_keys(to_calling, CRYPT_DIRECTION_PREFIX);
  feed_text(to_calling, password);
}
