// process.hpp - process helpers shared by the managers and the sessions
//
// set_break_handlers  exit clean-up at every exit, SIGHUP ignored, SIGINT/SIGTERM fatal
// exitfunc            the exit clean-up (client manager, busy files, binary logs, pid file)
// branch              fork a child that runs a body with its own copy of an argument block
// initsetproctitle    prepare the argument area for process titles; setproctitle shows one
// kestd_daemonize     detach into the background once per image
// run                 run a shell command and log its status
// SLEEP               sleep the full time even when signals cut it short
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "process/setpttl.hpp"

int set_break_handlers();
void exitfunc();

using branch_body = void (*)(void* arg);
pid_t branch(branch_body body, const void* arg, size_t size);


int kestd_daemonize(int keep_wd);
int run(const char* cmd);
void SLEEP(unsigned seconds);

// pid_file_step - remove a stale pid file and create ours (server manager only).
void pid_file_step();
