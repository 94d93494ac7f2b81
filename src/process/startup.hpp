// startup.hpp - what the entry point shares with the managers
//
// The restart (SIGHUP, or a changed configuration with -C): close the listening socket,
// run the exit clean-up, log "exec %s%s" and replace the image with the saved arguments.
// The SIGCHLD handler reaps and counts; check_signals() logs "rc(%i)=%i" for each child
// and ends the process with status 4 when the client manager died.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <functional>

int kestd_main(int argc, char** argv);

// restart - replace this image with a fresh start, once the configuration has been read
// afresh in a child the way -t reads it. A configuration with problems changes nothing:
// each problem is logged (level 1) with its file and line, then "%s has errors: not
// restarting, the running configuration stays", and restart returns. When the image
// cannot be replaced, a client-only process ends; a server manager forks its client manager again and returns,
// with restart_failed() set, so that it sets itself up anew from its own loop (never from
// inside the signal check, where each failure would stack another manager).
void restart();

// restart_failed - a restart of this server manager failed since the last call (cleared).
bool restart_failed();

// install_hup - from now on SIGHUP restarts this process.
void install_hup();

// install_chld - reap children; each reaped child other than the client manager
// decrements *counter (may be null).
void install_chld(volatile sig_atomic_t* counter);

// child_forget_signals - in a new child: drop the signal records inherited from the parent
// (a SIGHUP or SIGTERM meant for a manager must not restart or end its child).
void child_forget_signals();

// child_counter_add - change a counter that the SIGCHLD handler also changes.
void child_counter_add(volatile sig_atomic_t* counter, int delta);

// branch_counted - branch() for a manager: count the child in *counter first (undone when
// the fork fails: "cannot branch out", a second's pause), log "started %s #%i, id=%i".
pid_t branch_counted(volatile sig_atomic_t* counter, const char* what,
                     const std::function<void()>& body);

// fork_client_manager - the client manager as a child of the server manager.
void fork_client_manager();

// reaped_tally - the children reaped and logged so far, by exit status: 0, CALL_BUSY, any
// other end (client.hpp).
struct child_tally {
  int ok = 0;
  int failed = 0;
  int busy = 0;
};
const child_tally& reaped_tally();

bool pid_file_is_ours();
void pid_file_forget();
