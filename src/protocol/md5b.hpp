// md5b.hpp - MD5, HMAC-MD5 and the CRAM-MD5 challenge and digest texts
//
// MD5Init MD5Update MD5Final   message digest (RFC 1321)
// hmac_md5                     keyed digest (RFC 2104)
// getrand                      unpredictable bytes for one session
// MD_getChallenge              make a fresh challenge, or parse one out of an OPT word
// MD_toString                  "CRAM-MD5-" and the bytes in lower-case hex
// MD_buildDigest               the digest text sent as, or compared with, M_PWD
//
// A challenge is an owned byte string whose first byte is the number N of challenge
// bytes that follow; an empty string stands for "no challenge". Nothing here logs
// except getrand, when the system's random source fails (level 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Drawn by the server manager (rand()) before each fork; 0 where no manager forked us.
extern int ext_rand;

// MD5 context as in the RFC's reference code.
struct MD5_CTX {
  uint32_t state[4];
  uint32_t count[2]; // message length in bits, low word first
  unsigned char buffer[64];
};

constexpr size_t MD5_DIGEST_LEN = 16;
// Text form of a digest: "CRAM-MD5-" and 32 hex digits.
constexpr size_t MD_DIGEST_TEXT_LEN = 41;
// Most challenge bytes a parsed word can give.
constexpr size_t MD_CHALLENGE_MAX = 64;
// Challenge bytes this side makes.
constexpr size_t MD_CHALLENGE_LEN = 16;

// MD5Init - start a digest.
void MD5Init(MD5_CTX* context);
// MD5Update - feed length bytes.
void MD5Update(MD5_CTX* context, const unsigned char* input, size_t length);
// MD5Final - finish, write 16 bytes, and wipe the context.
void MD5Final(unsigned char digest[16], MD5_CTX* context);

// hmac_md5 - HMAC-MD5 of text under key into digest (16 bytes).
void hmac_md5(const unsigned char* text, size_t text_len, const unsigned char* key,
              size_t key_len, unsigned char digest[16]);

// A challenge: byte 0 is N, then N bytes. Empty means none.
using MD_challenge = std::vector<unsigned char>;

// getrand - fill buf with length (at most 16) unpredictable bytes. The session's bytes
// (its record or a summary of it, may be null) key the first round, peer_host (may be
// null or empty) a second, and 16 bytes of the system's random source a third. 0 (logged,
// buf untouched) when the system's random source gives nothing: the rest is guessable.
int getrand(unsigned char* buf, size_t length, const void* session, size_t session_len,
            const char* peer_host);
// set_random_source - the system's random source for getrand, or a test's (null: the
// system's again); source returns 1 when it filled buf.
void set_random_source(int (*source)(unsigned char* buf, size_t len));
// MD_random_failed - getrand failed in this process (a session made no challenge for
// want of random bytes: it must not go on without one).
bool MD_random_failed();

// MD_getChallenge - with text null: a new challenge of 16 bytes for the session given as
// for getrand (empty when getrand fails); otherwise the challenge parsed out of an OPT
// word ("CRAM-MD5-<hex>"), empty when the word holds none. A word whose hex part is
// empty gives N = 0.
MD_challenge MD_getChallenge(const char* text, const void* session = nullptr,
                             size_t session_len = 0, const char* peer_host = nullptr);

// MD_toString - write "CRAM-MD5-" and the hex of length bytes into out, which must hold
// 9 + 2 * length + 1 bytes; nothing when out is null.
void MD_toString(char* out, size_t length, const unsigned char* bytes);
// MD_toString - the same text as a string.
std::string MD_toString(const unsigned char* bytes, size_t length);
// MD_toString - the text form of a challenge's bytes (without its length byte).
std::string MD_toString(const MD_challenge& challenge);

// MD_buildDigest - text form of HMAC-MD5 keyed with password over the challenge bytes
// (41 characters); empty when the password is null or there is no challenge.
std::optional<std::string> MD_buildDigest(const char* password, const MD_challenge& challenge);
