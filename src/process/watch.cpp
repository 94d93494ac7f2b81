// watch.cpp - instant calls: inotify watches over the outbound, and the quiet period
// that turns a burst of changes into one scan.
//
// What is watched: for every domain (aliases stand for theirs) its outbound directory,
// the directory holding it (for new zone outbounds, named outbound.XXX), every zone
// outbound and every point directory (*.pnt) in them; the file-box roots and their node
// directories, and each node's own file box. A directory made later is added when its
// creation is seen; when the kernel dropped events, all directories are looked over
// again (rescan_dirs), which finds one whose creation was among them.
//
// A change of traffic is a file closed after writing or moved in, whose name is not one
// kestd writes itself: busy files (.bsy, .csy), try and hold files (.try, .hld) and the
// temporary names those are written under (.new). Removals start no scan: what went
// cannot be called.
#include "process/watch.hpp"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "config/ftndom.hpp"
#include "config/ftnnode.hpp"
#include "config/settings.hpp"
#include "outbound/ftnq.hpp"
#include "util/raii.hpp"
#include "util/tools.hpp"

namespace {

constexpr uint32_t FILE_EVENTS = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE;
constexpr uint32_t DIR_EVENTS = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

bool told_off = false; // the fallback is logged once per process

bool is_dir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ends_with_ci(const char* name, const char* ext) {
  size_t n = strlen(name), e = strlen(ext);
  return n >= e && o_stricmp(name + n - e, ext) == 0;
}

} // namespace

// quiet_period::change - one more change of the burst
void quiet_period::change(watch_ms now) {
  if (first_ < 0) first_ = now;
  last_ = now;
}

// quiet_period::wait_ms - the time to the scan: QUIET after the last change, capped at
// LONGEST after the first
watch_ms quiet_period::wait_ms(watch_ms now) const {
  if (first_ < 0) return -1;
  watch_ms due = last_ + QUIET;
  if (due > first_ + LONGEST) due = first_ + LONGEST;
  return due > now ? due - now : 0;
}

// watch_now_ms - CLOCK_MONOTONIC in milliseconds
watch_ms watch_now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<watch_ms>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

outbound_watch::~outbound_watch() { stop(); }

// own_change - busy, try and hold files and their temporary names
bool outbound_watch::own_change(const char* name) {
  for (const char* ext : {".bsy", ".csy", ".try", ".hld", ".new"})
    if (ends_with_ci(name, ext)) return true;
  return false;
}

void outbound_watch::stop() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  by_wd_.clear();
  by_dir_.clear();
  quiet_.reset();
}

// give_up - back to the regular scan alone, said once
void outbound_watch::give_up(const char* why) {
  if (!told_off) Log(2, "inotify: %s: the outbound is scanned every rescan-delay seconds", why);
  told_off = true;
  stop();
}

// add - one directory, once
void outbound_watch::add(const std::string& dir, kind k) {
  if (fd_ < 0 || by_dir_.count(dir) || !is_dir(dir)) return;
  int wd = inotify_add_watch(fd_, dir.c_str(), k == kind::parent ? DIR_EVENTS : FILE_EVENTS);
  if (wd < 0) {
    if (errno == ENOSPC || errno == ENOMEM) {
      give_up("the watch limit is reached");
      return;
    }
    Log(1, "inotify: %s: %s", dir.c_str(), strerror(errno));
    return;
  }
  by_wd_[wd] = {dir, k};
  by_dir_[dir] = wd;
}

