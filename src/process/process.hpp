// process.hpp - process helpers shared by the managers and the sessions
//
// set_break_handlers  exit clean-up at every exit, SIGHUP ignored, SIGINT/SIGTERM fatal
// exitfunc            the exit clean-up (client manager, busy files, binary logs, pid file)
// branch              fork a child that runs a body with its own copy of an argument block
// kestd_daemonize     detach into the background once per image
// pid_file_step       the pid file of the server manager
// (run, SLEEP and the process titles live in util, where every layer can use them)
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "util/run.hpp"
#include "util/setpttl.hpp"

int set_break_handlers();
void exitfunc();

using branch_body = void (*)(void* arg);
pid_t branch(branch_body body, const void* arg, size_t size);

int kestd_daemonize(int keep_wd);

// pid_file_step - remove a stale pid file and create ours (server manager only).
void pid_file_step();
