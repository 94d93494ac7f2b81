// signals.cpp - acting on the flags the signal handlers set
//
// "got signal #%i. Killing %i and quitting..." (with a client manager child) or
// "got signal #%i.": level-0 records for SIGINT and SIGTERM, after which the process ends
// with status 0 (a stop that was asked for is a success; errors end with 1).
#include "util/signals.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "config/settings.hpp"
#include "util/tools.hpp"

volatile sig_atomic_t pending_break_signal = 0;
volatile sig_atomic_t signal_noted = 0;

namespace {
check_hook_fn check_hook = nullptr;
break_note_fn break_note = nullptr;
} // namespace

// set_break_note - who writes the fatal record of SIGINT/SIGTERM.
void set_break_note(break_note_fn fn) { break_note = fn; }

// set_check_hook - the process module's part of check_signals.
void set_check_hook(check_hook_fn fn) { check_hook = fn; }

// check_signals - act on what the handlers recorded.
void check_signals() {
  signal_noted = 0; // cleared first: a handler running from here on sets it again
  int sig = pending_break_signal;
  if (sig) {
    pending_break_signal = 0;
    if (break_note)
      break_note(sig);
    else
      log_write(0, "got signal #%i.", sig);
    exit(0);
  }
  if (check_hook) check_hook();
}

// wait_signal_set - the signals whose records a wait must not miss.
sigset_t wait_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM}) sigaddset(&set, sig);
  return set;
}

// poll_signals - look at the flags with the signals held back, then wait letting them in.
int poll_signals(struct pollfd* fds, nfds_t nfds, int timeout_ms) {
  if (timeout_ms == 0) {
    // A look that does not wait cannot sleep through a signal: no mask to change (this is
    // the session's look for more input between two frames).
    if (signal_noted || pending_break_signal) {
      check_signals();
      errno = EINTR;
      return -1;
    }
    return poll(fds, nfds, 0);
  }
  // Most waits of a busy session find the socket ready at once: a look without waiting
  // (no signal to miss, no mask to change) comes first.
  if (nfds > 0) {
    if (signal_noted || pending_break_signal) {
      check_signals();
      errno = EINTR;
      return -1;
    }
    int ready = poll(fds, nfds, 0);
    if (ready != 0) return ready;
  }
  sigset_t held = wait_signal_set();
  sigset_t old;
  sigprocmask(SIG_BLOCK, &held, &old);
  if (signal_noted || pending_break_signal) {
    sigprocmask(SIG_SETMASK, &old, nullptr); // a restart must not take the mask along
    check_signals();
    errno = EINTR;
    return -1;
  }
  struct timespec ts {};
  struct timespec* tsp = nullptr;
  if (timeout_ms >= 0) {
    ts.tv_sec = timeout_ms / 1000;
    ts.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
    tsp = &ts;
  }
  int rc = ppoll(fds, nfds, tsp, &old);
  int e = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return rc;
}
