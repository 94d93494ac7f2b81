// readflo_regress_test.cpp - inputs found by fuzzing the flow-file reader
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "outbound/readflo.hpp"

namespace {

// paths_of - every path read_flo_line yields for the bytes, with its action.
std::vector<std::string> paths_of(const std::string& bytes) {
  FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  std::vector<std::string> out;
  char path[MAXPATHLEN_K];
  char action = 0;
  while (read_flo_line(path, &action, f)) out.push_back(std::string(1, action ? action : '0') + path);
  std::fclose(f);
  return out;
}

// A line longer than a path that holds a NUL byte: its length is not the length of the
// string before the NUL, so a reader that measures it with strlen takes the start as a
// whole line and then the tail, here "^/victim", as a line of its own, to be sent and
// deleted. The whole line must be
// passed over.
TEST(ReadFloRegress, OverlongLineWithNulYieldsNoTail) {
  std::string line = std::string("ab") + '\0' + std::string(4093, 'c');
  ASSERT_GT(line.size(), static_cast<size_t>(MAXPATHLEN_K - 2));
  std::string bytes = line + "^/victim\n/ok\n";
  EXPECT_EQ(paths_of(bytes), std::vector<std::string>{"0/ok"});
}

// The same NUL in a short line only ends the path early; the next line is read normally.
TEST(ReadFloRegress, ShortLineWithNulKeepsTheNextLine) {
  std::string bytes = std::string("^/a") + '\0' + "junk\n#/b\n";
  EXPECT_EQ(paths_of(bytes), (std::vector<std::string>{"d/a", "t/b"}));
}

} // namespace
