// signals.hpp - signal flags shared by every loop of the system
//
// Handlers only set flags, reap children and count. Code that waits (select, sleep,
// connect, system) returns with EINTR and calls check_signals(), which does what the
// signal asks for: the fatal record of SIGINT/SIGTERM, the records of reaped children,
// and the hooks the managers installed (restart, client-manager death).
#pragma once

#include <csignal>

// Set by the SIGINT/SIGTERM handler: the signal number, 0 when none is pending.
extern volatile sig_atomic_t pending_break_signal;

// check_hook - called by check_signals() after the break flag was looked at; the
// process module installs one that handles SIGHUP, SIGCHLD records and SIGALRM.
using check_hook_fn = void (*)();
void set_check_hook(check_hook_fn fn);

// check_signals - act on pending signals; returns only when none ends the process
// (or leaves through a restart).
void check_signals();
