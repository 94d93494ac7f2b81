// getfree_test.cpp - free space of a file system, and the answer when it cannot be asked.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "config/settings.hpp"
#include "inbound/getfree.hpp"
#include "util/tools.hpp"

namespace {

TEST(GetFree, AgreesWithTheFileSystem) {
  struct statvfs before, after;
  ASSERT_EQ(statvfs("/tmp", &before), 0);
  unsigned long got = getfree("/tmp");
  ASSERT_EQ(statvfs("/tmp", &after), 0);
  // Other processes may write meanwhile: the answer lies between the two readings.
  unsigned long a = before.f_frsize * before.f_bavail;
  unsigned long b = after.f_frsize * after.f_bavail;
  EXPECT_GE(got, std::min(a, b));
  EXPECT_LE(got, std::max(a, b));
  EXPECT_GT(got, 0UL);
}

TEST(GetFree, UnaskableMeansEnoughAndIsLogged) {
  char log[] = "/tmp/kestd_getfree_XXXXXX";
  int fd = mkstemp(log);
  ASSERT_GE(fd, 0);
  close(fd);
  strnzcpy(logpath, log, sizeof logpath);
  loglevel = 9;

  EXPECT_EQ(getfree("/nonexistent/kestd/dir"), ULONG_MAX);

  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("cannot statfs \"/nonexistent/kestd/dir\", assume enough space"),
            std::string::npos);
  remove(log);
  settings_reset();
}

} // namespace
