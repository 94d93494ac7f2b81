// progress_test.cpp - the progress line: how often it is drawn, what it says.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "protocol/progress.hpp"

namespace {

// drawn - what the updates wrote.
template <class Body>
std::string drawn(Body body) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  progress_reset();
  body(out);
  fclose(out);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(Progress, AtMostFourTimesASecondPerFile) {
  std::string s = drawn([](FILE* out) {
    // 4 KiB blocks of a 1 MiB file every 4 ms, for about a second
    for (int i = 1; i <= 256; ++i)
      progress_update(progress_way::send, "big.pkt", i * 4096L, 1048576L, 100.0 + i * 0.004, out);
  });
  size_t lines = 0;
  for (char c : s) lines += c == '\r';
  EXPECT_GE(lines, 4u);
  EXPECT_LE(lines, 5u); // the first draw, then one per quarter of a second
  // a new file is drawn at once, whatever the last draw of the old one
  s = drawn([](FILE* out) {
    progress_update(progress_way::recv, "a", 1, 10, 5.0, out);
    progress_update(progress_way::recv, "a", 2, 10, 5.1, out);
    progress_update(progress_way::recv, "b", 1, 10, 5.1, out);
  });
  EXPECT_EQ(s.find("< a  "), 0u) << s;
  EXPECT_NE(s.find("< b  "), std::string::npos) << s;
  EXPECT_EQ(s.find("  20%"), std::string::npos) << s;
}

TEST(Progress, RateAndTimeLeftWithBothWaysApart) {
  std::string s = drawn([](FILE* out) {
    progress_update(progress_way::send, "out.zip", 0, 4L << 20, 10.0, out);
    progress_update(progress_way::recv, "in.pkt", 1000, 4000, 10.0, out);
    progress_update(progress_way::send, "out.zip", 1L << 20, 4L << 20, 11.0, out);
    progress_update(progress_way::recv, "in.pkt", 2000, 4000, 12.0, out);
  });
  // the last line: the file sent at 1 MiB/s with 3 MiB to go, the received one at 500 B/s
  std::string last = s.substr(s.rfind('\r', s.size() - 2) + 1);
  EXPECT_EQ(last, "> out.zip               25% 1.0 MiB/s 0:03 left | "
                  "< in.pkt                50% 500.0 B/s 0:04 left\r")
      << s;
  // a finished file leaves the line; a shorter line covers the longer one
  s = drawn([](FILE* out) {
    progress_update(progress_way::send, "x", 1, 2, 1.0, out);
    progress_update(progress_way::recv, "y", 1, 2, 1.0, out);
    progress_done(progress_way::send);
    progress_update(progress_way::recv, "y", 2, 2, 2.0, out);
  });
  std::vector<std::string> lines;
  for (size_t from = 0, cr; (cr = s.find('\r', from)) != std::string::npos; from = cr + 1)
    lines.push_back(s.substr(from, cr - from));
  ASSERT_EQ(lines.size(), 3u) << s;
  EXPECT_EQ(lines[2].find("> x"), std::string::npos) << s;
  EXPECT_EQ(lines[2].find("< y"), 0u) << s;
  EXPECT_EQ(lines[2].size(), lines[1].size()) << s; // padded to cover the two-way line
}

TEST(Progress, RateOfTheSentAndReceivedLines) {
  EXPECT_DOUBLE_EQ(transfer_cps(300000000, 10.0, 10.5), 600000000.0);
  EXPECT_DOUBLE_EQ(transfer_cps(1000, 10.0, 10.0), 1000.0); // too quick to measure
  EXPECT_DOUBLE_EQ(transfer_cps(1000, 10.0, 14.0), 250.0);
}

} // namespace
