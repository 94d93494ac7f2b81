// crypt.cpp - the traditional ZIP stream cipher used to encipher a session
//
// Key update and key stream as in the ZIP format's traditional encryption; the CRC
// table is built at compile time from the polynomial. encrypt_buf and decrypt_buf carry
// whole data frames, so they keep the keys in registers and decrypt_buf, whose bytes
// depend on each other in one long chain, runs that chain through two small tables
// (see decrypt_buf); both give exactly the bytes of the byte-at-a-time definition.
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

// Multiplier of key 1's linear congruential step.
constexpr uint32_t LCG_MUL = 134775813u;

// crc32_step - one CRC-32 byte step without inversion.
inline uint32_t crc32_step(uint32_t crc, unsigned char b) {
  return crc_32_tab[(crc ^ b) & 0xff] ^ (crc >> 8);
}

// feed - update_keys on a byte already cut to 8 bits.
inline void feed(crypt_keys& keys, unsigned char b) {
  keys.k[0] = crc32_step(keys.k[0], b);
  keys.k[1] = (keys.k[1] + (keys.k[0] & 0xff)) * LCG_MUL + 1;
  keys.k[2] = crc32_step(keys.k[2], static_cast<unsigned char>(keys.k[1] >> 24));
}

// stream_byte - decrypt_byte without the int conversion.
inline unsigned char stream_byte(const crypt_keys& keys) {
  uint32_t temp = (keys.k[2] & 0xffff) | 2;
  return static_cast<unsigned char>((temp * (temp ^ 1)) >> 8);
}

// The key-stream byte depends on bits 2..15 of key 2 only: bit 1 is forced on, and
// t * (t ^ 1) is the same product for t and t ^ 1, so bit 0 drops out.
constexpr uint32_t STREAM_INDEX_MASK = 0x3fff;

// stream_index - the 14 bits of key 2 that decide the key-stream byte.
constexpr uint32_t stream_index(uint32_t k2) { return (k2 >> 2) & STREAM_INDEX_MASK; }

// stream_of_index - the key-stream byte of a key 2 whose stream_index is idx: with
// temp = idx * 4 + 2 and u = temp + 1, temp * (temp ^ 1) is u * (u - 1).
constexpr uint32_t stream_of_index(uint32_t idx) {
  uint32_t u = (idx << 2) | 3;
  return ((u * (u - 1)) >> 8) & 0xff;
}

// stream_index_is_enough - the key-stream byte of every low half of key 2 is the one
// its stream_index gives.
constexpr bool stream_index_is_enough() {
  for (uint32_t x = 0; x < 0x10000; x++) {
    uint32_t temp = x | 2;
    if ((((temp * (temp ^ 1)) >> 8) & 0xff) != stream_of_index(stream_index(x))) return false;
  }
  return true;
}
static_assert(stream_index_is_enough());

// make_index_step_table - entry i is stream_index(crc_32_tab[i]). stream_index goes
// through XOR, so after key 2 = part ^ crc_32_tab[i] the index is that of part ^ entry i.
constexpr std::array<uint16_t, 256> make_index_step_table() {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) t[i] = static_cast<uint16_t>(stream_index(crc_32_tab[i]));
  return t;
}

// make_stream_crc_table - entry idx is the low byte of crc_32_tab[key-stream byte of
// idx]: what deciphering with that key-stream byte does to the low byte of key 0.
constexpr std::array<uint8_t, STREAM_INDEX_MASK + 1> make_stream_crc_table() {
  std::array<uint8_t, STREAM_INDEX_MASK + 1> t{};
  for (uint32_t idx = 0; idx <= STREAM_INDEX_MASK; idx++)
    t[idx] = static_cast<uint8_t>(crc_32_tab[stream_of_index(idx)]);
  return t;
}

