// rename.cpp - a rename that never replaces an existing file
#include "inbound/rename.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// placeholder_rename - claim to exclusively, then move from over the placeholder (for file
// systems that cannot refuse to replace by themselves).
int placeholder_rename(const char* from, const char* to) {
  int fd = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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

// o_rename - the kernel's no-replace rename where the file system has it: one step, and no
// empty placeholder is ever seen under the final name.
int o_rename(const char* from, const char* to) {
  return o_renameat(AT_FDCWD, from, AT_FDCWD, to, from, to);
}

// o_renameat - o_rename relative to directory descriptors.
int o_renameat(int from_dir, const char* from, int to_dir, const char* to, const char* from_path,
               const char* to_path) {
  if (renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  return placeholder_rename(from_path, to_path);
}
