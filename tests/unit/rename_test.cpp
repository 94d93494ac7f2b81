// rename_test.cpp - o_rename moves a file but never replaces one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "inbound/rename.hpp"

namespace {

class Rename : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestd_rename_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  std::string path(const char* name) const { return dir_ + "/" + name; }
  static void put(const std::string& p, const std::string& text) { std::ofstream(p) << text; }
  static std::string get(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }

  std::string dir_;
};

TEST_F(Rename, MovesToAFreeName) {
  put(path("from"), "data");
  ASSERT_EQ(o_rename(path("from").c_str(), path("to").c_str()), 0);
  EXPECT_FALSE(exists(path("from")));
  EXPECT_EQ(get(path("to")), "data");
}

TEST_F(Rename, NeverReplacesAFileOrALink) {
  put(path("from"), "new");
  put(path("to"), "old");
  ASSERT_EQ(symlink(path("nowhere").c_str(), path("link").c_str()), 0);

  errno = 0;
  EXPECT_EQ(o_rename(path("from").c_str(), path("to").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(get(path("to")), "old");

  // A dangling link is taken too; the place it points to is not created.
  errno = 0;
  EXPECT_EQ(o_rename(path("from").c_str(), path("link").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(exists(path("nowhere")));
  EXPECT_EQ(get(path("from")), "new");
}

TEST_F(Rename, FailedMoveLeavesNoPlaceholder) {
  errno = 0;
  EXPECT_EQ(o_rename(path("missing").c_str(), path("to").c_str()), -1);
  EXPECT_EQ(errno, ENOENT); // the rename's error, not the clean-up's
  EXPECT_FALSE(exists(path("to")));
}

} // namespace
