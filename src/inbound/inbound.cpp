// inbound.cpp - temporary pairs for incoming files, resumption and final names
//
// Functions: find_tmp_name, creat_tmp_name, inb_fopen, inb_open, inb_write_header,
// inb_reject, inb_done, inb_final_path, inb_tmp_dir, inb_pairs_dir, inb_end_session,
// inb_test, inb_clash_step; file-local: the session's index of pairs, the pair-name tests,
// the header reader, to_be_deleted, remove_hr, the sweeps of half-made pairs and of old
// spare headers, the two ways of claiming a pair, the final name.
//
// Nothing is locked: a header name is claimed by exclusive creation (and so is its data
// name), a final name by o_rename's exclusive placeholder. Several sessions may share the
// temporary directory and the inbound.
//
// A received name never leaves the inbound: it is dequoted, then control characters,
// slashes, backslashes and colons become '_', and a name of only "." or ".." becomes
// underscores. Where the pairs live in the inbound itself, a final name shaped like a pair
// name is treated as taken, so no remote can plant or overwrite a header or data file. Only
// regular files serve as pair files: a link or a pipe found in the temporary directory is
// never followed, waited on or moved into the inbound.
//
// A session reads the temporary directory once, at its first file, into an index of its
// remote's pairs, and keeps the index up to date with the pairs it makes and finishes: the
// remote's addresses are locked by the session's busy files, so no other process makes
// pairs for them meanwhile. A file costs no search of the directory, however many files
// the directory holds (the inbound itself, where there is no temporary directory). A pair
// that was there before the session is only resumed while its header is the file the
// index read (inode, change time, size).
//
// A pair claimed with its header left for later (inb_open, defer_header) has its data name
// alone, claimed exclusively, until the file has to wait for more input: then
// inb_write_header claims the header name beside it and writes the line. A file received
// whole before that never had a header, which only resuming needs; data left without one
// by a process that is gone goes as a leftover after a minute. Where the pairs live in the
// inbound, the index of senders (senders.hpp) beside them is a reserved name as well.
//
// A finished pair's header is deleted once its data has its final name. (Earlier builds
// kept it as a spare for their next pair, its line overwritten by ".kestd-spare:<pid>:";
// a search removes one left by a process that is gone, with an empty data file beside it,
// and keeps and reports data beside one. A mark is one word where a pair's line has four,
// so no line a remote can make passes for one.)
#include "inbound/inbound.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "inbound/getfree.hpp"
#include "inbound/rename.hpp"
#include "inbound/senders.hpp"
#include "util/raii.hpp"
#include "util/tools.hpp"

namespace {

constexpr size_t MAX_PATH_CHARS = 4094;    // paths are cut here
constexpr size_t HEADER_LINE_MAX = 4174;   // the first header line is read up to this
constexpr int MAX_NAME_DRAWS = 10000;      // bound on drawing a free pair name
constexpr char SPARE_PREFIX[] = ".kestd-spare:"; // then "<pid>:" (an old spare's mark)

constexpr time_t LEFTOVER_AGE = 60; // seconds after which a half-made pair is a leftover

time_t (*age_clock)() = nullptr; // the wall clock of the age rules; null: time()

// wall_now - what the age rules take for now.
time_t wall_now() { return age_clock ? age_clock() : time(nullptr); }

// The temporary directory and the inbound of the session, held open: the names in them
// are resolved against the descriptor, not walked from the root for every file. Given up
// with the session's index (inb_end_session).
struct held_dir {
  pid_t pid = 0;
  std::string path;
  UniqueFd fd;
};
held_dir held_dirs[3]; // the pairs, the inbound, and the non-secure inbound a packet may go to

// dir_fd - the held descriptor of dir, or AT_FDCWD when it cannot be opened (the full
// paths serve then).
int dir_fd(const char* dir) {
  const pid_t me = current_pid();
  for (held_dir& h : held_dirs)
    if (h.fd && h.pid == me && h.path == dir) return h.fd.get();
  held_dir* slot = &held_dirs[0];
  for (held_dir& h : held_dirs)
    if (!h.fd || h.pid != me) slot = &h;
  slot->fd.reset(open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC)); // no read right needed
  if (!slot->fd) return AT_FDCWD;
  slot->pid = me;
  slot->path = dir;
  return slot->fd.get();
}

// drop_held_dirs - the session is over: its directories are looked up afresh next time.
void drop_held_dirs() {
  for (held_dir& h : held_dirs) h = held_dir{};
}

// at_path - a path in dir as a name relative to dir's held descriptor (the path itself
// against AT_FDCWD when it is not in dir or dir cannot be held).
struct at_path {
  int dir;
  const char* name;
};
at_path at(const std::string& path, const char* dir) {
  const size_t n = strlen(dir);
  if (n == 0 || path.size() <= n + 1 || path.compare(0, n, dir) != 0 || path[n] != '/')
    return {AT_FDCWD, path.c_str()};
  int fd = dir_fd(dir);
  if (fd == AT_FDCWD) return {AT_FDCWD, path.c_str()};
  size_t name = n + 1;
  while (path[name] == '/') ++name;
  return {fd, path.c_str() + name};
}

