// logins.hpp - the server manager's count of sessions still logging in, and of failed
// logins, per remote address
//
// login_watch  the children that have not finished their login yet, each with its
//              remote's address; a child tells the manager when it leaves the login
//              (its process id on a pipe, see login_report_fd), and one that never does
//              (killed) is forgotten once it cannot be logging in any more: login-timeout
//              after its accept (a TLS handshake counts within it). A child whose
//              remote gave a wrong password reports that too (its process id negated)
//              before its M_ERR goes out; an address with bad_login_count such failures
//              within bad_login_seconds is refused at accept until the oldest of them is
//              that old.
// refusal_log  refusal lines of one kind written at most once a minute per address,
//              with the count of refusals since the last line
//
// The pipe's descriptors are held in RAII wrappers: a manager that restarts or ends
// leaves none behind, and a child keeps only the write end.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/raii.hpp"

class login_watch {
public:
  // open - the pipe children report on (kept when it is open already); false when it
  // cannot be made (logged): no limit is kept then.
  bool open();
  // logging_in - children from this address still in their login (the pipe read first).
  int logging_in(const std::string& addr, time_t now);
  // failed_logins - failed logins from addr within the last bad_login_seconds (the pipe
  // read first); 0 when bad_login_count is 0.
  int failed_logins(const std::string& addr, time_t now);
  // started - a child for this address was forked; it is counted until it reports, or
  // for at most `seconds'.
  void started(pid_t pid, const std::string& addr, time_t now, long seconds);
  // reported - one report read from the pipe: pid left its login, or (negated) its
  // remote failed to log in.
  void reported(pid_t report, time_t now);
  // child_side - in a new session child: the read end closed, the write end handed to
  // the session (login_report_fd).
  void child_side();

private:
  struct entry {
    pid_t pid;
    std::string addr;
    time_t until;
  };
  void drain(time_t now);
  void forget_old_failures(time_t now);
  UniqueFd rd_;
  UniqueFd wr_;
  std::vector<entry> open_;
  std::unordered_map<std::string, std::deque<time_t>> failures_; // by address, oldest first
};

class refusal_log {
public:
  // refused - one refusal of addr at now: true when its line is due (the first, or the
  // first a minute after the last line); *since is then the count of refusals the line
  // stands for (this one included).
  bool refused(const std::string& addr, time_t now, long* since);

private:
  struct mark {
    time_t last_line;
    long count;
  };
  std::unordered_map<std::string, mark> marks_;
};
