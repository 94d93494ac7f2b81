// senders.cpp - the index of who sent the files in the inbound
//
// Functions: inb_note_sender, inb_senders_write, inb_sent_by, inb_senders_drop; file-local:
// the held descriptor of the index, the line reader, the rewrite. See senders.hpp.
#include "inbound/senders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/raii.hpp"
#include "util/tools.hpp"

namespace {

// The index this process appends to, opened at its first line of a session, and the
// lines noted since the last write.
struct open_index {
  pid_t pid = 0;
  std::string path;
  UniqueFd fd;
};
open_index held;
std::string pending_dir;
std::string pending;

// The final paths the index names for the session's remote, read at its first offer: an
// offer of any other name needs no look at the inbound. Lines for the remote's addresses
// come only from this session meanwhile (its busy files lock them), and those it adds
// join the set (inb_note_sender); a rewrite only removes lines. Forgotten at the end of
// the session.
struct sent_names {
  pid_t pid = 0;
  std::string tmp_dir;
  std::vector<ftnaddress> addrs;
  std::unordered_set<std::string> paths;
};
sent_names names;

bool names_are_for(const char* tmp_dir, const ftnaddress* fa, int nfa) {
  if (names.pid != current_pid() || names.tmp_dir != tmp_dir ||
      names.addrs.size() != static_cast<size_t>(nfa))
    return false;
  for (int i = 0; i < nfa; ++i)
    if (ftnaddress_cmp(&names.addrs[i], &fa[i]) != 0) return false;
  return true;
}

std::string index_path(const char* tmp_dir) { return std::string(tmp_dir) + "/" + SENDERS_FILE; }

// sender_line - what the index says of one file.
struct sender_line {
  int secure = 0;
  unsigned long long dev = 0, ino = 0;
  long long size = 0, mtime = 0, ctime_ns = 0;
  std::string addr;
  std::string path;
};

// parse_line - one line of the index (without its newline); false for anything else.
bool parse_line(std::string_view text, sender_line& out) {
  std::string s(text);
  static_assert(FTNADDR_STR_SIZE == 81, "the width below");
  char addr[FTNADDR_STR_SIZE];
  int used = 0;
  if (sscanf(s.c_str(), "%d %llu %llu %lld %lld %lld %80s %n", &out.secure, &out.dev, &out.ino,
             &out.size, &out.mtime, &out.ctime_ns, addr, &used) != 7 ||
      used <= 0 || static_cast<size_t>(used) >= s.size())
    return false;
  out.addr = addr;
  out.path = s.substr(static_cast<size_t>(used));
  return true;
}

// read_index - the whole index (at most twice SENDERS_MAX bytes are read); empty when
// there is none.
std::string read_index(const std::string& path) {
  std::string text;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return text;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return text;
  text.resize(std::min<size_t>(static_cast<size_t>(st.st_size), 2 * SENDERS_MAX));
  ssize_t n = pread(fd.get(), text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

// for_each_line - every whole line of text (a line cut short at the end is left out).
template <typename F> void for_each_line(const std::string& text, F f) {
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    f(std::string_view(text).substr(start, nl - start));
}

long long ctime_ns(const struct stat& st) {
  return static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
}

// same_file - the line names the file that stands at its path now: a file put there since
// (under a number the old one had) has another change time.
bool same_file(const sender_line& l, const struct stat& st) {
  return S_ISREG(st.st_mode) && l.dev == static_cast<unsigned long long>(st.st_dev) &&
         l.ino == static_cast<unsigned long long>(st.st_ino) &&
         l.size == static_cast<long long>(st.st_size) &&
         l.mtime == static_cast<long long>(st.st_mtime) && l.ctime_ns == ctime_ns(st);
}

// load_names - the paths the index names for these addresses.
void load_names(const char* tmp_dir, const ftnaddress* fa, int nfa) {
  names = sent_names{};
  names.pid = current_pid();
  names.tmp_dir = tmp_dir;
  names.addrs.assign(fa, fa + nfa);
  for_each_line(read_index(index_path(tmp_dir)), [&](std::string_view text) {
    sender_line l;
    ftnaddress a = ftnaddress_empty();
    if (parse_line(text, l) && parse_ftnaddress(l.addr.c_str(), &a) && ftnaddress_in(a, fa, nfa))
      names.paths.insert(l.path);
  });
}

// rewrite - the index cut down to the newest lines whose files are still there.
void rewrite(const std::string& path) {
  const std::string text = read_index(path);
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view l) { lines.push_back(l); });
  std::unordered_map<std::string, bool> seen; // the last line of a path holds
  std::vector<std::string_view> kept;
  size_t bytes = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && bytes < SENDERS_MAX / 2; ++it) {
    sender_line l;
    struct stat st;
    if (!parse_line(*it, l) || !seen.emplace(l.path, true).second) continue;
    if (lstat(l.path.c_str(), &st) != 0 || !same_file(l, st)) continue;
    kept.push_back(*it);
    bytes += it->size() + 1;
  }
  std::string out;
  out.reserve(bytes);
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.append(*it).push_back('\n');
  const std::string tmp = path + "." + std::to_string(static_cast<long>(current_pid()));
  UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || !write_all(fd.get(), out.data(), out.size()) || rename(tmp.c_str(), path.c_str())) {
    Log(1, "%s: %s", tmp.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return;
  }
  Log(4, "%s: rewritten with %zu line(s)", path.c_str(), kept.size());
  held = open_index{}; // the next line goes to the new file
}

} // namespace

