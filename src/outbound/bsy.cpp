// bsy.cpp - busy files and the list of those this process created
//
// The list is private to the process that fills it. A child forked while it holds
// entries must not remove its parent's files, so the list remembers the process id it
// belongs to and a process that finds someone else's list starts a fresh one.
//
// A busy file is stale, and removed where it is met (by the scan, by bsy_test, and by
// bsy_add, so a session at its login applies the same rules even where no scan runs):
// when it is older than kill-old-bsy; when the process id it begins with is gone from
// this host (a killed process), whatever its age; and when it is empty, unreadable or
// begins with no process id (a power cut) and a minute old. Each removal is logged once
// ("found old %s file for %s", "found stale %s file for %s (process %ld is gone)",
// "found stale %s file for %s (no process id in it, %ld s old)", level 2). The
// removal holds a lock on the busy file's directory (flock), so two processes of ours
// never remove the same stale file in turn, the second one taking away the fresh lock
// the first put in its place; within the lock the file is read again, taken away by a
// rename and deleted only when the taken file still names the process that is gone.
// Where the directory cannot be locked (some network file systems) the removal goes on
// without it.
#include "outbound/bsy.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <forward_list>
#include <string>
#include <string_view>

#include "config/ftnnode.hpp"
#include "config/settings.hpp"
#include "outbound/ftnq.hpp"
#include "util/raii.hpp"
#include "util/tools.hpp"