// add_children - the directories in dir that are outbounds of the domain zones_of (when
// given), else point directories (child_kind plain) or node directories of a box root
// (child_kind outbound)
void outbound_watch::add_children(const std::string& dir, kind child_kind,
                                  const domain_info* zones_of) {
  std::vector<std::string> found;
  { // closed before the recursion opens more
    UniqueDir d(opendir(dir.c_str()));
    if (!d) return;
    while (dirent* e = readdir(d.get())) {
      if (e->d_name[0] == '.') continue;
      bool wanted = zones_of                    ? outbound_zone(e->d_name, *zones_of) >= 0
                    : child_kind == kind::plain ? ends_with_ci(e->d_name, ".pnt")
                                                : true;
      std::string path = dir + "/" + e->d_name;
      if (wanted && is_directory(e->d_type, path)) found.push_back(std::move(path));
    }
  }
  for (const std::string& p : found) {
    add(p, child_kind);
    if (zones_of) add_children(p, kind::plain, nullptr); // a zone's points
    if (fd_ < 0) return;
  }
}

namespace {

int add_node_box(node_info* node, void* arg) {
  if (node->out_box) static_cast<std::vector<std::string>*>(arg)->push_back(*node->out_box);
  return 0;
}

} // namespace

// rescan_dirs - every directory that should be watched now
void outbound_watch::rescan_dirs() {
  for (const domain_info* d = pDomains; d && fd_ >= 0; d = d->next) {
    if (d->alias_of) continue;
    std::string parent = d->outbound_parent.empty() ? "." : d->outbound_parent;
    std::string base = parent == "/" ? "/" + d->outbound_name : parent + "/" + d->outbound_name;
    add(parent, kind::parent);
    add(base, kind::outbound);
    add_children(base, kind::plain, nullptr); // its point directories
    add_children(parent, kind::outbound, d); // its zones' outbounds
  }
  for (const char* root : {tfilebox, bfilebox}) {
    if (!root[0] || fd_ < 0) continue;
    add(root, kind::box_root);
    add_children(root, kind::outbound, nullptr); // the node directories
  }
  std::vector<std::string> boxes;
  foreach_node(add_node_box, &boxes);
  for (const std::string& b : boxes) add(b, kind::outbound);
}

// start - the watch over what the configuration names
bool outbound_watch::start() {
  stop();
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    give_up(strerror(errno));
    return false;
  }
  rescan_dirs();
  return fd_ >= 0;
}

// drain - every queued event; new directories are watched at once
void outbound_watch::drain(watch_ms now) {
  if (fd_ < 0) return;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return; // EAGAIN: all read
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        quiet_.change(now); // some were lost: a scan sees what they were,
        rescan_dirs();      // and a look over the directories the ones made meanwhile
        if (fd_ < 0) return;
        continue;
      }
      if (ev->mask & IN_IGNORED) {
        auto it = by_wd_.find(ev->wd);
        if (it != by_wd_.end()) {
          by_dir_.erase(it->second.dir);
          by_wd_.erase(it);
        }
        continue;
      }
      auto it = by_wd_.find(ev->wd);
      if (it == by_wd_.end() || !ev->len) continue;
      const watched w = it->second;
      std::string path = w.dir + "/" + ev->name;
      if (ev->mask & IN_ISDIR) {
        // a new zone outbound, point directory or box: watched from now on, and
        // whatever was written into it before the watch is found by the scan
        if (w.k == kind::parent) {
          // a zone outbound, or a domain's outbound made after the start; one moved in
          // whole brings its point directories along
          bool ours = false;
          for (const domain_info* d = pDomains; d; d = d->next)
            if (!d->alias_of && d->outbound_parent == w.dir && outbound_zone(ev->name, *d) >= 0)
              ours = true;
          if (!ours) continue;
          add(path, kind::outbound);
          add_children(path, kind::plain, nullptr);
        } else if (w.k == kind::box_root) {
          add(path, kind::outbound);
        } else if (ends_with_ci(ev->name, ".pnt")) {
          add(path, kind::plain);
        } else {
          continue;
        }
        quiet_.change(now);
        if (fd_ < 0) return;
        continue;
      }
      if (w.k == kind::parent || w.k == kind::box_root) continue;
      if (ev->mask & IN_CREATE) continue; // the close after the writing tells
      if (own_change(ev->name)) continue;
      quiet_.change(now);
    }
  }
}
