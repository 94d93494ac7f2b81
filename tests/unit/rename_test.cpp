// rename_test.cpp - o_rename moves a file but never replaces one, by the kernel's
// no-replace rename and by the placeholder way alike.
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

using rename_fn = int (*)(const char*, const char*);

// Every test here runs once for each function in the suite's parameter list, so both ways of
// renaming must meet the same expectations. SetUp gives each run a new directory of its own, so
// names such as "to" are free until the test creates them.
class Rename : public ::testing::TestWithParam<rename_fn> {
protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/kestd_rename_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  std::string path(const char* name) const { return dir_ + "/" + name; }
  static int move(const std::string& from, const std::string& to) {
    return GetParam()(from.c_str(), to.c_str());
  }
  // The temporary stream is destroyed at the end of the statement, so the text is written out and
  // the file closed before a move or get() follows.
  static void put(const std::string& p, const std::string& text) { std::ofstream(p) << text; }
  static std::string get(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool exists(const std::string& p) {
    // lstat looks at the name itself; stat would follow a dangling link and report the name as
    // free.
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }

  std::string dir_;
};

TEST_P(Rename, MovesToAFreeName) {
  put(path("from"), "data");
  ASSERT_EQ(move(path("from"), path("to")), 0);
  EXPECT_FALSE(exists(path("from")));
  EXPECT_EQ(get(path("to")), "data");
}

TEST_P(Rename, NeverReplacesAFileOrALink) {
  put(path("from"), "new");
  put(path("to"), "old");
  ASSERT_EQ(symlink(path("nowhere").c_str(), path("link").c_str()), 0);

  errno = 0;
  EXPECT_EQ(move(path("from"), path("to")), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(get(path("to")), "old");

  // A dangling link is taken too; the place it points to is not created.
  errno = 0;
  EXPECT_EQ(move(path("from"), path("link")), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(exists(path("nowhere")));
  EXPECT_EQ(get(path("from")), "new");
}

TEST_P(Rename, FailedMoveLeavesNoPlaceholder) {
  // Cleared first so that an ENOENT left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(move(path("missing"), path("to")), -1);
  EXPECT_EQ(errno, ENOENT); // the rename's error, not the clean-up's
  EXPECT_FALSE(exists(path("to")));
}

INSTANTIATE_TEST_SUITE_P(Ways, Rename, ::testing::Values(&o_rename, &placeholder_rename),
                         [](const ::testing::TestParamInfo<rename_fn>& way) {
                           return std::string(way.param == &o_rename ? "NoReplace" : "Placeholder");
                         });

} // namespace
