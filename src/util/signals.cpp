// signals.cpp - acting on the flags the signal handlers set
//
// "got signal #%i. Killing %i and quitting..." (with a client manager child) or
// "got signal #%i.": fatal records for SIGINT and SIGTERM.
#include "util/signals.hpp"

#include "config/settings.hpp"
#include "util/tools.hpp"

volatile sig_atomic_t pending_break_signal = 0;

namespace {
check_hook_fn check_hook = nullptr;
} // namespace

// set_check_hook - the process module's part of check_signals.
void set_check_hook(check_hook_fn fn) { check_hook = fn; }

// check_signals - act on what the handlers recorded.
void check_signals() {
  int sig = pending_break_signal;
  if (sig) {
    pending_break_signal = 0;
    if (pidcmgr)
      Log(0, "got signal #%i. Killing %i and quitting...", sig, static_cast<int>(pidcmgr));
    else
      Log(0, "got signal #%i.", sig);
  }
  if (check_hook) check_hook();
}