// What looking up a file's pair came to.
enum class scan_result { unreadable, found, none };
using pair_result = tmp_pair;

// Both ends of a pair, as found in the directory.
struct pair_paths {
  std::string hr;
  std::string dt;
  bool header = true; // false: a pair of this process whose header is not written yet
};

// What identifies a header on the disk: inode, change time and size.
struct header_stamp {
  ino_t ino = 0;
  long long ctime_ns = 0;
  off_t size = 0;
  bool operator==(const header_stamp&) const = default;
};

header_stamp stamp_of(const struct stat& st) {
  return {st.st_ino, static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec,
          st.st_size};
}

// The pairs of the session's remote in its temporary directory, read from the directory
// once per session and kept up to date by this process. The remote's addresses are locked
// by this session's busy files, so no other process makes pairs for them meanwhile; a pair
// that was there before the session is looked at once more (its header's stamp) when it
// is about to be resumed.
struct indexed_pair {
  std::string hr;
  long size = -1; // -1: the header's number did not parse, it matches no file
  long time = 0;
  bool made_here = false;
  std::string line;   // made here: the header line still to be written ("" once it is)
  header_stamp stamp; // of a header found on the disk
};
struct pair_index {
  pid_t pid = 0; // the process that read it (a forked child reads its own)
  std::string tmp_dir;
  std::vector<ftnaddress> addrs;
  std::unordered_multimap<std::string, indexed_pair> by_name; // wire name -> its pairs
};
pair_index session_pairs;

// index_is_for - the index was read by this process for this directory and these addresses.
bool index_is_for(const char* tmp_dir, const ftnaddress* fa, int nfa) {
  const pair_index& x = session_pairs;
  if (x.pid != current_pid() || x.tmp_dir != tmp_dir || x.addrs.size() != static_cast<size_t>(nfa))
    return false;
  for (int i = 0; i < nfa; ++i)
    if (ftnaddress_cmp(&x.addrs[i], &fa[i]) != 0) return false;
  return true;
}

// index_add - a pair of the session's remote into the index of tmp_dir, if it is that one.
void index_add(const char* tmp_dir, const std::string& netname, const ftnaddress& addr,
               indexed_pair pair) {
  pair_index& x = session_pairs;
  if (x.pid != current_pid() || x.tmp_dir != tmp_dir ||
      !ftnaddress_in(addr, x.addrs.data(), static_cast<int>(x.addrs.size())))
    return;
  x.by_name.emplace(netname, std::move(pair));
}

// index_drop - a pair of this name that is gone (or going) out of the index.
void index_drop(const char* netname, const std::string& hr) {
  auto range = session_pairs.by_name.equal_range(netname);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.hr == hr) {
      session_pairs.by_name.erase(it);
      return;
    }
  }
}

// spare_owner - the process id in a spare's mark, or 0 when the word is none.
long spare_owner(const char* name) {
  if (strncmp(name, SPARE_PREFIX, sizeof SPARE_PREFIX - 1) != 0) return 0;
  const char* p = name + sizeof SPARE_PREFIX - 1;
  char* end = nullptr;
  errno = 0;
  long pid = strtol(p, &end, 10);
  if (errno != 0 || end == p || *end != ':' || pid <= 0) return 0;
  return pid;
}

// sweep_marked - remove the spare headers of ended processes that a pass of dir found
// (names), with an empty data file beside one (a claim cut short); data beside one is kept,
// and reported, for nothing tells whose it is. (Earlier builds kept a finished header for
// their next pair under such a mark; one left by a process that is gone goes here.)
void sweep_marked(int dir, const char* tmp_dir,
                  const std::vector<std::pair<std::string, long>>& marked) {
  for (const auto& [name, pid] : marked) {
    std::string dt = name.substr(0, 8) + ".dt";
    struct stat st;
    if (fstatat(dir, dt.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode) || st.st_size != 0) {
        Log(1, "%s/%s: data of ended process %ld kept beside its spare header", tmp_dir,
            dt.c_str(), pid);
        continue;
      }
      if (unlinkat(dir, dt.c_str(), 0) != 0) continue;
    } else if (errno != ENOENT) {
      continue;
    }
    if (unlinkat(dir, name.c_str(), 0) == 0)
      Log(4, "removed the spare header of ended process %ld", pid);
  }
}

// same_time - times compared with the lowest bit cleared (two-second file systems).
bool same_time(long a, long b) { return (a & ~1L) == (b & ~1L); }

// is_hex8_with - eight hex digits, a dot, then one of the extensions (any case), nothing more.
bool is_hex8_with(const char* name, const char* ext1, const char* ext2) {
  for (int i = 0; i < 8; ++i)
    if (!isxdigit(static_cast<unsigned char>(name[i]))) return false;
  if (name[8] != '.') return false;
  const char* ext = name + 9;
  return o_stricmp(ext, ext1) == 0 || (ext2 && o_stricmp(ext, ext2) == 0);
}

