// readflo_test.cpp - flow-file lines and ftrans path translation
#include "outbound/readflo.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "config/readcfg.hpp"
#include "config/settings.hpp"

namespace {

struct Line {
  std::string path;
  char action;
  bool operator==(const Line& o) const { return path == o.path && action == o.action; }
};

std::ostream& operator<<(std::ostream& os, const Line& l) {
  return os << "{" << l.path << ", " << (l.action ? l.action : '0') << "}";
}

// lines_of - every line read_flo_line yields for the text
std::vector<Line> lines_of(const std::string& text) {
  FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  std::vector<Line> out;
  char path[MAXPATHLEN_K];
  char action = 'x';
  while (read_flo_line(path, &action, f)) out.push_back({path, action});
  std::fclose(f);
  return out;
}

class ReadFlo : public ::testing::Test {
protected:
  void SetUp() override { readcfg_reset(); }
  void TearDown() override { readcfg_reset(); }
};

TEST_F(ReadFlo, LinesAndTheirActions) {
  struct Case {
    const char* text;
    std::vector<Line> want;
  } cases[] = {
      {"^/tmp/a.pkt\n#/tmp/b.tic\n~/tmp/c\n\n/tmp/d\n",
       {{"/tmp/a.pkt", 'd'}, {"/tmp/b.tic", 't'}, {"/tmp/d", 0}}},
      // trailing white space (CR LF too) is not part of the path; a leading blank is
      {"/tmp/e.pkt  \t\r\n /tmp/f\n", {{"/tmp/e.pkt", 0}, {" /tmp/f", 0}}},
      // blank-only lines are passed over like empty ones; $ is part of the path
      {"   \n\t\n$/tmp/g\n", {{"$/tmp/g", 0}}},
      // the last line needs no line feed
      {"^/tmp/h", {{"/tmp/h", 'd'}}},
      {"", {}},
      {"~done\n~\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(lines_of(c.text), c.want) << c.text;
}

TEST_F(ReadFlo, OverLongLineIsPassedOverWhole) {
  // its tail must never be taken for a path of its own
  const std::string longest = "/" + std::string(4093, 'a'); // 4094 characters: fits
  const std::string too_long = "^/" + std::string(5000, 'b') + "/etc/passwd";
  auto got = lines_of(too_long + "\n" + "^" + longest + "\n/tmp/after\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Line{longest, 'd'}));
  EXPECT_EQ(got[1], (Line{"/tmp/after", 0}));
  EXPECT_TRUE(lines_of("/" + std::string(4094, 'c') + "\n").empty());
  // a NUL byte early in an over-long line must not hide its length
  auto nul = lines_of("/tmp/a" + std::string(1, '\0') + std::string(5000, 'b') + "/etc/passwd\n");
  EXPECT_TRUE(nul.empty()) << nul.size();
}

TEST_F(ReadFlo, OverLongLineIsMarkedDone) {
  const std::string too_long = "^/" + std::string(5000, 'b');
  const std::string text = "/tmp/a\n" + too_long + "\n/tmp/b\n";
  FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  char path[MAXPATHLEN_K];
  char action = 0;
  std::vector<std::string> got;
  while (read_flo_line(path, &action, f)) got.push_back(path);
  EXPECT_EQ(got, (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
  std::rewind(f);
  std::string now(text.size() + 1, '\0');
  now.resize(std::fread(now.data(), 1, now.size(), f));
  std::fclose(f);
  EXPECT_EQ(now, "/tmp/a\n~" + too_long.substr(1) + "\n/tmp/b\n");
}

TEST_F(ReadFlo, TranslationRules) {
  EXPECT_FALSE(trans_flo_line("C:\\FIDO\\OUT\\X.PKT").has_value());

  rf_rule_add("c:\\fido", "/var/ftn");
  rf_rule_add("\\", "/");
  EXPECT_EQ(trans_flo_line("C:\\FIDO\\OUT\\X.PKT").value(), "/var/ftn/OUT/X.PKT");
  // a copy even when no rule matched
  EXPECT_EQ(trans_flo_line("/already/local").value(), "/already/local");

  // the same rules as written in a configuration file, backslashes doubled
  readcfg_reset();
  char cfg[] = "/tmp/kestd-ftrans-XXXXXX";
  const int fd = mkstemp(cfg);
  ASSERT_GE(fd, 0);
  const std::string text = "ftrans c:\\\\fido /var/ftn\nftrans \\\\ /\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  readcfg0(cfg);
  unlink(cfg);
  EXPECT_EQ(trans_flo_line("C:\\FIDO\\OUT\\X.PKT").value(), "/var/ftn/OUT/X.PKT");

  // rules apply in order to the result of the ones before; an empty `from' does nothing
  readcfg_reset();
  rf_rule_add("", "junk");
  rf_rule_add("/old/", "/new/");
  rf_rule_add("/NEW/", "/newer/");
  EXPECT_EQ(trans_flo_line("/old/x/old/y").value(), "/newer/x/newer/y");

  // a replacement holding its own search text is not replaced again
  readcfg_reset();
  rf_rule_add("a", "aa");
  EXPECT_EQ(trans_flo_line("bab").value(), "baab");

  // the result stays within a path's length
  readcfg_reset();
  rf_rule_add("x", "xxxxxxxxxx");
  EXPECT_EQ(trans_flo_line(std::string(1000, 'x').c_str()).value().size(), 4094u);
}

} // namespace
