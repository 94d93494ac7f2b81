// ftnq_hold_test.cpp - polls, hold files, try counters and -P
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "outbound/ftnq.hpp"
#include "util/raii.hpp"
#include "outbound_fixture.hpp"

namespace {

class Hold : public OutboundFixture {
protected:
  struct Try {
    unsigned good, bad;
    std::string message;
  };
  // try_file - the decoded try file (the length byte checked against the message)
  static Try try_file(const std::string& path) {
    std::string raw = slurp(path);
    EXPECT_GE(raw.size(), 5u);
    if (raw.size() < 5) return {};
    auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(raw[i])); };
    std::string msg = raw.substr(5);
    EXPECT_EQ(b(4), msg.size() % 256);
    return {b(0) + 256 * b(1), b(2) + 256 * b(3), msg};
  }
};

TEST_F(Hold, PollFlavours) {
  struct Case {
    const char* addr;
    char flavour;
    const char* ext;
  } cases[] = {
      {"2:5020/10@fidonet", 'C', ".clo"}, {"2:5020/11@fidonet", 'o', ".flo"},
      {"2:5020/12@fidonet", 0, ".flo"},   {"2:5020/13@fidonet", 'i', ".ilo"},
      {"2:5020/14.3@fidonet", 'H', ".hlo"}, {"3:1/1@fidonet", 'd', ".dlo"},
  };
  for (const Case& c : cases) {
    ftnaddress fa = addr(c.addr);
    EXPECT_EQ(create_poll(&fa, c.flavour), 1) << c.addr;
    const std::string path = base(c.addr) + c.ext;
    EXPECT_TRUE(exists(path)) << path;
    EXPECT_EQ(slurp(path), "");
  }
  // a second poll, or an existing flow file with lines, is left alone without a word
  ftnaddress fa = addr("2:5020/10@fidonet");
  const std::string before = log_text();
  EXPECT_EQ(create_poll(&fa, 'c'), 0);
  EXPECT_EQ(log_text(), before);
  put(base("2:5020/11@fidonet") + ".flo", "^/tmp/x\n");
  ftnaddress fb = addr("2:5020/11@fidonet");
  EXPECT_EQ(create_poll(&fb, 'f'), 0);
  EXPECT_EQ(slurp(base("2:5020/11@fidonet") + ".flo"), "^/tmp/x\n");

  ftnaddress unknown = addr("2:5020/10@othernet");
  EXPECT_EQ(create_poll(&unknown, 'c'), 0);
  EXPECT_NE(log_text().find("othernet: unknown domain"), std::string::npos);
}

TEST_F(Hold, HoldFiles) {
  node_info* n = node("2:5020/20@fidonet");
  ftnaddress fa = n->addr;
  const std::string hld = base("2:5020/20@fidonet") + ".hld";
  const time_t until = std::time(nullptr) + 3600;
  hold_node(&fa, until);
  EXPECT_EQ(slurp(hld), std::to_string(until));
  EXPECT_EQ(n->hold_until, until);
  EXPECT_NE(log_text().find("holding 2:5020/20@fidonet ("), std::string::npos);

  // the scan keeps a future hold, drops an expired or unreadable one
  struct Case {
    std::string content;
    time_t want;
    bool stays;
  } cases[] = {
      {std::to_string(until), until, true},
      {std::to_string(std::time(nullptr) - 5), 0, false},
      {"tomorrow", 0, false},
      {"", 0, false},
  };
  for (const Case& c : cases) {
    put(hld, c.content);
    n->hold_until = 12345;
    process_hld(&fa, hld.c_str());
    EXPECT_EQ(n->hold_until, c.want) << c.content;
    EXPECT_EQ(exists(hld), c.stays) << c.content;
  }

  // a hold file of a node nobody knows is left alone
  const std::string other = base("2:5020/21@fidonet") + ".hld";
  put(other, "1");
  ftnaddress fo = addr("2:5020/21@fidonet");
  process_hld(&fo, other.c_str());
  EXPECT_TRUE(exists(other));
}

TEST_F(Hold, HoldAndTryFilesAreReplacedWhole) {
  // a scan that opened the file before a rewrite still reads the whole old content,
  // never an emptied file (an empty hold counts as expired and is removed)
  tries = 5;
  node_info* n = node("2:5020/22@fidonet");
  ftnaddress fa = n->addr;
  const std::string b = base("2:5020/22@fidonet");
  const time_t until = std::time(nullptr) + 3600;
  hold_node(&fa, until);
  bad_try(&fa, "first");
  UniqueFile old_hold(std::fopen((b + ".hld").c_str(), "r"));
  UniqueFile old_try(std::fopen((b + ".try").c_str(), "r"));
  ASSERT_TRUE(old_hold && old_try);
  hold_node(&fa, until + 60);
  bad_try(&fa, "second");
  char text[64] = "";
  EXPECT_EQ(std::string(text, std::fread(text, 1, sizeof text, old_hold.get())),
            std::to_string(until));
  EXPECT_EQ(std::string(text, std::fread(text, 1, sizeof text, old_try.get())).substr(5), "first");
  EXPECT_EQ(slurp(b + ".hld"), std::to_string(until + 60));
  EXPECT_EQ(try_file(b + ".try").message, "second");
  // and nothing is left beside them
  int others = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(b).parent_path()))
    others += e.path().filename().string().rfind(std::filesystem::path(b).filename().string(), 0) == 0;
  EXPECT_EQ(others, 2);
}

