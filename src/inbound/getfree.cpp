// getfree.cpp - free space on the file system of a path (statvfs)
#include "inbound/getfree.hpp"

#include <sys/statvfs.h>

#include <climits>

#include "util/tools.hpp"

// getfree - block size times the blocks available to unprivileged users.
unsigned long getfree(const char* path) {
  struct statvfs sfs;
  if (statvfs(path, &sfs) != 0) {
    Log(1, "cannot statfs \"%s\", assume enough space", path);
    return ULONG_MAX;
  }
  // f_frsize is the unit of f_bavail; some file systems leave it 0.
  unsigned long bsize = sfs.f_frsize ? sfs.f_frsize : sfs.f_bsize;
  unsigned long avail = static_cast<unsigned long>(sfs.f_bavail);
  if (bsize != 0 && avail > ULONG_MAX / bsize) return ULONG_MAX;
  return bsize * avail;
}
