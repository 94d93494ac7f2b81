// ftnq_hold.cpp - polls, hold files and try files beside a node's outbound files
//
// poll       base + ".?lo": an empty flow file, created exclusively (an existing one,
//            with or without lines, is left alone)
// hold file  base + ".hld": the time until which the node is not called, in decimal
// try file   base + ".try": good (2 bytes) and bad (2 bytes) counters, low byte first,
//            the length of the last message (1 byte, modulo 256) and the message whole
//
// Hold and try files are replaced whole (written under a name of this process beside
// them, then renamed over them): a scan reading one never meets it empty, which would
// count as an expired hold and lose it.
//
// An address whose domain is not configured has no base name: nothing is done for it.
// Hold and try files get their directories made like polls and busy files, so that a
// node reached only through a file box can be held as well.
//
// Diagnostics: "%s: unknown domain" (1), "cannot create %s: %s" (1), "holding %s (%s)"
// (2), "%s: %s" (1, hold file not written or not removed), "%s: the hold is lifted by the
// poll" (2), "`%s' cannot be parsed as a Fido-style
// address\n" (1), "creating a poll for %s (`%c' flavour)" (4).
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "config/ftnnode.hpp"
#include "config/settings.hpp"
#include "outbound/ftnq.hpp"
#include "util/raii.hpp"
#include "util/tools.hpp"

namespace {

// base_name - the node's outbound base name plus ext; false for an unknown domain
bool base_name(const ftnaddress* fa, const char* ext, std::string* out) {
  char base[FTNADDR_FILENAME_SIZE];
  ftnaddress_to_filename(base, fa);
  if (!base[0]) return false;
  *out = base;
  *out += ext;
  return true;
}

// replace_file - the file at path made to hold data, at once; false with errno when it
// could not be (the old content stays then, and no temporary file)
bool replace_file(const std::string& path, std::string_view data) {
  const std::string tmp = path + "." + std::to_string(getpid()) + ".new";
  UniqueFile f(std::fopen(tmp.c_str(), "wb"));
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f.get()) == data.size();
  ok = f.close() == 0 && ok;
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  const int e = errno;
  std::remove(tmp.c_str());
  errno = e;
  return false;
}

// local_time_text - a time as "%Y/%m/%d %H:%M:%S" in local time
std::string local_time_text(time_t t) {
  struct tm tm;
  char buf[64];
  localtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

} // namespace

// create_poll - an empty flow file for the node
int create_poll(const ftnaddress* fa, char flavour) {
  char letter = flavour && std::strchr(flo_flvrs, flavour)
                    ? static_cast<char>(std::tolower(static_cast<unsigned char>(flavour)))
                    : 'f';
  const char ext[] = {'.', letter, 'l', 'o', '\0'};
  std::string path;
  if (!base_name(fa, ext, &path)) {
    Log(1, "%s: unknown domain", fa->domain);
    return 0;
  }
  mkpath(path.c_str());
  if (create_empty_sem_file(path.c_str())) return 1;
  if (errno != EEXIST) Log(1, "cannot create %s: %s", path.c_str(), std::strerror(errno));
  return 0;
}

// hold_node - write the hold file and hold the node record
void hold_node(const ftnaddress* fa, time_t until) {
  char addr[FTNADDR_STR_SIZE];
  ftnaddress_to_str(addr, fa);
  Log(2, "holding %s (%s)", addr, local_time_text(until).c_str());
  std::string path;
  if (!base_name(fa, ".hld", &path)) return;
  mkpath(path.c_str());
  if (!replace_file(path, std::to_string(static_cast<long>(until)))) {
    Log(1, "%s: %s", path.c_str(), std::strerror(errno));
    return;
  }
  if (node_info* node = get_node_info(fa)) node->hold_until = until;
}

bool q_look_only = false;

// process_hld - a hold file met by the scan
void process_hld(const ftnaddress* fa, const char* path) {
  node_info* node = get_node_info(fa);
  if (!node) return;
  time_t until = 0;
  if (UniqueFile f{std::fopen(path, "r")}) {
    char buf[32] = "";
    size_t n = std::fread(buf, 1, sizeof buf - 1, f.get());
    buf[n] = '\0';
    // a file without a number at its start holds until 0: expired
    char* end = nullptr;
    long v = std::strtol(buf, &end, 10);
    if (end != buf) until = static_cast<time_t>(v);
  }
  node->hold_until = until;
  if (std::time(nullptr) >= until) {
    node->hold_until = 0;
    if (!q_look_only) delete_file(path);
  }
}