TEST_F(Hold, HoldingANodeWhoseOutboundDirectoryIsMissing) {
  // a point reached only through a file box has no .pnt directory yet
  node_info* n = node("3:7/8.9@fidonet");
  ftnaddress fa = n->addr;
  const time_t until = std::time(nullptr) + 60;
  hold_node(&fa, until);
  EXPECT_EQ(slurp(base("3:7/8.9@fidonet") + ".hld"), std::to_string(until));
  EXPECT_EQ(n->hold_until, until);
}

TEST_F(Hold, TryCountersWithTwoTriesAndAHold) {
  node_info* n = node("2:5020/30@fidonet");
  ftnaddress fa = n->addr;
  const std::string tryf = base("2:5020/30@fidonet") + ".try";
  const std::string hld = base("2:5020/30@fidonet") + ".hld";
  tries = 2;
  hold = 600;

  bad_try(&fa, "Connection refused");
  Try t = try_file(tryf);
  EXPECT_EQ(t.good, 0u);
  EXPECT_EQ(t.bad, 1u);
  EXPECT_EQ(t.message, "Connection refused");

  // a success in between resets the failures
  good_try(&fa, "CONNECT/BND");
  t = try_file(tryf);
  EXPECT_EQ(t.good, 1u);
  EXPECT_EQ(t.bad, 0u);
  EXPECT_EQ(t.message, "CONNECT/BND");
  EXPECT_FALSE(exists(hld));

  bad_try(&fa, "Timeout!");
  t = try_file(tryf);
  EXPECT_EQ(t.good, 1u);
  EXPECT_EQ(t.bad, 1u);
  EXPECT_FALSE(exists(hld));

  // the second failure in a row holds the node and starts counting afresh
  const time_t before = std::time(nullptr);
  bad_try(&fa, "Timeout!");
  t = try_file(tryf);
  EXPECT_EQ(t.good, 0u);
  EXPECT_EQ(t.bad, 0u);
  EXPECT_EQ(t.message, "Timeout!");
  ASSERT_TRUE(exists(hld));
  const time_t held = std::stol(slurp(hld));
  EXPECT_GE(held, before + 600);
  EXPECT_LE(held, std::time(nullptr) + 600);
  EXPECT_EQ(n->hold_until, held);

  unsigned good = 9, bad = 9;
  read_try(&fa, &good, &bad);
  EXPECT_EQ(good, 0u);
  EXPECT_EQ(bad, 0u);
}

TEST_F(Hold, LongFailureMessageIsWrittenWhole) {
  ftnaddress fa = node("2:5020/31@fidonet")->addr;
  tries = 5;
  std::string msg(300, 'e');
  msg[299] = 'Z';
  bad_try(&fa, msg.c_str());
  const std::string raw = slurp(base("2:5020/31@fidonet") + ".try");
  ASSERT_EQ(raw.size(), 305u);
  EXPECT_EQ(static_cast<unsigned char>(raw[4]), 300 % 256);
  EXPECT_EQ(raw.substr(5), msg);
}

TEST_F(Hold, CountersAreLittleEndianAndWrapAt65536) {
  ftnaddress fa = node("2:5020/32@fidonet")->addr;
  tries = 65535;
  const std::string tryf = base("2:5020/32@fidonet") + ".try";
  put(tryf, std::string("\x34\x12\xff\x00\x01x", 6));
  unsigned good, bad;
  read_try(&fa, &good, &bad);
  EXPECT_EQ(good, 0x1234u);
  EXPECT_EQ(bad, 0xffu);
  put(tryf, std::string("\xff\xff\x07\x00\x00", 5));
  good_try(&fa, "");
  Try t = try_file(tryf);
  EXPECT_EQ(t.good, 0u); // 65535 + 1 written modulo 65536
  EXPECT_EQ(t.bad, 0u);
  // a short file counts as zero
  put(tryf, std::string("\x05\x00\x01", 3));
  read_try(&fa, &good, &bad);
  EXPECT_EQ(good, 0u);
  EXPECT_EQ(bad, 0u);
}

TEST_F(Hold, WithoutTriesNoTryFileAndNoHold) {
  ftnaddress fa = node("2:5020/33@fidonet")->addr;
  for (int i = 0; i < 5; ++i) bad_try(&fa, "refused");
  good_try(&fa, "CONNECT/BND");
  EXPECT_FALSE(exists(base("2:5020/33@fidonet") + ".try"));
  EXPECT_FALSE(exists(base("2:5020/33@fidonet") + ".hld"));
}

TEST_F(Hold, PollNodeFromTheCommandLine) {
  // an unlisted node without a default node is added with the derived host name
  EXPECT_EQ(poll_node("5020/40"), 1);
  EXPECT_TRUE(exists(base("2:5020/40@fidonet") + ".ilo"));
  ftnaddress fa = addr("2:5020/40@fidonet");
  node_info* n = get_node_info(&fa);
  ASSERT_NE(n, nullptr);
  ASSERT_TRUE(n->host_list.has_value());
  EXPECT_EQ(*n->host_list, "*");
  EXPECT_STREQ(n->password, "-");
  EXPECT_NE(log_text().find("creating a poll for 2:5020/40@fidonet (`i' flavour)"),
            std::string::npos);

  // a listed node keeps its record
  node_info* listed = node("2:5020/41@fidonet", "127.0.0.1:1234");
  EXPECT_EQ(poll_node("2:5020/41"), 1);
  EXPECT_EQ(*listed->host_list, "127.0.0.1:1234");
  EXPECT_EQ(poll_node("2:5020/41"), 0); // the poll is there already

  EXPECT_EQ(poll_node("not-an-address"), 0);
  EXPECT_NE(log_text().find("`not-an-address' cannot be parsed as a Fido-style address"),
            std::string::npos);
}

} // namespace
