// process.hpp - process helpers shared by the managers and the sessions
//
// set_break_handlers  exit clean-up at every exit, SIGHUP ignored, SIGINT/SIGTERM fatal
// exitfunc            the exit clean-up (client manager, busy files, binary logs, pid file)
// branch              fork a child that runs a body (a callable, with what it holds)
// kestd_daemonize     detach into the background once per image
// pid_file_step       the pid file of the server manager
// (run, SLEEP and the process titles live in util, where every layer can use them)
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

#include "util/run.hpp"
#include "util/setpttl.hpp"

// The server manager's process id (0 before it runs) and the client manager child's (0
// when there is none, or once it is being stopped).
extern pid_t pidsmgr;
extern pid_t pidcmgr;

int set_break_handlers();
void exitfunc();

// branch - fork; the child runs body and exits 0 when it returns; the parent gets the
// child's id, or -1 ("fork: %s" logged). What body captures the child gets as its copy of
// the parent's memory: nothing is shared after the fork.
pid_t branch(const std::function<void()>& body);

int kestd_daemonize(int keep_wd);

// pid_file_step - remove a stale pid file and create ours (server manager only).
void pid_file_step();
