// senders_test.cpp - the index of who sent what: lines that count, and the rewrite that
// keeps it small without forgetting files still there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/settings.hpp"
#include "inbound/senders.hpp"
#include "util/tools.hpp"
#include "test_addr.hpp"
#include "testdir.hpp"

namespace {

class Senders : public ::testing::Test {
protected:
  void SetUp() override {
    settings_reset();
    strnzcpy(logpath, (dir_ + "/log").c_str(), sizeof logpath);
    loglevel = 9;
  }
  void TearDown() override {
    inb_senders_drop();
    settings_reset();
  }
  // received - a file in the inbound, noted as sent by the node.
  std::string received(const std::string& name, bool secure = true) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << name;
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    inb_note_sender(dir_.c_str(), path.c_str(), fd, &node_, secure);
    close(fd);
    return path;
  }
  bool sent(const std::string& path) {
    return inb_sent_by(dir_.c_str(), path.c_str(), &node_, 1, true) == 1;
  }
  std::string index() const { return read_file(dir_ + "/" + SENDERS_FILE); }

  TestDir tmp_;
  const std::string dir_ = tmp_.path();
  ftnaddress node_ = addr("2:5020/2@fidonet");
};

TEST_F(Senders, ARewriteKeepsTheFilesStillThere) {
  std::string kept = received("kept.pkt");
  std::string gone = received("gone.pkt");
  ASSERT_TRUE(inb_senders_write());
  ASSERT_TRUE(sent(kept) && sent(gone));
  ASSERT_EQ(unlink(gone.c_str()), 0);
  EXPECT_FALSE(sent(gone));

  // lines of files long tossed fill the index past its bound: within the session it is
  // let grow, and rewritten when the session ends
  const std::string line = "1 1 1 1 1 1 2:5020/2@fidonet " + dir_ + "/tossed.pkt\n";
  auto fill_to = [&](size_t bytes) {
    std::ofstream fill(dir_ + "/" + SENDERS_FILE, std::ios::app);
    for (size_t n = index().size(); n < bytes; n += line.size()) fill << line;
  };
  fill_to(SENDERS_MAX + line.size());
  std::string early = received("early.pkt");
  ASSERT_TRUE(inb_senders_write());
  EXPECT_GT(index().size(), SENDERS_MAX);
  inb_senders_drop();
  EXPECT_LT(index().size(), SENDERS_MAX / 2);
  EXPECT_EQ(index().find("tossed.pkt"), std::string::npos);
  EXPECT_TRUE(sent(early));
  // past the bound of a session the next write rewrites it at once
  fill_to(SENDERS_REWRITE_AT + line.size());
  std::string late = received("late.pkt");
  ASSERT_TRUE(inb_senders_write());
  EXPECT_LT(index().size(), SENDERS_MAX / 2);
  EXPECT_EQ(index().find("tossed.pkt"), std::string::npos);
  EXPECT_TRUE(sent(kept));
  EXPECT_TRUE(sent(late));
  // and lines go on reaching the index that took its place
  std::string after = received("after.pkt");
  ASSERT_TRUE(inb_senders_write());
  EXPECT_TRUE(sent(after));
}

TEST_F(Senders, AFileNeverStandsInForOneOfAMoreSecureSessionOrAnotherNode) {
  std::string open_one = received("open.pkt", false);
  std::string secure_one = received("secure.pkt", true);
  ASSERT_TRUE(inb_senders_write());
  ftnaddress other{};
  ASSERT_EQ(parse_ftnaddress("2:5020/3@fidonet", &other), 1);
  EXPECT_EQ(inb_sent_by(dir_.c_str(), open_one.c_str(), &node_, 1, false), 1);
  EXPECT_EQ(inb_sent_by(dir_.c_str(), open_one.c_str(), &node_, 1, true), 0);
  EXPECT_EQ(inb_sent_by(dir_.c_str(), secure_one.c_str(), &node_, 1, false), 1);
  EXPECT_EQ(inb_sent_by(dir_.c_str(), secure_one.c_str(), &other, 1, true), 0);
}

} // namespace
