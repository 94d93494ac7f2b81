// known_keys.hpp - the keys nodes showed inside TLS, remembered from their first session
//
// A file of lines "address sha256-hex" (the SHA-256 of the peer certificate's public
// key, 64 lower-case hex digits); anything else on a line is kept as it is and never
// matches. Blank lines and lines beginning '#' are comments.
//
// known_key_find    the key recorded for an address, and its line number
// known_key_record  add an address's key: the whole file is written anew beside the old
//                   one and renamed over it (mode 0600), under a lock on "FILE.lock" so
//                   that two sessions recording at once both keep their lines; a key
//                   already recorded for the address is left as it is
// known_key_expect, known_key_commit
//                   a call inside TLS whose node has no key recorded notes the key it
//                   met (expect); once the login proved the session password-protected,
//                   commit writes it (once)
//
// Diagnostics (level 1): "%s: %s" (the file and the system's reason) when the file cannot
// be read or written; "recorded the TLS key of %s in %s" (2).
#pragma once

#include <optional>
#include <string>

struct known_key {
  std::string key; // 64 hex digits
  int line = 0;    // 1-based
};

// known_key_find - the key of addr in path; none when the file or the line is missing
// (a file that cannot be read is logged and counts as empty).
std::optional<known_key> known_key_find(const std::string& path, const std::string& addr);
// known_key_record - 1 written (or the address already had a key), 0 failed (logged).
int known_key_record(const std::string& path, const std::string& addr, const std::string& key);

// known_key_expect - the key to record for addr in path after a protected login; an
// empty path forgets what was noted.
void known_key_expect(const std::string& path, const std::string& addr, const std::string& key);
// known_key_commit - record what was noted, if anything; then forget it.
void known_key_commit();
