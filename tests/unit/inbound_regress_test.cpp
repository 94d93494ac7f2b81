// inbound_regress_test.cpp - inputs found by fuzzing the receiving side
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config/settings.hpp"
#include "inbound/inbound.hpp"
#include "testdir.hpp"
#include "util/tools.hpp"

namespace {

// receive - a whole file through its pair: 1 and the final path when inb_done took it.
int receive(const char* netname, const std::string& bytes, const char* dir, std::string* final_out) {
  ftnaddress fa;
  if (!parse_ftnaddress("2:5020/9@fidonet", &fa)) return -1;
  FILE* f = inb_fopen(netname, static_cast<long>(bytes.size()), 1000, &fa, 1, dir);
  if (!f) return -1;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  char final_path[MAXPATHLEN_K];
  int rc = inb_done(netname, static_cast<long>(bytes.size()), 1000, &fa, 1, dir, final_path);
  *final_out = final_path;
  return rc;
}

// A wire name that begins with a double quote (a legal file name; the wire quoting leaves
// the quote alone): when the header's first word is read as a quoted word, the pair is
// never found again, inb_done answers "missing tmp file", makes a second empty pair, and
// the session ends; the remote offers the file again every session and it never arrives.
TEST(InboundRegress, NameWithLeadingQuoteArrives) {
  settings_reset();
  TestDir d;
  std::string final_path;
  EXPECT_EQ(receive("\"q.txt", "abc", d.path().c_str(), &final_path), 1);
  EXPECT_EQ(final_path, d / "\"q.txt");
  EXPECT_EQ(read_file(d / "\"q.txt"), "abc");
}

// A quote inside the name is ordinary and does not get in the way.
TEST(InboundRegress, NameWithInnerQuoteArrives) {
  settings_reset();
  TestDir d;
  std::string final_path;
  EXPECT_EQ(receive("a\"b.txt", "abc", d.path().c_str(), &final_path), 1);
  EXPECT_EQ(read_file(d / "a\"b.txt"), "abc");
}

} // namespace
