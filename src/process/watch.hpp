// watch.hpp - instant calls: the client manager's watch over the outbound
//
// quiet_period   when a burst of changes has settled: a scan is due 200 ms after the
//                last change, and never later than 1 s after the first one
// outbound_watch inotify watches on every domain's outbound with its zone and point
//                directories and on the file-box roots (and their node directories);
//                changes kestd makes itself (busy, try and hold files, the temporary
//                files those are written through) are passed over
//
// Where inotify is missing, or the system's watch limit is reached, the watch closes
// itself after one level-2 line ("inotify: %s: the outbound is scanned every
// rescan-delay seconds"), and the regular scan every rescan-delay is all there is.
// Diagnostics: that line; "inotify: %s: %s" (level 1) for a directory that cannot be
// watched for another reason.
#pragma once

#include <string>
#include <unordered_map>

struct domain_info;

// Milliseconds on a monotonic clock (injected in tests).
using watch_ms = long long;

class quiet_period {
public:
  static constexpr watch_ms QUIET = 200;  // after the last change
  static constexpr watch_ms LONGEST = 1000; // after the first change

  // change - a change was seen at now
  void change(watch_ms now);
  // pending - a change waits for its scan
  bool pending() const { return first_ >= 0; }
  // wait_ms - how long until the scan is due (0: now), -1 when nothing waits
  watch_ms wait_ms(watch_ms now) const;
  // reset - the scan has been made
  void reset() { first_ = last_ = -1; }

private:
  watch_ms first_ = -1, last_ = -1;
};

class outbound_watch {
public:
  outbound_watch() = default;
  outbound_watch(const outbound_watch&) = delete;
  outbound_watch& operator=(const outbound_watch&) = delete;
  ~outbound_watch();

  // start - watch what the configuration names; false (and closed) without inotify
  bool start();
  // fd - the descriptor to wait on, -1 when the watch is off
  int fd() const { return fd_; }
  // drain - read what the kernel queued; a change of traffic marks the quiet period
  void drain(watch_ms now);
  quiet_period& quiet() { return quiet_; }
  // rescan_dirs - watch directories made since (new zone, point or box directories);
  // drain calls it when the kernel reports lost events
  void rescan_dirs();
  void stop();

  // own_change - a name kestd writes itself, which starts no scan
  static bool own_change(const char* name);

private:
  enum class kind { outbound, parent, box_root, plain };
  void add(const std::string& dir, kind k);
  void add_children(const std::string& dir, kind child_kind, const domain_info* zones_of);
  void give_up(const char* why);

  int fd_ = -1;
  struct watched {
    std::string dir;
    kind k;
  };
  std::unordered_map<int, watched> by_wd_;
  std::unordered_map<std::string, int> by_dir_;
  quiet_period quiet_;
};

// watch_now_ms - the monotonic clock in milliseconds.
watch_ms watch_now_ms();