// is_header_name - a pair's header: eight hex digits and ".hr".
bool is_header_name(const char* name) { return is_hex8_with(name, "hr", nullptr); }

// is_pair_name - either file of a pair: eight hex digits and ".hr" or ".dt".
bool is_pair_name(const char* name) { return is_hex8_with(name, "hr", "dt"); }

// tmp_dir_of - where the pairs of a session live.
const char* tmp_dir_of(const char* inbound_dir) {
  return temp_inbound[0] ? temp_inbound : inbound_dir;
}

// pairs_in_inbound - whether the pairs share the directory the final names land in. The
// answer is kept for the directories last asked about (they do not move under a running
// session).
bool pairs_in_inbound(const char* inbound_dir) {
  if (!temp_inbound[0] || strcmp(temp_inbound, inbound_dir) == 0) return true;
  static std::string asked_tmp, asked_inbound;
  static bool answer = false;
  if (asked_tmp == temp_inbound && asked_inbound == inbound_dir) return answer;
  struct stat a, b;
  if (stat(temp_inbound, &a) != 0 || stat(inbound_dir, &b) != 0) return false;
  answer = a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  asked_tmp = temp_inbound;
  asked_inbound = inbound_dir;
  return answer;
}

// with_ext - the path with its two-letter extension ("hr", "dt") replaced by ext.
std::string with_ext(const std::string& path, const char* ext) {
  if (path.size() < 2) return path;
  return path.substr(0, path.size() - 2) + ext;
}

// copy_path - a path into a caller's 4096-byte buffer.
void copy_path(char* dst, const std::string& src) {
  strnzcpy(dst, cut_string(src, MAX_PATH_CHARS).c_str(), MAX_PATH_CHARS + 2);
}

// to_be_deleted - whether a pair is old enough to go (kill-old-partial-files).
bool to_be_deleted(const pair_paths& pp, const char* stored_name) {
  if (kill_old_partial_files == 0) return false;
  struct stat st;
  if (stat(pp.dt.c_str(), &st) != 0) return false; // a pair without data is never old
  if (wall_now() - st.st_mtime <= kill_old_partial_files) return false;
  Log(4, "found old .dt/.hr files for %s", stored_name);
  return true;
}

// remove_hr - delete a pair; the header goes only after its data, so data keeps its header.
void remove_hr(const pair_paths& pp) {
  if (delete_file(pp.dt.c_str()) != 0) return;
  delete_file(pp.hr.c_str());
}

// read_header - the first line's blank-separated words (stored name, size, time, address;
// at most four); 0 and the reason in why when there is no line to read (*empty when the
// file holds nothing at all).
int read_header(const std::string& path, std::vector<std::string>& words, std::string& why,
                header_stamp& stamp, bool* empty) {
  *empty = false;
  // Not blocking, and only a regular file: a pipe put here would hang every search.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) {
    why = strerror(errno);
    return 0;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return 0;
  }
  stamp = stamp_of(st);
  UniqueFile f(fdopen(fd.get(), "r"));
  if (!f) {
    why = strerror(errno);
    return 0;
  }
  fd.release();
  std::vector<char> line(HEADER_LINE_MAX + 1);
  errno = 0;
  if (!fgets(line.data(), static_cast<int>(line.size()), f.get())) {
    *empty = !ferror(f.get()) && st.st_size == 0;
    why = ferror(f.get()) && errno ? strerror(errno) : "no header line";
    return 0;
  }
  // Plain words: a wire-form name holds no blank, and a double quote is one of its
  // characters (read as a quoted word, a name opening with one could never match).
  const char* blanks = " \t\r\n";
  const char* p = line.data();
  while (words.size() < 4) {
    p += strspn(p, blanks);
    if (!*p) break;
    size_t len = strcspn(p, blanks);
    words.emplace_back(p, len);
    p += len;
  }
  return 1;
}

