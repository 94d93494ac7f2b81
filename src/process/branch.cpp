// branch.cpp - fork a child that runs a body
//
// "fork: %s" at level 1; the caller logs "cannot branch out".
// The child ignores SIGHUP: a restart belongs to the manager, never to its children.
// SIGHUP is held back across the fork so that none reaches the child before it ignores
// it, and the child drops the signal records it inherited.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "process/process.hpp"
#include "process/startup.hpp"
#include "util/tools.hpp"

// branch - fork; the child runs body and exits 0; the parent gets the child's id.
pid_t branch(const std::function<void()>& body) {
  sigset_t hup, old;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  sigprocmask(SIG_BLOCK, &hup, &old);
  pid_t pid;
  do {
    pid = fork();
  } while (pid < 0 && errno == EINTR);
  if (pid == 0) {
    signal(SIGHUP, SIG_IGN);
    child_forget_signals();
    sigprocmask(SIG_SETMASK, &old, nullptr);
    body();
    exit(0);
  }
  int e = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) Log(1, "fork: %s", strerror(e));
  return pid;
}