// inb_note_sender - one more line for the index.
void inb_note_sender(const char* tmp_dir, const char* final_path, int fd, const ftnaddress* addr,
                     bool secure) {
  struct stat st;
  if (!addr || fstat(fd, &st) != 0) return;
  if (!pending.empty() && pending_dir != tmp_dir) inb_senders_write();
  pending_dir = tmp_dir;
  char a[FTNADDR_STR_SIZE];
  ftnaddress_to_str(a, addr);
  char head[160];
  snprintf(head, sizeof head, "%d %llu %llu %lld %lld %lld %s ", secure ? 1 : 0,
           static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
           static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtime), ctime_ns(st),
           a);
  pending.append(head).append(final_path).push_back('\n');
  if (names.pid == current_pid() && names.tmp_dir == tmp_dir) names.paths.insert(final_path);
}

// inb_maybe_sent - the index may name this path for the remote (the set read once).
bool inb_maybe_sent(const char* tmp_dir, const char* final_path, const ftnaddress* fa, int nfa) {
  if (!names_are_for(tmp_dir, fa, nfa)) load_names(tmp_dir, fa, nfa);
  return names.paths.count(final_path) != 0;
}

namespace {

// write_pending - append what was noted, and rewrite an index grown past bound.
bool write_pending(size_t bound) {
  if (pending.empty()) {
    // nothing new, but the session's lines may have taken the index past the bound
    struct stat st;
    if (held.fd && held.pid == current_pid() && fstat(held.fd.get(), &st) == 0 &&
        static_cast<size_t>(st.st_size) > bound)
      rewrite(held.path);
    return true;
  }
  const std::string path = index_path(pending_dir.c_str());
  if (!held.fd || held.pid != current_pid() || held.path != path) {
    held = open_index{};
    held.fd.reset(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    held.pid = current_pid();
    held.path = path;
  }
  bool ok = held.fd && write_all(held.fd.get(), pending.data(), pending.size());
  pending.clear();
  if (!ok) {
    Log(1, "%s: %s", path.c_str(), strerror(errno));
    held = open_index{};
    return false;
  }
  struct stat st;
  if (fstat(held.fd.get(), &st) == 0 && static_cast<size_t>(st.st_size) > bound) rewrite(path);
  return true;
}

} // namespace

// inb_senders_write - append what was noted; within a session an index is rewritten only
// past SENDERS_REWRITE_AT.
bool inb_senders_write() { return write_pending(SENDERS_REWRITE_AT); }

// inb_sent_by - the last line of the path names this very file, one of these addresses
// and a session at least as secure as this one (a file from a session without a password
// never stands in for one of a secure session).
int inb_sent_by(const char* tmp_dir, const char* final_path, const ftnaddress* fa, int nfa,
                bool secure) {
  inb_senders_write(); // what this session noted counts as well
  struct stat st;
  if (lstat(final_path, &st) != 0) return 0; // a link is never the file that was sent
  sender_line last;
  bool found = false;
  for_each_line(read_index(index_path(tmp_dir)), [&](std::string_view text) {
    sender_line l;
    if (parse_line(text, l) && l.path == final_path) {
      last = std::move(l);
      found = true;
    }
  });
  if (!found || !same_file(last, st) || (secure && !last.secure)) return 0;
  ftnaddress sender = ftnaddress_empty();
  return parse_ftnaddress(last.addr.c_str(), &sender) && ftnaddress_in(sender, fa, nfa) ? 1 : 0;
}

// inb_senders_drop - the end of a session: nothing held over.
void inb_senders_drop() {
  write_pending(SENDERS_MAX);
  held = open_index{};
  names = sent_names{};
}
