// logins.cpp - the server manager's count of sessions still logging in, and of failed
// logins
//
// login_watch::open           a non-blocking pipe, closed on exec (a restart)
// login_watch::logging_in     read the reports, drop children reported or too old, count
// login_watch::failed_logins  read the reports, count the address's recent failures
// login_watch::started        note a new child
// login_watch::reported       one report: a login left, or a login failed
// login_watch::child_side     the child keeps only the write end, for its session
// refusal_log::refused        is a refusal line due for this address?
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

namespace {

// Addresses whose failures are kept at most; past it, those with none left in the window
// are dropped, so that a stream of callers from everywhere cannot grow the table.
constexpr size_t FAILURE_ADDRESSES_MAX = 4096;
// A refusal line of one address at most this often.
constexpr time_t REFUSAL_LINE_SECONDS = 60;

} // namespace

// login_watch::open - the pipe the children report on.
bool login_watch::open() {
  if (rd_) return true; // a restart that failed sets the manager up again
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    Log(1, "pipe: %s", strerror(errno));
    return false;
  }
  rd_.reset(fds[0]);
  wr_.reset(fds[1]);
  return true;
}

// login_watch::reported - one report of a child.
void login_watch::reported(pid_t report, time_t now) {
  pid_t pid = report < 0 ? -report : report;
  auto it = std::find_if(open_.begin(), open_.end(), [&](const entry& e) { return e.pid == pid; });
  if (it == open_.end()) return;
  if (report > 0) {
    open_.erase(it);
    return;
  }
  // still logging in: the child holds its slot through its pause before M_ERR
  if (failures_.size() >= FAILURE_ADDRESSES_MAX) forget_old_failures(now);
  failures_[it->addr].push_back(now);
}

// login_watch::drain - every report waiting in the pipe.
void login_watch::drain(time_t now) {
  pid_t pids[128];
  for (;;) {
    ssize_t n = read(rd_.get(), pids, sizeof pids);
    if (n <= 0) return;
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(pid_t); ++i) reported(pids[i], now);
  }
}

// login_watch::forget_old_failures - drop addresses with no failure left in the window.
void login_watch::forget_old_failures(time_t now) {
  std::erase_if(failures_, [&](const auto& kv) {
    return kv.second.back() + bad_login_seconds <= now;
  });
}

// login_watch::logging_in - children of addr that have not reported yet.
int login_watch::logging_in(const std::string& addr, time_t now) {
  if (!rd_) return 0;
  drain(now);
  // past its bound a session has left its login one way or the other
  std::erase_if(open_, [&](const entry& e) { return now > e.until; });
  return static_cast<int>(std::count_if(open_.begin(), open_.end(),
                                        [&](const entry& e) { return e.addr == addr; }));
}

// login_watch::failed_logins - addr's failures within the window.
int login_watch::failed_logins(const std::string& addr, time_t now) {
  if (!rd_ || bad_login_count <= 0) return 0;
  drain(now);
  auto it = failures_.find(addr);
  if (it == failures_.end()) return 0;
  std::deque<time_t>& times = it->second;
  while (!times.empty() && times.front() + bad_login_seconds <= now) times.pop_front();
  if (times.empty()) {
    failures_.erase(it);
    return 0;
  }
  return static_cast<int>(times.size());
}

// login_watch::started - a new child for addr.
void login_watch::started(pid_t pid, const std::string& addr, time_t now, long seconds) {
  if (rd_ && pid > 0) open_.push_back(entry{pid, addr, now + seconds});
}

// login_watch::child_side - the session child reports through the write end.
void login_watch::child_side() {
  rd_.reset();
  open_.clear();
  failures_.clear();
  login_report_fd = wr_.release();
}

// refusal_log::refused - a line for this refusal, or only a count.
bool refusal_log::refused(const std::string& addr, time_t now, long* since) {
  // an address quiet for a minute starts afresh anyway
  if (marks_.size() >= FAILURE_ADDRESSES_MAX)
    std::erase_if(marks_, [&](const auto& kv) {
      return kv.second.last_line + REFUSAL_LINE_SECONDS <= now;
    });
  auto [it, fresh] = marks_.try_emplace(addr, mark{now, 0});
  mark& m = it->second;
  ++m.count;
  if (!fresh && m.last_line + REFUSAL_LINE_SECONDS > now) return false;
  *since = m.count;
  m.last_line = now;
  m.count = 0;
  return true;
}