namespace {

struct bsy_cell {
  ftnaddress addr;
  char kind;
};

std::forward_list<bsy_cell> bsy_list;
pid_t bsy_list_owner = 0;
time_t last_touch = 0;

// is_free - the cell holds no busy file
bool is_free(const bsy_cell& c) {
  return c.addr.domain[0] == '\0' && c.addr.zone == -1 && c.addr.net == -1 && c.addr.node == -1 &&
         c.addr.point == -1;
}

// own_list - the busy list of this very process (an inherited one is forgotten)
std::forward_list<bsy_cell>& own_list() {
  pid_t me = current_pid();
  if (bsy_list_owner != me) {
    bsy_list.clear();
    bsy_list_owner = me;
    last_touch = 0;
  }
  return bsy_list;
}

// bsy_path - the busy file of an address; false when its domain is not configured
bool bsy_path(const ftnaddress* fa, char kind, std::string* out) {
  char base[MAXPATHLEN_K];
  ftnaddress_to_filename(base, fa);
  if (!base[0]) return false;
  *out = base;
  *out += kind == 'c' ? ".csy" : ".bsy";
  return true;
}

// make_dirs - create the directories leading to a busy file; failures only logged
void make_dirs(const std::string& path) {
  if (mkpath(path.c_str()) != 0) Log(1, "mkpath: %s", std::strerror(errno));
}

// record - remember a busy file of ours in the first free cell, else a new one
void record(const ftnaddress* fa, char kind) {
  auto& list = own_list();
  for (auto& c : list) {
    if (is_free(c)) {
      c.addr = *fa;
      c.kind = kind;
      return;
    }
  }
  list.push_front(bsy_cell{*fa, kind});
}

// What a busy file met where we want the lock says of itself: nothing (a holder that
// may be alive), or why it is stale.
enum class stale_kind { none, old, gone, unusable };
struct busy_look {
  stale_kind kind = stale_kind::none;
  long pid = 0;  // gone: the process it named
  long age = 0;  // seconds since it was last refreshed
};

// An empty or unreadable busy file (a power cut, a disk error) is stale this long after
// its last change: a holder writes its process id at once.
constexpr long UNUSABLE_BSY_SECONDS = 60;

// leading_pid - the process id a busy file begins with (ours: the id and a line feed;
// other programs may put more after it); -1 when it begins with none.
long leading_pid(int fd) {
  char text[24];
  ssize_t n = read(fd, text, sizeof text);
  long pid = 0;
  ssize_t i = 0;
  for (; i < n && i < 10 && text[i] >= '0' && text[i] <= '9'; ++i) pid = pid * 10 + (text[i] - '0');
  return i == 0 ? -1 : pid;
}

// look_at - is the busy file at path stale, and why? Older than kill-old-bsy; naming a
// process that is gone from this host; empty, unreadable or not beginning with a process
// id, and a minute old.
busy_look look_at(const char* path, time_t now) {
  // never waits on a FIFO put there, nor reads a device
  UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (fd ? fstat(fd.get(), &st) != 0 : lstat(path, &st) != 0) return {};
  busy_look look;
  look.age = static_cast<long>(now - st.st_mtime);
  if (kill_old_bsy > 0 && look.age > kill_old_bsy) {
    look.kind = stale_kind::old;
    return look;
  }
  long pid = fd && S_ISREG(st.st_mode) ? leading_pid(fd.get()) : -1;
  if (pid > 0 && process_gone(pid)) {
    look.kind = stale_kind::gone;
    look.pid = pid;
  } else if (pid <= 0 && look.age > UNUSABLE_BSY_SECONDS) {
    look.kind = stale_kind::unusable;
  }
  return look;
}

// log_stale - the one line of a stale busy file taken away.
void log_stale(const ftnaddress* fa, const char* path, const busy_look& look) {
  size_t len = std::strlen(path);
  const char* ext = len >= 4 ? path + len - 4 : path;
  char text[FTNADDR_STR_SIZE];
  ftnaddress_to_str(text, fa);
  if (look.kind == stale_kind::old)
    Log(2, "found old %s file for %s", ext, text);
  else if (look.kind == stale_kind::gone)
    Log(2, "found stale %s file for %s (process %ld is gone)", ext, text, look.pid);
  else
    Log(2, "found stale %s file for %s (no process id in it, %ld s old)", ext, text, look.age);
}

// remove_if_stale - take away the busy file at path when it is stale; true when it was
// removed.
bool remove_if_stale(const ftnaddress* fa, const char* path) {
  if (look_at(path, std::time(nullptr)).kind == stale_kind::none) return false;
  const std::string_view p(path);
  const size_t slash = p.find_last_of('/');
  const std::string dir(slash == std::string_view::npos ? "." : p.substr(0, slash + 1));
  UniqueFd lock(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (lock && flock(lock.get(), LOCK_EX) != 0) Log(6, "flock %s: %s", dir.c_str(), std::strerror(errno));
  // look again: another process may have removed it and locked the node meanwhile
  time_t now = std::time(nullptr);
  busy_look look = look_at(path, now);
  if (look.kind == stale_kind::none) return false;
  std::string taken = std::string(path) + "." + std::to_string(getpid()) + ".stale";
  if (rename(path, taken.c_str()) != 0) return false;
  busy_look taken_look = look_at(taken.c_str(), now);
  bool same = taken_look.kind == look.kind && taken_look.pid == look.pid;
  if (!same && link(taken.c_str(), path) != 0)
    Log(1, "cannot put back %s: %s", path, std::strerror(errno));
  if (unlink(taken.c_str()) != 0) Log(1, "error unlinking `%s': %s", taken.c_str(), std::strerror(errno));
  if (!same) return false;
  log_stale(fa, path, look);
  return true;
}

} // namespace

// bsy_init - nothing to prepare: the list starts empty
void bsy_init() {}

// bsy_deinit - nothing to release
void bsy_deinit() {}

// bsy_add - create the busy file exclusively and record it
int bsy_add(const ftnaddress* fa, char kind) {
  std::string path;
  if (!bsy_path(fa, kind, &path)) return 0;
  make_dirs(path);
  if (!create_sem_file(path.c_str()) &&
      (!remove_if_stale(fa, path.c_str()) || !create_sem_file(path.c_str())))
    return 0;
  record(fa, kind);
  return 1;
}

// bsy_test - 1 when no busy file of that kind exists for the address
int bsy_test(const ftnaddress* fa, char kind) {
  std::string path;
  if (!bsy_path(fa, kind, &path)) return 0;
  make_dirs(path);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? 1 : 0;
  return remove_if_stale(fa, path.c_str()) ? 1 : 0;
}

// bsy_remove - delete our busy file of that kind for the address
void bsy_remove(const ftnaddress* fa, char kind) {
  std::string path;
  if (!bsy_path(fa, kind, &path)) return;
  for (auto& c : own_list()) {
    if (is_free(c) || c.kind != kind || ftnaddress_cmp(&c.addr, fa) != 0) continue;
    delete_file(path.c_str());
    c.addr = ftnaddress_empty();
    return;
  }
}

// bsy_remove_all - delete every busy file this process created
void bsy_remove_all() {
  for (auto& c : own_list()) {
    if (is_free(c)) continue;
    std::string path;
    if (!bsy_path(&c.addr, c.kind, &path)) continue;
    delete_file(path.c_str());
    c.addr = ftnaddress_empty();
  }
  Log(6, "bsy_remove_all: done");
}

// bsy_touch - refresh our busy files, at most once a minute
void bsy_touch() {
  auto& list = own_list();
  time_t now = std::time(nullptr);
  if (last_touch != 0 && now - last_touch <= 60) return;
  for (auto& c : list) {
    if (is_free(c)) continue;
    std::string path;
    if (!bsy_path(&c.addr, c.kind, &path)) continue;
    if (touch(path.c_str(), now) != 0)
      Log(1, "touch %s: %s", path.c_str(), std::strerror(errno));
    else
      Log(6, "touched %s", path.c_str());
  }
  last_touch = now;
}

// process_bsy - a busy file met by the scan: delete it when stale, else mark the node
void process_bsy(const ftnaddress* fa, const char* path) {
  size_t len = std::strlen(path);
  const char* ext = len >= 4 ? path + len - 4 : path;
  const busy_look look = look_at(path, std::time(nullptr));
  if (look.kind == stale_kind::old) { // goes even when only listing
    log_stale(fa, path, look);
    delete_file(path);
    return;
  }
  // a listing changes nothing
  if (look.kind != stale_kind::none && !q_look_only && remove_if_stale(fa, path)) return;
  node_info* node = get_node_info(fa);
  if (!node || node->busy_state == 'b') return;
  if (o_stricmp(ext, ".bsy") == 0 || o_stricmp(ext, ".csy") == 0)
    node->busy_state = std::tolower(static_cast<unsigned char>(ext[1]));
}
