// signals.hpp - signal flags shared by every loop of the system
//
// Handlers only set flags, reap children and count. Code that waits (select, sleep,
// connect, system) returns with EINTR and calls check_signals(), which does what the
// signal asks for: the fatal record of SIGINT/SIGTERM, the records of reaped children,
// and the hooks the managers installed (restart, client-manager death).
//
// A signal that lands after the last look at the flags but before a wait begins would
// otherwise sit unseen until the wait ends by itself; poll_signals() closes that gap.
#pragma once

#include <poll.h>

#include <csignal>

// Set by the SIGINT/SIGTERM handler: the signal number, 0 when none is pending.
extern volatile sig_atomic_t pending_break_signal;

// Set by every handler that left something for check_signals(); cleared by it.
extern volatile sig_atomic_t signal_noted;

// check_hook - called by check_signals() after the break flag was looked at; the
// process module installs one that handles SIGHUP, SIGCHLD records and SIGALRM.
using check_hook_fn = void (*)();
void set_check_hook(check_hook_fn fn);
// set_break_note - fn writes the fatal record of a SIGINT/SIGTERM in place of
// "got signal #%i." (the process layer names the child it stops).
using break_note_fn = void (*)(int sig);
void set_break_note(break_note_fn fn);

// check_signals - act on pending signals; returns only when none ends the process
// (or leaves through a restart).
void check_signals();

// wait_signal_set - the signals held back between the look at the flags and a wait.
sigset_t wait_signal_set();

// poll_signals - poll() that no signal can slip past: with the signals of
// wait_signal_set() held back it looks at the flags (when one is set it runs
// check_signals() and fails with EINTR), then waits with them let through (ppoll).
// timeout_ms below 0 waits without limit; results as poll().
int poll_signals(struct pollfd* fds, nfds_t nfds, int timeout_ms);
