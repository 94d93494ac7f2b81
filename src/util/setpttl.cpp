// setpttl.cpp - process titles shown by process listings
//
// The title overwrites the argument area (and the environment strings behind it, which
// initsetproctitle moves to the heap first). It is never written past that area.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "util/setpttl.hpp"
#include "util/tools.hpp"

extern char** environ;

namespace {
char** Argv = nullptr;
char* LastArgv = nullptr;
} // namespace

// initsetproctitle - move the environment away and find the end of the title area.
void initsetproctitle(int argc, char** argv, char** envp) {
  size_t env_total = 0;
  int envc = 0;
  for (; envp && envp[envc]; ++envc) env_total += strlen(envp[envc]) + 1;
  char** copy = static_cast<char**>(xalloc(sizeof(char*) * (static_cast<size_t>(envc) + 1)));
  for (int i = 0; i < envc; ++i) copy[i] = xstrdup(envp[i]);
  copy[envc] = nullptr;

  Argv = argv;
  if (argc <= 0 || !argv[0]) return;
  char* start = argv[0];
  char* args_end = argv[argc - 1] + strlen(argv[argc - 1]);
  LastArgv = args_end;
  char* limit = args_end + env_total + 1;
  for (int i = envc - 1; i >= 0; --i) {
    char* end = envp[i] + strlen(envp[i]);
    if (envp[i] >= start && end <= limit) {
      LastArgv = end;
      break;
    }
  }
  environ = copy;
}

// setproctitle - show "kestd: " and the formatted text as the process title.
void setproctitle(const char* fmt, ...) {
  if (!Argv || !LastArgv) return;
  char buf[2048];
  int n = snprintf(buf, sizeof buf, "kestd: ");
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf + n, sizeof buf - static_cast<size_t>(n), fmt, ap);
  va_end(ap);
  long room = static_cast<long>(LastArgv - Argv[0]) - 2;
  if (room < 0) return;
  size_t len = strlen(buf);
  if (static_cast<long>(len) > room) len = static_cast<size_t>(room);
  memcpy(Argv[0], buf, len);
  memset(Argv[0] + len, 0, static_cast<size_t>(LastArgv - Argv[0]) - len);
  Argv[1] = nullptr;
}
