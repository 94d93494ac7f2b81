// breaksig.cpp - break handlers: SIGINT and SIGTERM end the process after its clean-up
//
// The handler only records the signal; check_signals() writes the fatal record
// "got signal #%i." (or "... Killing %i and quitting..." with a client manager child),
// and the exit runs exitfunc. Handlers are installed without SA_RESTART so that every
// blocking wait returns EINTR and looks at the flag.
#include <csignal>
#include <cstdlib>

#include "process/process.hpp"
#include "util/signals.hpp"
#include "util/tools.hpp"

namespace {

// exitsig - SIGINT/SIGTERM: remember the signal.
void exitsig(int sig) {
  pending_break_signal = sig;
  signal_noted = 1;
}

void exitfunc_at_exit() { exitfunc(); }

// note_break - the fatal record, naming the client manager that the clean-up stops.
void note_break(int sig) {
  if (pidcmgr)
    log_write(0, "got signal #%i. Killing %i and quitting...", sig, static_cast<int>(pidcmgr));
  else
    log_write(0, "got signal #%i.", sig);
}

} // namespace

// set_break_handlers - clean-up at exit, SIGHUP ignored for now, SIGINT/SIGTERM fatal.
int set_break_handlers() {
  if (atexit(exitfunc_at_exit) != 0) return 0;
  set_break_note(note_break);
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGHUP, &sa, nullptr) != 0) return 0;
  if (sigaction(SIGPIPE, &sa, nullptr) != 0) return 0;
  sa.sa_handler = exitsig;
  sa.sa_flags = 0;
  if (sigaction(SIGINT, &sa, nullptr) != 0) return 0;
  if (sigaction(SIGTERM, &sa, nullptr) != 0) return 0;
  return 1;
}
