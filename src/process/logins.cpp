// logins.cpp - the server manager's count of sessions still logging in
//
// login_watch::open        a non-blocking pipe, closed on exec (a restart)
// login_watch::logging_in  read the reports, drop children reported or too old, count
// login_watch::started     note a new child
// login_watch::child_side  the child keeps only the write end, for its session
//
// Diagnostics: "pipe: %s" (1).
#include "process/logins.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/settings.hpp"
#include "protocol/protocol.hpp"
#include "util/tools.hpp"

// login_watch::open - the pipe the children report on.
bool login_watch::open() {
  if (rd_ >= 0) return true; // a restart that failed sets the manager up again
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    Log(1, "pipe: %s", strerror(errno));
    return false;
  }
  rd_ = fds[0];
  wr_ = fds[1];
  return true;
}

// login_watch::drain - every report waiting in the pipe.
void login_watch::drain() {
  pid_t pids[128];
  for (;;) {
    ssize_t n = read(rd_, pids, sizeof pids);
    if (n <= 0) return;
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(pid_t); ++i)
      std::erase_if(open_, [&](const entry& e) { return e.pid == pids[i]; });
  }
}

// login_watch::logging_in - children of addr that have not reported yet.
int login_watch::logging_in(const std::string& addr, time_t now) {
  if (rd_ < 0) return 0;
  drain();
  // past its bound a session has left its login one way or the other
  std::erase_if(open_, [&](const entry& e) { return now > e.until; });
  return static_cast<int>(std::count_if(open_.begin(), open_.end(),
                                        [&](const entry& e) { return e.addr == addr; }));
}

// login_watch::started - a new child for addr.
void login_watch::started(pid_t pid, const std::string& addr, time_t now, long seconds) {
  if (rd_ >= 0 && pid > 0) open_.push_back(entry{pid, addr, now + seconds});
}

// login_watch::child_side - the session child reports through the write end.
void login_watch::child_side() {
  if (rd_ >= 0) close(rd_);
  rd_ = -1;
  open_.clear();
  login_report_fd = wr_;
  wr_ = -1;
}