// read_try - the two counters of the try file
void read_try(const ftnaddress* fa, unsigned* good_out, unsigned* bad_out) {
  *good_out = *bad_out = 0;
  std::string path;
  if (!base_name(fa, ".try", &path)) return;
  UniqueFile f(std::fopen(path.c_str(), "rb"));
  if (!f) return;
  unsigned char b[4];
  if (std::fread(b, 1, 4, f.get()) != 4) return;
  *good_out = b[0] + 256u * b[1];
  *bad_out = b[2] + 256u * b[3];
}

// read_link_state - what the try and hold files tell about the node's calls
link_state read_link_state(const ftnaddress* fa) {
  link_state st;
  std::string path;
  struct stat sb;
  if (base_name(fa, ".try", &path) && stat(path.c_str(), &sb) == 0) {
    if (UniqueFile f{std::fopen(path.c_str(), "rb")}) {
      unsigned char b[5];
      if (std::fread(b, 1, 5, f.get()) == 5) {
        st.have_try = true;
        st.good = b[0] + 256u * b[1];
        st.bad = b[2] + 256u * b[3];
        char msg[256];
        size_t n = std::fread(msg, 1, b[4], f.get());
        st.message.assign(msg, n);
        st.when = sb.st_mtime;
      }
    }
  }
  if (base_name(fa, ".hld", &path) && stat(path.c_str(), &sb) == 0) {
    if (UniqueFile f{std::fopen(path.c_str(), "r")}) {
      char buf[32] = "";
      size_t n = std::fread(buf, 1, sizeof buf - 1, f.get());
      buf[n] = '\0';
      st.hold_until = static_cast<time_t>(std::strtol(buf, nullptr, 10));
      st.hold_since = sb.st_mtime;
    }
  }
  return st;
}

// write_try - the try file with the counters and the last message
void write_try(const ftnaddress* fa, unsigned good, unsigned bad, const char* message) {
  if (tries <= 0) return;
  std::string path;
  if (!base_name(fa, ".try", &path)) return;
  mkpath(path.c_str());
  const size_t len = message ? std::strlen(message) : 0;
  const char head[5] = {
      static_cast<char>(good & 0xff), static_cast<char>((good >> 8) & 0xff),
      static_cast<char>(bad & 0xff), static_cast<char>((bad >> 8) & 0xff),
      static_cast<char>(len & 0xff)};
  std::string text(head, sizeof head);
  if (len) text.append(message, len);
  replace_file(path, text); // the counters are a hint; a failure is not worth a word
}

// bad_try - one failed attempt; the node is held after `try' of them in a row
void bad_try(const ftnaddress* fa, const char* message) {
  unsigned good, bad;
  read_try(fa, &good, &bad);
  if (tries > 0) {
    ++bad;
    if (bad >= static_cast<unsigned>(tries)) {
      good = bad = 0;
      hold_node(fa, std::time(nullptr) + hold);
    }
  }
  write_try(fa, good, bad, message);
}

// good_try - one successful outgoing session
void good_try(const ftnaddress* fa, const char* message) {
  unsigned good, bad;
  read_try(fa, &good, &bad);
  bad = 0;
  ++good;
  write_try(fa, good, bad, message);
}

// lift_hold - a poll made by hand calls the node now: its hold file goes (the failure
// counter was cleared when the hold was made; a good session clears it again)
void lift_hold(const ftnaddress* fa) {
  std::string path;
  if (!base_name(fa, ".hld", &path)) return;
  if (unlink(path.c_str()) != 0) {
    if (errno != ENOENT) Log(1, "%s: %s", path.c_str(), std::strerror(errno));
    return;
  }
  char addr[FTNADDR_STR_SIZE];
  ftnaddress_to_str(addr, fa);
  Log(2, "%s: the hold is lifted by the poll", addr);
  if (node_info* node = get_node_info(fa)) node->hold_until = 0;
}

// poll_node - the -P switch for one address text
int poll_node(const char* text) {
  ftnaddress fa;
  if (!parse_ftnaddress(text, &fa)) {
    Log(1, "`%s' cannot be parsed as a Fido-style address\n", text);
    return 0;
  }
  exp_ftnaddress(&fa);
  char addr[FTNADDR_STR_SIZE];
  ftnaddress_to_str(addr, &fa);
  Log(4, "creating a poll for %s (`%c' flavour)", addr, 'i');
  if (!get_node_info(&fa)) add_node(&fa, "*", nullptr, '-', nullptr, nullptr, 0, 0, 0, 0, 0);
  lift_hold(&fa);
  return create_poll(&fa, 'i');
}
