// crypt.hpp - the session cipher: the traditional ZIP stream cipher keyed with the
// session password, one key state per direction
//
// init_keys update_keys decrypt_byte   the key state and its key stream
// encrypt_buf decrypt_buf             encipher / decipher in place, keys running on
// key_session                         key both directions for one side of a session
//
// The keys advance with the plaintext, so both ends of a direction stay in step as long
// as they have processed the same bytes in the same order; pieces of any size may be
// fed. There is no integrity check and nothing here logs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Key state: the three words of the cipher.
struct crypt_keys {
  uint32_t k[3];
};

// Standard CRC-32 table of the reflected polynomial 0xEDB88320.
extern const std::array<uint32_t, 256> crc_32_tab;

// Put in front of the password for the direction answering side -> calling side, so the
// two directions never share a key stream. Both ends of every session must agree on it.
inline constexpr char CRYPT_DIRECTION_PREFIX[] = "-";

// init_keys - the initial key words, then every character of text fed in.
void init_keys(crypt_keys& keys, const char* text);
// update_keys - advance the keys with one plaintext byte (low 8 bits); returns c.
int update_keys(crypt_keys& keys, int c);
// decrypt_byte - the next key-stream byte; the keys do not change.
int decrypt_byte(const crypt_keys& keys);
// encrypt_buf - encipher len bytes in place.
void encrypt_buf(void* buf, size_t len, crypt_keys& keys);
// decrypt_buf - decipher len bytes in place.
void decrypt_buf(void* buf, size_t len, crypt_keys& keys);

// key_session - key tx (frames this side sends) and rx (frames it receives): the
// calling -> answering direction with password, the other with the prefix and password.
void key_session(crypt_keys& tx, crypt_keys& rx, const char* password, bool calling_side);
