// daemonize.cpp - detach into the background ("Daemon() failed, %s" at level 2)
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process/process.hpp"
#include "util/tools.hpp"

namespace {
int already_daemonized = 0;
} // namespace

// kestd_daemonize - detach once per image; 0 or -1.
int kestd_daemonize(int keep_wd) {
  if (already_daemonized) return 0;
  if (daemon(keep_wd ? 1 : 0, 0) != 0) {
    Log(2, "Daemon() failed, %s", strerror(errno));
    return -1;
  }
  already_daemonized = 1;
  return 0;
}