constexpr std::array<uint16_t, 256> index_step_tab = make_index_step_table();
constexpr std::array<uint8_t, STREAM_INDEX_MASK + 1> stream_crc_tab = make_stream_crc_table();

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
  // The keys live in locals: through the byte pointer the compiler would otherwise have
  // to store and reload them around every byte.
  auto* p = static_cast<unsigned char*>(buf);
  uint32_t k0 = keys.k[0], k1 = keys.k[1], k2 = keys.k[2];
  for (size_t i = 0; i < len; i++) {
    uint32_t c = p[i];
    uint32_t temp = (k2 & 0xffff) | 2;
    uint32_t ks = ((temp * (temp ^ 1)) >> 8) & 0xff;
    // crc32_step(k, c), split by its linearity into (k >> 8) ^ tab[c] ^ tab[k & 0xff]:
    // the lookup of the byte leaves the chain from one key 0 to the next.
    k0 = ((k0 >> 8) ^ crc_32_tab[c]) ^ crc_32_tab[k0 & 0xff];
    k1 = (k1 + (k0 & 0xff)) * LCG_MUL + 1;
    k2 = ((k2 >> 8) ^ crc_32_tab[k1 >> 24]) ^ crc_32_tab[k2 & 0xff];
    p[i] = static_cast<unsigned char>(c ^ ks);
  }
  keys.k[0] = k0;
  keys.k[1] = k1;
  keys.k[2] = k2;
}

// decrypt_buf - ciphertext XOR key stream, keys fed with the result.
//
// Here each plaintext byte feeds the key-stream byte of the next, so the bytes form one
// chain: key 2 -> key-stream byte -> key 0 -> key 1 -> key 2. The CRC step is linear,
// crc32_step(x, a ^ b) == crc32_step(x, a) ^ crc_32_tab[b], so with p = c ^ ks
//   key 0' = crc32_step(key 0, c) ^ crc_32_tab[ks],
// of which key 1 needs the low byte only: stream_crc_tab gives that part straight from
// key 2's stream index, and index_step_tab moves the index along with key 2. What stays
// in the chain is two loads, one multiply and a few single steps per byte; the full key
// words are computed beside it.
void decrypt_buf(void* buf, size_t len, crypt_keys& keys) {
  auto* p = static_cast<unsigned char*>(buf);
  uint32_t k0 = keys.k[0], k1 = keys.k[1], k2 = keys.k[2];
  uint32_t k1_mul = k1 * LCG_MUL; // the next key 1 is k1_mul + 1 + (key 0 byte) * LCG_MUL
  size_t idx = stream_index(k2);
  for (size_t i = 0; i < len; i++) {
    uint32_t c = p[i];
    uint32_t k0_part = (k0 >> 8) ^ crc_32_tab[(k0 ^ c) & 0xff];
    uint32_t low = k0_part & 0xff;
    // Keep the compiler from folding the mask into the XOR below, which would put it
    // back in the chain.
    asm("" : "+r"(low));
    uint32_t k0_low = low ^ stream_crc_tab[idx];
    k1 = k1_mul + 1 + k0_low * LCG_MUL;
    k1_mul = k1 * LCG_MUL;
    uint32_t top = k1 >> 24;

    uint32_t ks = stream_of_index(static_cast<uint32_t>(idx));
    p[i] = static_cast<unsigned char>(c ^ ks);
    k0 = k0_part ^ crc_32_tab[ks];
    uint32_t k2_part = (k2 >> 8) ^ crc_32_tab[k2 & 0xff];
    k2 = k2_part ^ crc_32_tab[top];
    idx = stream_index(k2_part) ^ index_step_tab[top];
  }
  keys.k[0] = k0;
  keys.k[1] = k1;
  keys.k[2] = k2;
}

// key_session - P for calling -> answering, prefix then P for answering -> calling.
void key_session(crypt_keys& tx, crypt_keys& rx, const char* password, bool calling_side) {
  crypt_keys& to_answering = calling_side ? tx : rx;
  crypt_keys& to_calling = calling_side ? rx : tx;
  init_keys(to_answering, password);
  init_keys(to_calling, CRYPT_DIRECTION_PREFIX);
  feed_text(to_calling, password);
}
