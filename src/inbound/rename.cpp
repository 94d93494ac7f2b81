// rename.cpp - a rename that never replaces an existing file
#include "inbound/rename.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// o_rename - claim to exclusively, then move from over the placeholder.
int o_rename(const char* from, const char* to) {
  int fd = open(to, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return -1;
  close(fd);
  if (rename(from, to) != 0) {
    int saved = errno;
    unlink(to);
    errno = saved;
    return -1;
  }
  return 0;
}
