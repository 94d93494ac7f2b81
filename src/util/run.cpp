// run.cpp - run a command through the shell ("executing `%s'", "rc=%i" at level 3), and
// sleep through signals
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "util/run.hpp"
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

// SLEEP - sleep the full time; signals that cut it short are acted on, then the rest is
// slept. A signal that came just before the sleep is acted on at once, not after it.
void SLEEP(unsigned seconds) {
  struct timespec now, end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += static_cast<time_t>(seconds);
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = (static_cast<long long>(end.tv_sec) - now.tv_sec) * 1000LL +
                   (end.tv_nsec - now.tv_nsec + 999999L) / 1000000L;
    if (ms <= 0) return;
    if (poll_signals(nullptr, 0, ms > INT_MAX ? INT_MAX : static_cast<int>(ms)) < 0 &&
        errno == EINTR)
      check_signals();
  }
}
