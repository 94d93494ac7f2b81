// exitproc.cpp - the exit clean-up every process runs once at its exit
//
// In order: stop the client manager child (SIGTERM, then a second for it to clean up),
// remove this process's busy files, shut the binary logs, remove the pid file when this
// process created it.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "config/settings.hpp"
#include "outbound/bsy.hpp"
#include "process/process.hpp"
#include "process/startup.hpp"
#include "util/binlog.hpp"
#include "util/tools.hpp"

pid_t pidsmgr = 0;
pid_t pidcmgr = 0;

// exitfunc - the exit clean-up.
void exitfunc() {
  if (pidcmgr) {
    pid_t child = pidcmgr;
    pidcmgr = 0; // its death is an ordinary one from now on
    kill(child, SIGTERM);
    // a plain full second: no signal may end the process inside its own clean-up
    struct timespec left {1, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  bsy_remove_all();
  BinLogDeInit();
  if (pid_file[0] && getpid() == pidsmgr && pid_file_is_ours()) {
    delete_file(pid_file);
    pid_file_forget();
  }
}
