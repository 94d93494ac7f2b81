// run.cpp - run a command through the shell ("executing `%s'", "rc=%i" at level 3)
#include <time.h>

#include <cerrno>
#include <cstdlib>

#include "process/process.hpp"
#include "util/signals.hpp"
#include "util/tools.hpp"

// run - run the command, wait for it, log its raw status.
int run(const char* cmd) {
  Log(3, "executing `%s'", cmd);
  int rc = system(cmd);
  Log(3, "rc=%i", rc);
  check_signals();
  return rc;
}

// SLEEP - sleep the full time; signals that cut it short are acted on, then the rest is slept.
void SLEEP(unsigned seconds) {
  struct timespec left {static_cast<time_t>(seconds), 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) check_signals();
}
