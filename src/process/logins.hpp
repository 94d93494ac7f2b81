// logins.hpp - the server manager's count of sessions still logging in, per remote address
//
// login_watch  the children that have not finished their login yet, each with its
//              remote's address; a child tells the manager when it leaves the login
//              (its process id on a pipe, see login_report_fd), and one that never does
//              (killed) is forgotten once it cannot be logging in any more: login-timeout
//              after its accept, or twice that on the TLS port (the handshake has a bound
//              of its own before the login's clock starts)
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

class login_watch {
public:
  // open - the pipe children report on (kept when it is open already); false when it
  // cannot be made (logged): no limit is kept then.
  bool open();
  // logging_in - children from this address still in their login (the pipe read first).
  int logging_in(const std::string& addr, time_t now);
  // started - a child for this address was forked; it is counted until it reports, or
  // for at most `seconds'.
  void started(pid_t pid, const std::string& addr, time_t now, long seconds);
  // child_side - in a new session child: the read end closed, the write end handed to
  // the session (login_report_fd).
  void child_side();

private:
  struct entry {
    pid_t pid;
    std::string addr;
    time_t until;
  };
  void drain();
  int rd_ = -1;
  int wr_ = -1;
  std::vector<entry> open_;
};