// parse_long - a whole decimal number; false when the text is anything else.
bool parse_long(const std::string& s, long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = strtol(s.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

// old_leftover - the entry of dir is a regular file last changed more than a minute ago.
// A pair is claimed and its header line written within moments, so a half-made pair
// that old was left by a process that is gone. A data file is aged by its change time: a
// file received whole within one read has no header and gets the sender's modification
// time, often long past, while it waits moments for its group's flush; only a change time
// that old tells a leftover of a process gone.
bool old_leftover(int dir, const char* name, bool by_change = false) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  return wall_now() - (by_change ? st.st_ctime : st.st_mtime) > LEFTOVER_AGE;
}

// sweep_orphans - remove the old data files of dir whose header is gone (data_seen and
// headers_seen: the eight-digit names of each seen by a whole pass of the directory).
void sweep_orphans(int dir, const char* tmp_dir, std::vector<std::string>& data_seen,
                   std::vector<std::string>& headers_seen) {
  if (data_seen.empty()) return;
  std::sort(headers_seen.begin(), headers_seen.end());
  for (const std::string& base : data_seen) {
    if (std::binary_search(headers_seen.begin(), headers_seen.end(), base)) continue;
    std::string dt = base + ".dt";
    struct stat st;
    // a header may have come since the pass went by its place
    if (fstatat(dir, (base + ".hr").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
        !old_leftover(dir, dt.c_str(), true))
      continue;
    if (unlinkat(dir, dt.c_str(), 0) == 0)
      Log(4, "%s/%s: removed a data file left without its header", tmp_dir, dt.c_str());
  }
}

// read_index - the pairs of the remote's addresses in tmp_dir into the session's index,
// cleaning up on the way (old partial files, spares of processes gone) except for the pair
// of the file asked about (netname, size, mtime), and the half-made pairs a killed process
// left (an empty header, data without its header). false when the directory is unreadable.
bool read_index(const char* tmp_dir, const char* netname, long size, time_t mtime,
                const ftnaddress* fa, int nfa) {
  session_pairs = pair_index{};
  UniqueDir dir(opendir(tmp_dir));
  if (!dir) {
    Log(1, "cannot opendir %s: %s", tmp_dir, strerror(errno));
    return false;
  }
  const long me = static_cast<long>(current_pid());
  pair_index x;
  x.pid = current_pid();
  x.tmp_dir = tmp_dir;
  x.addrs.assign(fa, fa + nfa);
  std::vector<std::string> data_seen, headers_seen;
  std::vector<std::pair<std::string, long>> marked; // spare headers of processes gone
  while (struct dirent* de = readdir(dir.get())) {
    if (!is_header_name(de->d_name)) {
      if (is_hex8_with(de->d_name, "dt", nullptr) && strcmp(de->d_name + 9, "dt") == 0)
        data_seen.emplace_back(de->d_name, 8);
      continue;
    }
    pair_paths pp;
    pp.hr = cut_string(std::string(tmp_dir) + "/" + de->d_name, MAX_PATH_CHARS);
    pp.dt = with_ext(pp.hr, "dt");
    std::vector<std::string> words;
    std::string why;
    indexed_pair entry;
    bool empty = false;
    if (!read_header(pp.hr, words, why, entry.stamp, &empty)) {
      if (empty && old_leftover(dirfd(dir.get()), de->d_name) &&
          unlinkat(dirfd(dir.get()), de->d_name, 0) == 0) {
        Log(4, "%s: removed an empty header left by a process that is gone", pp.hr.c_str());
        continue; // its data file, if any, is now one without a header
      }
      headers_seen.emplace_back(de->d_name, 8);
      Log(1, "find_tmp_name: %s: %s", de->d_name, why.c_str());
      continue;
    }
    headers_seen.emplace_back(de->d_name, 8);
    if (words.size() == 1) {
      // a spare header: swept after the pass when its process is gone
      long pid = spare_owner(words[0].c_str());
      if (pid != 0 && pid != me && process_gone(pid)) marked.emplace_back(de->d_name, pid);
      continue;
    }
    ftnaddress stored = ftnaddress_empty();
    const bool parsed = words.size() >= 4 && parse_ftnaddress(words[3].c_str(), &stored);
    const bool ours = parsed && ftnaddress_in(stored, fa, nfa);
    long stored_size = 0, stored_time = 0;
    if (ours && parse_long(words[1], stored_size) && parse_long(words[2], stored_time)) {
      entry.size = stored_size;
      entry.time = stored_time;
    }
    if (parsed && words[0] == netname) {
      // a copy of the file asked about: another remote's is never touched, another size
      // or time of ours is a duplicate
      if (!ours) continue;
      if (!(entry.size == size && same_time(entry.time, mtime)) && kill_dup_partial_files) {
        Log(4, "dup partial file (%s):", words[0].c_str());
        remove_hr(pp);
        continue;
      }
    } else if (to_be_deleted(pp, words.empty() ? "" : words[0].c_str())) {
      remove_hr(pp);
      continue;
    }
    if (!ours) continue;
    entry.hr = pp.hr;
    x.by_name.emplace(words[0], std::move(entry));
  }
  sweep_orphans(dirfd(dir.get()), tmp_dir, data_seen, headers_seen);
  sweep_marked(dirfd(dir.get()), tmp_dir, marked);
  session_pairs = std::move(x);
  return true;
}

// lookup_pair - the pair of this file in the session's index (read first when it is not
// this session's). Other copies of the file's name are removed on the way when
// kill_dup_partial_files says so.
scan_result lookup_pair(pair_paths& out, const char* tmp_dir, const char* netname, long size,
                        time_t mtime, const ftnaddress* fa, int nfa) {
  if (!index_is_for(tmp_dir, fa, nfa) && !read_index(tmp_dir, netname, size, mtime, fa, nfa))
    return scan_result::unreadable;
  auto range = session_pairs.by_name.equal_range(netname);
  for (auto it = range.first; it != range.second;) {
    indexed_pair& e = it->second;
    pair_paths pp{e.hr, with_ext(e.hr, "dt")};
    if (e.size == size && same_time(e.time, mtime)) {
      struct stat st;
      if (e.made_here || (lstat(e.hr.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                          stamp_of(st) == e.stamp)) {
        out = std::move(pp);
        out.header = e.line.empty();
        return scan_result::found;
      }
      it = session_pairs.by_name.erase(it); // changed under us: not ours to resume
      continue;
    }
    if (kill_dup_partial_files) {
      Log(4, "dup partial file (%s):", netname);
      it = session_pairs.by_name.erase(it);
      remove_hr(pp);
      continue;
    }
    ++it;
  }
  return scan_result::none;
}

// draw_header_name - a random header name in tmp_dir; false after too many draws.
bool draw_header_name(const char* tmp_dir, int& draws, std::string& hr) {
  if (++draws > MAX_NAME_DRAWS) {
    Log(1, "%s: %s", tmp_dir, "no free tmpname");
    return false;
  }
  char base[32];
  snprintf(base, sizeof base, "/%08lx.hr", rnd() & 0xffffffffUL);
  hr = cut_string(std::string(tmp_dir) + base, MAX_PATH_CHARS);
  return true;
}

// claim_data - the data name, exclusively: a file already there is not ours to append to.
bool claim_data(const std::string& dt, const char* tmp_dir, UniqueFd& data_fd) {
  at_path a = at(dt, tmp_dir);
  data_fd.reset(openat(a.dir, a.name,
                       O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  return static_cast<bool>(data_fd);
}

// claim_data_only - a new data name, created exclusively, its header name not taken yet
// (a claim of the same name by another process fails at the data name and draws again).
bool claim_data_only(const char* tmp_dir, int& draws, std::string& hr, UniqueFd& data_fd) {
  for (;;) {
    if (!draw_header_name(tmp_dir, draws, hr)) return false;
    const std::string dt = with_ext(hr, "dt");
    if (claim_data(dt, tmp_dir, data_fd)) return true;
    if (errno == EEXIST) continue;
    Log(1, "%s: %s", dt.c_str(), strerror(errno));
    return false;
  }
}

// claim_fresh - a new, empty header and its data name, both created exclusively.
bool claim_fresh(const char* tmp_dir, int& draws, std::string& hr, UniqueFd& hr_fd,
                 UniqueFd& data_fd) {
  for (;;) {
    if (!draw_header_name(tmp_dir, draws, hr)) return false;
    at_path a = at(hr, tmp_dir);
    hr_fd.reset(openat(a.dir, a.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!hr_fd) {
      if (errno == EEXIST) continue;
      Log(1, "%s: %s", hr.c_str(), strerror(errno));
      return false;
    }
    std::string dt = with_ext(hr, "dt");
    if (claim_data(dt, tmp_dir, data_fd)) return true;
    int err = errno;
    hr_fd.reset();
    unlink(hr.c_str());
    if (err == EEXIST) continue;
    Log(1, "%s: %s", dt.c_str(), strerror(err));
    return false;
  }
}

// claim_pair - claim "%08lx.hr" and its ".dt" exclusively (claim_fresh), and write the
// header line through the descriptor that claimed it; or, with the header left for later,
// the data name alone (claim_data_only). path gets the header's path; the data file's
// descriptor (open for appending) goes to dt_fd when asked for. false when no pair could
// be claimed.
bool claim_pair(char* path, const char* netname, long size, time_t mtime, const ftnaddress* fa,
               const char* tmp_dir, UniqueFd* dt_fd, bool defer_header = false) {
  if (!fa) {
    Log(1, "%s: no remote address for a tmpname", netname);
    return false;
  }
  // The header must read back as the same four words: a blank in the name would add
  // words (another address) of the remote's choosing, and a line past the read limit
  // or an empty name would never match again.
  char addr[FTNADDR_STR_SIZE];
  ftnaddress_to_str(addr, fa);
  char numbers[64];
  snprintf(numbers, sizeof numbers, " %li %li ", size, static_cast<long>(mtime));
  const size_t line_len = strlen(netname) + strlen(numbers) + strlen(addr) + 1;
  if (!*netname || netname[strcspn(netname, " \t\r\n")] || line_len > HEADER_LINE_MAX) {
    Log(1, "%s: %s", tmp_dir, "no tmpname for a name with blanks, empty or too long");
    return false;
  }
  std::string line = std::string(netname) + numbers + addr + "\n";
  std::string hr;
  UniqueFd hr_fd, data_fd;
  int draws = 0;
  if (defer_header) {
    // The data name alone, until the file has to wait for more data (inb_write_header).
    if (!claim_data_only(tmp_dir, draws, hr, data_fd)) return false;
    indexed_pair made;
    made.hr = hr;
    made.size = size;
    made.time = static_cast<long>(mtime);
    made.made_here = true;
    made.line = std::move(line);
    index_add(tmp_dir, netname, *fa, std::move(made));
    if (dt_fd) *dt_fd = std::move(data_fd);
    copy_path(path, hr);
    return true;
  }
  if (!claim_fresh(tmp_dir, draws, hr, hr_fd, data_fd)) return false;
  if (!write_all(hr_fd.get(), line.data(), line.size())) {
    // A header that never got its line would be skipped (and kept) by every search.
    Log(1, "%s: %s", hr.c_str(), strerror(errno));
    unlink(with_ext(hr, "dt").c_str());
    unlink(hr.c_str());
    return false;
  }
  indexed_pair made;
  made.hr = hr;
  made.size = size;
  made.time = static_cast<long>(mtime);
  made.made_here = true;
  index_add(tmp_dir, netname, *fa, std::move(made));
  if (dt_fd) *dt_fd = std::move(data_fd);
  copy_path(path, hr);
  return true;
}

// find_pair - the file's pair, or a new one claimed when there is none. A new pair's data
// descriptor goes to dt_fd when asked for.
pair_result find_pair(pair_paths& out, const char* netname, long size, time_t mtime,
                      const ftnaddress* fa, int nfa, const char* inbound_dir,
                      UniqueFd* dt_fd = nullptr, bool defer_header = false) {
  const char* tmp_dir = tmp_dir_of(inbound_dir);
  switch (lookup_pair(out, tmp_dir, netname, size, mtime, fa, nfa)) {
  case scan_result::unreadable:
    return pair_result::failed;
  case scan_result::found:
    return pair_result::found;
  case scan_result::none:
    break;
  }

  Log(5, "file not found, trying to create a tmpname");
  char hr[MAXPATHLEN_K];
  if (!claim_pair(hr, netname, size, mtime, nfa > 0 ? fa : nullptr, tmp_dir, dt_fd,
                  defer_header))
    return pair_result::failed;
  out.hr = hr;
  out.dt = with_ext(out.hr, "dt");
  out.header = !defer_header;
  return pair_result::created;
}

// final_name - the final path of a wire name in the inbound; name_start is where the file
// name begins. An empty name part means there is none that can be used.
std::string final_name(const char* netname, const char* inbound_dir, size_t& name_start) {
  std::string name = strdequote(netname);
  strwipe(name);
  std::string path = cut_string(std::string(inbound_dir) + "/" + name, MAX_PATH_CHARS);
  name_start = strlen(inbound_dir) + 1;
  if (name_start > path.size()) name_start = path.size();
  // "." and ".." would name the inbound or its parent.
  std::string tail = path.substr(name_start);
  if (tail == "." || tail == "..") path.replace(name_start, tail.size(), tail.size(), '_');
  return path;
}

// reserved_name - a final name that would pass for a pair, or for the index of senders
// (or its rewrite), where they live.
bool reserved_name(const std::string& path, size_t name_start, bool pairs_here) {
  const char* name = path.c_str() + name_start;
  return pairs_here &&
         (is_pair_name(name) || strncmp(name, SENDERS_FILE, sizeof SENDERS_FILE - 1) == 0);
}

} // namespace

// creat_tmp_name - claim "%08lx.hr" (and its ".dt") exclusively, then write the header.
bool creat_tmp_name(char* path, const char* netname, long size, time_t mtime, const ftnaddress* fa,
                   const char* tmp_dir) {
  return claim_pair(path, netname, size, mtime, fa, tmp_dir, nullptr);
}

// find_tmp_name - find or create the pair of this file; path gets its data path.
tmp_pair find_tmp_name(char* path, const char* netname, long size, time_t mtime,
                       const ftnaddress* fa, int nfa, const char* inbound_dir) {
  pair_paths pp;
  pair_result rc = find_pair(pp, netname, size, mtime, fa, nfa, inbound_dir);
  if (rc != pair_result::failed) copy_path(path, pp.dt);
  return rc;
}

// inb_open - the data file's descriptor for appending and its length, after the
// free-space check.
UniqueFd inb_open(const char* netname, long size, time_t mtime, const ftnaddress* fa, int nfa,
                  const char* inbound_dir, long* length, bool defer_header) {
  *length = 0;
  pair_paths pp;
  UniqueFd fd; // a new pair's data file, claimed and empty
  pair_result rc = find_pair(pp, netname, size, mtime, fa, nfa, inbound_dir, &fd, defer_header);
  if (rc == pair_result::failed) return {};
  if (rc == pair_result::found) {
    // A partial copy longer than the file (a remote once sent too much) could only be
    // resumed beyond the end, which no sender accepts: the file starts afresh.
    struct stat old_st;
    at_path a = at(pp.dt, tmp_dir_of(inbound_dir));
    if (fstatat(a.dir, a.name, &old_st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old_st.st_mode) &&
        old_st.st_size > size) {
      Log(1, "%s: partial file holds %lli of %li byte(s), starting afresh", netname,
          static_cast<long long>(old_st.st_size), size);
      index_drop(netname, pp.hr);
      remove_hr(pp);
      if (find_pair(pp, netname, size, mtime, fa, nfa, inbound_dir, &fd, defer_header) ==
          pair_result::failed)
        return {};
    }
  }

  // A new pair's data file was created empty by its claim; another one is looked at.
  struct stat st {};
  if (!fd) {
    // No symlink is followed and no pipe waited on: the data goes into the pair's own
    // regular file or nowhere (O_NONBLOCK means nothing to a regular file).
    at_path a = at(pp.dt, tmp_dir_of(inbound_dir));
    fd.reset(openat(a.dir, a.name,
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd) {
      Log(1, "%s: %s", pp.dt.c_str(), strerror(errno));
      return {};
    }
    if (fstat(fd.get(), &st) != 0) {
      // the length cannot be told: the stream's position says it, and no space check
      Log(1, "%s: fstat: %s", netname, strerror(errno));
      off_t end = lseek(fd.get(), 0, SEEK_END);
      *length = end > 0 ? static_cast<long>(end) : 0;
      return fd;
    }
    if (!S_ISREG(st.st_mode)) {
      Log(1, "%s: %s", pp.dt.c_str(), "not a regular file");
      return {};
    }
  }
  *length = static_cast<long>(st.st_size);

  long limit = strcmp(inbound_dir, inbound_nonsecure) != 0 ? minfree : minfree_nonsecure;
  if (limit < 0) return fd;
  // What is already there needs no more room (more than the size is never "negative").
  long long remaining = static_cast<long long>(size) - static_cast<long long>(st.st_size);
  if (remaining < 0) remaining = 0;
  // Unsigned and saturated: an announced size near the largest number must not overflow.
  unsigned long long required = static_cast<unsigned long long>(limit) * 1024;
  unsigned long long rest = static_cast<unsigned long long>(remaining);
  required = rest > ULLONG_MAX - required ? ULLONG_MAX : required + rest;
  unsigned long long free_bytes = getfree(inbound_dir);
  if (free_bytes >= required) return fd;

  Log(1, "no enough free space in %s (%li, req-d %li)", inbound_dir,
      static_cast<long>(getfree(inbound_dir)), static_cast<long>(required));
  if (!pp.header) { // a data name claimed just now, with nothing to resume it by: it goes
    index_drop(netname, pp.hr);
    unlink(pp.dt.c_str());
  }
  return {};
}

// inb_fopen - the data stream at its end, after the free-space check.
FILE* inb_fopen(const char* netname, long size, time_t mtime, const ftnaddress* fa, int nfa,
                const char* inbound_dir) {
  long length = 0;
  UniqueFd fd = inb_open(netname, size, mtime, fa, nfa, inbound_dir, &length);
  if (!fd) return nullptr;
  // The stream starts at the end: its position is the resume offset.
  lseek(fd.get(), 0, SEEK_END);
  FILE* f = fdopen(fd.get(), "ab");
  if (!f) {
    Log(1, "%s: %s", netname, strerror(errno));
    return nullptr;
  }
  fd.release();
  return f;
}

// inb_reject - delete the pair of a file that is not wanted after all.
int inb_reject(const char* netname, long size, time_t mtime, const ftnaddress* fa, int nfa,
               const char* inbound_dir) {
  pair_paths pp;
  if (find_pair(pp, netname, size, mtime, fa, nfa, inbound_dir) != pair_result::found) {
    Log(1, "missing tmp file for %s!", netname);
    return 0;
  }
  Log(2, "rejecting %s", netname);
  index_drop(netname, pp.hr);
  remove_hr(pp);
  return 1;
}

// inb_clash_step - the next final name to try after a clash.
bool inb_clash_step(std::string& path, long& pos, size_t name_start) {
  if (pos < static_cast<long>(name_start) || pos >= static_cast<long>(path.size())) return false;
  char& c = path[static_cast<size_t>(pos)];
  if (isalpha(static_cast<unsigned char>(c)) && c != 'z' && c != 'Z') {
    ++c;
  } else if (isdigit(static_cast<unsigned char>(c)) && c != '9') {
    ++c;
  } else if (c == '9') {
    c = 'a';
  } else {
    // This position is spent: the next clash changes the one to its left.
    --pos;
    if (pos < static_cast<long>(name_start)) return false;
    char left = path[static_cast<size_t>(pos)];
    if (left == '.' || left == '\\' || left == '/') return false;
  }
  return true;
}

// inb_done - the complete data file to a free final name; the header goes last.
int inb_done(const char* netname, long size, time_t mtime, const ftnaddress* fa, int nfa,
             const char* inbound_dir, char* final_path, int data_fd, const char* dest_dir) {
  if (!dest_dir) dest_dir = inbound_dir;
  final_path[0] = '\0';
  pair_paths pp;
  if (find_pair(pp, netname, size, mtime, fa, nfa, inbound_dir) != pair_result::found) {
    Log(1, "missing tmp file for %s!", netname);
    return 0;
  }

  // A short or long data file is not the file that was announced.
  // Only the pair's own regular file goes into the inbound, never a link or a pipe. A
  // descriptor given is the one the caller wrote the whole file through: it says that
  // already.
  const char* tmp_dir = tmp_dir_of(inbound_dir);
  const at_path dt = at(pp.dt, tmp_dir);
  struct stat st;
  if (data_fd < 0 && fstatat(dt.dir, dt.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    Log(1, "%s: %s", pp.dt.c_str(), strerror(errno));
    return 0;
  }
  if (data_fd < 0 && !S_ISREG(st.st_mode)) {
    Log(1, "%s: %s", pp.dt.c_str(), "not a regular file");
    return 0;
  }
  if (data_fd < 0 && static_cast<long long>(st.st_size) != static_cast<long long>(size)) {
    Log(1, "%s: got %li bytes of %li (data stored in %s)", netname,
        static_cast<long>(st.st_size), size, pp.dt.c_str());
    return 0;
  }

  size_t name_start = 0;
  std::string real = final_name(netname, dest_dir, name_start);
  if (name_start >= real.size()) {
    Log(1, "cannot rename %s to it's realname! (data stored in %s)", netname, pp.dt.c_str());
    return 0;
  }
  // The position that changes on a clash: the last character, or the one before the
  // extension for mail, so that a second 0000001f.pkt becomes 0000001g.pkt.
  long pos = static_cast<long>(real.size()) - 1;
  if (ispkt(netname) || istic(netname) || isarcmail(netname)) pos -= 4;

  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  if ((data_fd >= 0 ? futimens(data_fd, times) : utimensat(dt.dir, dt.name, times, 0)) != 0)
    Log(1, "touch %s: %s", pp.dt.c_str(), strerror(errno));

  bool pairs_here = pairs_in_inbound(dest_dir);
  for (;;) {
    const char* why;
    if (reserved_name(real, name_start, pairs_here)) {
      why = "name kept for partial files";
    } else if (const at_path to = at(real, dest_dir);
               o_renameat(dt.dir, dt.name, to.dir, to.name, pp.dt.c_str(), real.c_str()) == 0) {
      break;
    } else {
      int err = errno;
      if (err != EEXIST && err != EACCES && err != EAGAIN) {
        Log(1, "cannot rename %s to it's realname: %s! (data stored in %s)", netname,
            strerror(err), pp.dt.c_str());
        return 0;
      }
      why = strerror(err);
    }
    Log(2, "error renaming `%s' to `%s': %s", netname, real.c_str(), why);
    if (!inb_clash_step(real, pos, name_start)) {
      Log(1, "cannot rename %s to it's realname! (data stored in %s)", netname, pp.dt.c_str());
      return 0;
    }
  }

  Log(2, "%s -> %s", netname, real.c_str());
  index_drop(netname, pp.hr);
  if (pp.header) delete_file(pp.hr.c_str());
  copy_path(final_path, real);
  return 1;
}

// inb_write_header - the header of a pair claimed without one, claimed exclusively under
// the name its data name was drawn with.
int inb_write_header(const char* netname, long size, time_t mtime, const ftnaddress* fa, int nfa,
                     const char* inbound_dir) {
  const char* tmp_dir = tmp_dir_of(inbound_dir);
  if (!index_is_for(tmp_dir, fa, nfa)) return 1; // not a pair of this session's making
  auto range = session_pairs.by_name.equal_range(netname);
  for (auto it = range.first; it != range.second; ++it) {
    indexed_pair& e = it->second;
    if (!e.made_here || e.line.empty() || e.size != size || !same_time(e.time, mtime)) continue;
    at_path a = at(e.hr, tmp_dir);
    UniqueFd fd(openat(a.dir, a.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd || !write_all(fd.get(), e.line.data(), e.line.size())) {
      // without its header the data is not resumed, and goes as a leftover
      Log(1, "%s: %s", e.hr.c_str(), strerror(errno));
      if (fd) unlink(e.hr.c_str());
      return 0;
    }
    e.line.clear();
    return 1;
  }
  return 1;
}

// inb_final_path - where a file of this name lands in the inbound (before any clash).
void inb_final_path(const char* netname, const char* inbound_dir, char* final_path) {
  size_t name_start = 0;
  copy_path(final_path, final_name(netname, inbound_dir, name_start));
}

// inb_set_clock - the clock the age rules read.
void inb_set_clock(time_t (*clock)()) { age_clock = clock; }

// inb_tmp_dir - where the pairs of the session live.
const char* inb_tmp_dir(const char* inbound_dir) { return tmp_dir_of(inbound_dir); }

// inb_pairs_dir - the directory of the pairs, open to flush its file system by.
UniqueFd inb_pairs_dir(const char* inbound_dir) {
  return UniqueFd(open(tmp_dir_of(inbound_dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// inb_end_session - the session is over: its index, its directories, its senders.
void inb_end_session() {
  inb_senders_drop();
  session_pairs = pair_index{};
  drop_held_dirs();
}

// inb_test - 1 when a regular file of this final name, size and time is in the inbound.
int inb_test(const char* netname, long size, time_t mtime, const char* inbound_dir,
             char* final_path) {
  size_t name_start = 0;
  std::string real = final_name(netname, inbound_dir, name_start);
  copy_path(final_path, real);
  if (name_start >= real.size()) return 0;
  // A pair's own file is not a received file, whatever its size and time.
  if (reserved_name(real, name_start, pairs_in_inbound(inbound_dir))) return 0;
  struct stat st;
  at_path a = at(real, inbound_dir);
  if (fstatat(a.dir, a.name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<long long>(st.st_size) == static_cast<long long>(size) &&
         same_time(static_cast<long>(st.st_mtime), static_cast<long>(mtime));
}
