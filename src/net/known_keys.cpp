// known_keys.cpp - the file of keys nodes showed inside TLS
//
// known_key_find    read the file line by line
// known_key_record  lock, read, append, write a new file, flush it, rename it over
// known_key_expect, known_key_commit
//                   the key a call met, kept until its login is known to be protected
//
// The file is small and read at each call inside TLS; nothing of it is kept between
// calls, so an edit by the sysop (a line deleted to accept a new key) counts at once.
#include "net/known_keys.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "util/raii.hpp"
#include "util/tools.hpp"

namespace {

// parse_line - "address key" of one line; false for comments and other text.
bool parse_line(const std::string& line, std::string* addr, std::string* key) {
  std::istringstream in(line);
  std::string a, k, rest;
  if (!(in >> a >> k) || (in >> rest) || a[0] == '#') return false;
  if (k.size() != 64 || k.find_first_not_of("0123456789abcdef") != std::string::npos)
    return false;
  *addr = a;
  *key = k;
  return true;
}

// read_text - the whole file; empty when it does not exist; false when it cannot be read.
bool read_text(const std::string& path, std::string* text) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return true;
    Log(1, "%s: %s", path.c_str(), strerror(errno));
    return false;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      Log(1, "%s: %s", path.c_str(), strerror(errno));
      return false;
    }
    text->append(buf, static_cast<size_t>(n));
  }
}

// find_in - the key of addr in the file's text.
std::optional<known_key> find_in(const std::string& text, const std::string& addr) {
  std::istringstream in(text);
  std::string line;
  for (int no = 1; std::getline(in, line); ++no) {
    std::string a, k;
    if (parse_line(line, &a, &k) && a == addr) return known_key{k, no};
  }
  return std::nullopt;
}

// replace_file - text as the new content of path: written beside it, flushed, renamed.
bool replace_file(const std::string& path, const std::string& text) {
  std::string tmp = path + ".new";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd || fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), text.data(), text.size()) ||
      fsync(fd.get()) != 0) {
    Log(1, "%s: %s", tmp.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  fd.reset();
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    Log(1, "%s: %s", path.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

struct pending_key {
  std::string path;
  std::string addr;
  std::string key;
};
pending_key pending;

} // namespace

// known_key_find - the key recorded for addr.
std::optional<known_key> known_key_find(const std::string& path, const std::string& addr) {
  std::string text;
  if (!read_text(path, &text)) return std::nullopt;
  return find_in(text, addr);
}

// known_key_record - add addr's key unless it has one.
int known_key_record(const std::string& path, const std::string& addr, const std::string& key) {
  // the lock file stays; the lock goes with the descriptor, also when the process dies
  std::string lock_path = path + ".lock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock || flock(lock.get(), LOCK_EX) != 0) {
    Log(1, "%s: %s", lock_path.c_str(), strerror(errno));
    return 0;
  }
  std::string text;
  if (!read_text(path, &text)) return 0;
  if (find_in(text, addr)) return 1;
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += addr + ' ' + key + '\n';
  if (!replace_file(path, text)) return 0;
  Log(2, "recorded the TLS key of %s in %s", addr.c_str(), path.c_str());
  return 1;
}

// known_key_expect - note the key a call met.
void known_key_expect(const std::string& path, const std::string& addr, const std::string& key) {
  pending = path.empty() ? pending_key{} : pending_key{path, addr, key};
}

// known_key_commit - the login was protected: record the key noted.
void known_key_commit() {
  if (pending.path.empty()) return;
  pending_key p = std::move(pending);
  pending = {};
  known_key_record(p.path, p.addr, p.key);
}
