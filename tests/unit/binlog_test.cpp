// binlog_test.cpp - session log and history records, byte by byte.
#include "util/binlog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "util/tools.hpp"

namespace {

using bytes = std::vector<unsigned char>;

binlog_address addr(int zone, int net, int node, int point, const char* domain) {
  return {zone, net, node, point, domain};
}

// Reads two bytes with the low one first, so 0x9c 0x13 gives 0x139c = 5020. Neither reader checks
// the offset against the size, which is why the tests assert the record size before they use them.
unsigned long le16(const bytes& b, size_t off) { return b[off] | unsigned(b[off + 1]) << 8; }
// Joins two 16-bit halves, the low half first: 00 f1 53 65 gives 0xf100 | 0x6553 << 16 =
// 0x6553f100.
unsigned long le32(const bytes& b, size_t off) { return le16(b, off) | le16(b, off + 2) << 16; }

// Gives each test its own temporary directory and freshly reset settings. A test picks the files
// with configure(), builds its facts with session(), lets BinLogStat or TLogStat write, and reads
// the raw bytes back with slurp(). The settings are globals shared by the whole process, so they
// are reset before and after each test.
class BinLog : public ::testing::Test {
protected:
  void SetUp() override {
    settings_reset();
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable array.
    char tmpl[] = "/tmp/binlog_test.XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    log_path = dir + "/binlog";
    out_path = dir + "/out.his";
    in_path = dir + "/in.his";
  }
  void TearDown() override {
    // A test may have created only some of these files; unlink just fails for the others and the
    // result is ignored. rmdir needs an empty directory, so a test that makes further files has to
    // delete them itself.
    for (const auto& p : {log_path, out_path, in_path}) unlink(p.c_str());
    rmdir(dir.c_str());
    settings_reset();
  }

  // An empty path switches that kind of record off. The paths are copied into fixed global
  // buffers, cut to their size.
  void configure(bool bin, bool out, bool in) {
    strnzcpy(binlogpath, bin ? log_path.c_str() : "", sizeof binlogpath);
    strnzcpy(fdouthist, out ? out_path.c_str() : "", sizeof fdouthist);
    strnzcpy(fdinhist, in ? in_path.c_str() : "", sizeof fdinhist);
  }

  static bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
  }

  // A missing file and an empty one both come back as an empty vector, so tests that need to know
  // nothing was created ask exists() instead.
  static bytes slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  // A session of the given direction in which the remote presented an address.
  binlog_facts session(bool originated) {
    binlog_facts f;
    f.originated = originated;
    f.called_node = called;
    f.remote = remote;
    f.started_at = 1700000000; // 0x6553f100
    // Every byte of the two counters is different, so a swapped byte order or a mix-up of received
    // and sent shows in the comparison.
    f.rx_bytes = 0x01020304;
    f.tx_bytes = 0xa0b0c0d0;
    f.rx_files = 3;
    f.tx_files = 7;
    f.remote_sysname = "Remote System";
    f.remote_location = "Somewhere";
    return f;
  }

  std::string dir, log_path, out_path, in_path;
  // The two addresses differ in node and point (100.0 against 101.7), so a stored record shows
  // which of them was taken.
  binlog_address called = addr(2, 5020, 100, 0, "fidonet");
  binlog_address remote = addr(2, 5020, 101, 7, "fidonet");
};

// Everything of the session log record but the length (offset 12), which follows the clock.
bytes binlog_without_length(const bytes& rec) {
  bytes b(rec);
  // Blanks bytes 12 to 15 so that the rest can be compared exactly; the second condition keeps a
  // too short record from being overrun.
  for (size_t i = 12; i < 16 && i < b.size(); i++) b[i] = 0;
  return b;
}

TEST_F(BinLog, OriginatedSessionRecordsByteByByte) {
  configure(true, true, true);
  binlog_facts f = session(true);
  // The writer reads the clock itself, so the test takes the time on both sides of the call and
  // accepts any end time or length in between.
  time_t before = time(nullptr);
  BinLogStat("OK", f);
  time_t after = time(nullptr);

  bytes rec = slurp(log_path);
  ASSERT_EQ(rec.size(), BINLOG_RECORD_SIZE);
  const bytes expect = {
      0x02, 0x00, 0x9c, 0x13, 0x64, 0x00, 0x00, 0x00, // called node 2:5020/100.0
      0x00, 0xf1, 0x53, 0x65,                         // start
      0x00, 0x00, 0x00, 0x00,                         // (length, checked below)
      0x04, 0x03, 0x02, 0x01,                         // received
      0xd0, 0xc0, 0xb0, 0xa0,                         // sent
      0x03, 0x07,                                     // files received, sent
      0x01, 0x00,                                     // originated
  };
  EXPECT_EQ(binlog_without_length(rec), expect);
  EXPECT_GE(le32(rec, 12), static_cast<unsigned long>(before - f.started_at));
  EXPECT_LE(le32(rec, 12), static_cast<unsigned long>(after - f.started_at));

  // The history of an originated session names the remote's first address.
  EXPECT_FALSE(exists(in_path));
  bytes his = slurp(out_path);
  ASSERT_EQ(his.size(), HIST_RECORD_SIZE);
  // The first 28 bytes: four 16-bit address parts (8), the domain padded with zeros to 16, and the
  // start time (4). The end time follows at offset 28 and is checked as a range.
  const bytes expect_head = {0x02, 0x00, 0x9c, 0x13, 0x65, 0x00, 0x07, 0x00, // 2:5020/101.7
                       'f',  'i',  'd',  'o',  'n',  'e',  't',  0,    0, 0, 0, 0, 0, 0, 0, 0,
                       0x00, 0xf1, 0x53, 0x65};                        // start
  EXPECT_EQ(bytes(his.begin(), his.begin() + 28), expect_head);
  EXPECT_GE(le32(his, 28), static_cast<unsigned long>(before));
  EXPECT_LE(le32(his, 28), static_cast<unsigned long>(after));
  // Names sit in zero-filled fields of fixed width, 32 bytes at offset 32 and 40 bytes at offset
  // 64. After them, from 104, come the received and sent byte counts and four zero bytes.
  bytes sysname(32, 0), location(40, 0);
  std::memcpy(sysname.data(), "Remote System", 13);
  std::memcpy(location.data(), "Somewhere", 9);
  EXPECT_EQ(bytes(his.begin() + 32, his.begin() + 64), sysname);
  EXPECT_EQ(bytes(his.begin() + 64, his.begin() + 104), location);
  EXPECT_EQ(bytes(his.begin() + 104, his.end()),
            (bytes{0x04, 0x03, 0x02, 0x01, 0xd0, 0xc0, 0xb0, 0xa0, 0, 0, 0, 0}));
}

// For an answered session the log holds the remote's address instead of the called one: 0x65 is
// node 101, followed by point 7. The history goes to the incoming file only.
TEST_F(BinLog, AnsweredSessionStoresTheRemoteAndFlags2) {
  configure(true, true, true);
  BinLogStat("OK", session(false));
  bytes rec = slurp(log_path);
  ASSERT_EQ(rec.size(), BINLOG_RECORD_SIZE);
  EXPECT_EQ(bytes(rec.begin(), rec.begin() + 8),
            (bytes{0x02, 0x00, 0x9c, 0x13, 0x65, 0x00, 0x07, 0x00}));
  EXPECT_EQ(le16(rec, 26), 2u);
  EXPECT_FALSE(exists(out_path));
  EXPECT_EQ(slurp(in_path).size(), HIST_RECORD_SIZE);
}

// Success gives 1 for an originated and 2 for an answered session; any other result gives 3
// whatever the direction. The cases show that letter case is ignored but a trailing space already
// counts as failure.
TEST_F(BinLog, ResultDecidesTheFailedFlags) {
  configure(true, false, false);
  struct Case {
    bool originated;
    const char* result;
    unsigned flags;
  } cases[] = {
      {true, "OK", 1}, {false, "OK", 2}, {true, "ok", 1},
      {true, "failed", 3}, {false, "failed", 3}, {false, "OK ", 3},
  };
  // With both histories off, each call adds one session log record, so case i is found at i *
  // BINLOG_RECORD_SIZE and its flags 26 bytes further on.
  for (const auto& c : cases) TLogStat(c.result, session(c.originated));
  bytes all = slurp(log_path);
  ASSERT_EQ(all.size(), std::size(cases) * BINLOG_RECORD_SIZE);
  for (size_t i = 0; i < std::size(cases); i++)
    EXPECT_EQ(le16(all, i * BINLOG_RECORD_SIZE + 26), cases[i].flags) << cases[i].result;
}

TEST_F(BinLog, FailureBeforeAnyAddress) {
  configure(true, true, true);
  binlog_facts f = session(false);
  // Without a remote address the session log still gets a record, with eight zero bytes for the
  // address, but no history is written even though both files are configured.
  f.remote.reset();
  BinLogStat("failed", f);
  bytes rec = slurp(log_path);
  ASSERT_EQ(rec.size(), BINLOG_RECORD_SIZE);
  EXPECT_EQ(bytes(rec.begin(), rec.begin() + 8), bytes(8, 0));
  EXPECT_EQ(le16(rec, 26), 3u);
  EXPECT_FALSE(exists(in_path));
  EXPECT_FALSE(exists(out_path));
}

TEST_F(BinLog, CountersAndFieldsAreCut) {
  configure(true, false, true);
  binlog_facts f = session(false);
  // File counts are stored in one byte and wrap: 300 - 256 = 44, and 256 becomes 0.
  f.rx_files = 300;
  f.tx_files = 256;
  // Address parts keep their low 16 bits: 65539 becomes 3, 65535 fits, 65536 becomes 0. The
  // 19-letter domain is cut to 15 so that its 16-byte field still ends in a zero.
  f.remote = addr(70000, 65539, 65535, 65536, "averyverylongdomain");
  std::string sysname(40, 'S'), loc(50, 'L');
  f.remote_sysname = sysname;
  f.remote_location = loc;
  BinLogStat("OK", f);

  bytes rec = slurp(log_path);
  ASSERT_EQ(rec.size(), BINLOG_RECORD_SIZE);
  EXPECT_EQ(rec[24], 44);
  EXPECT_EQ(rec[25], 0);
  EXPECT_EQ(le16(rec, 0), 70000u & 0xffff);
  EXPECT_EQ(le16(rec, 2), 3u);
  EXPECT_EQ(le16(rec, 4), 65535u);
  EXPECT_EQ(le16(rec, 6), 0u);

  bytes his = slurp(in_path);
  ASSERT_EQ(his.size(), HIST_RECORD_SIZE);
  bytes domain(16, 0);
  std::memcpy(domain.data(), "averyverylongdo", 15);
  EXPECT_EQ(bytes(his.begin() + 8, his.begin() + 24), domain);
  // The same rule for the names: 31 of the 40 letters S and 39 of the 50 letters L survive, each
  // followed by a terminating zero.
  bytes s(32, 'S'), l(40, 'L');
  s[31] = 0;
  l[39] = 0;
  EXPECT_EQ(bytes(his.begin() + 32, his.begin() + 64), s);
  EXPECT_EQ(bytes(his.begin() + 64, his.begin() + 104), l);
}

// The offset is added to the stored start and end, while the length comes from unshifted times.
// Were only one end of the interval shifted, 100 seconds would turn into -3500 and break the
// bounds below.
TEST_F(BinLog, TzoffShiftsStoredTimesButNotTheLength) {
  configure(true, false, true);
  tzoff = -3600;
  binlog_facts f = session(false);
  time_t now = time(nullptr);
  f.started_at = now - 100;
  BinLogStat("OK", f);
  time_t after = time(nullptr);

  bytes rec = slurp(log_path);
  ASSERT_EQ(rec.size(), BINLOG_RECORD_SIZE);
  EXPECT_EQ(le32(rec, 8), static_cast<unsigned long>(f.started_at - 3600));
  EXPECT_GE(le32(rec, 12), 100u);
  EXPECT_LE(le32(rec, 12), static_cast<unsigned long>(after - f.started_at));

  bytes his = slurp(in_path);
  ASSERT_EQ(his.size(), HIST_RECORD_SIZE);
  EXPECT_EQ(le32(his, 24), static_cast<unsigned long>(f.started_at - 3600));
  EXPECT_GE(le32(his, 28), static_cast<unsigned long>(now - 3600));
  EXPECT_LE(le32(his, 28), static_cast<unsigned long>(after - 3600));
}

// The direction picks the history file: originated sessions leave no trace here because the
// outgoing history is off, and they must not fall back to the incoming one.
TEST_F(BinLog, OnlyInHistoryConfigured) {
  configure(false, false, true);
  BinLogStat("OK", session(true));
  BinLogStat("failed", session(true));
  EXPECT_FALSE(exists(log_path));
  EXPECT_FALSE(exists(out_path));
  EXPECT_FALSE(exists(in_path));

  BinLogStat("OK", session(false));
  EXPECT_EQ(slurp(in_path).size(), HIST_RECORD_SIZE);
}

TEST_F(BinLog, RecordsAreAppended) {
  configure(true, true, false);
  binlog_facts f = session(true);
  BinLogStat("OK", f);
  // Changing one counter tells the two records apart. The failed session also adds a history
  // record, since its remote address is known.
  f.rx_files = 9;
  BinLogStat("failed", f);
  bytes rec = slurp(log_path);
  ASSERT_EQ(rec.size(), 2 * BINLOG_RECORD_SIZE);
  EXPECT_EQ(rec[24], 3);
  EXPECT_EQ(rec[BINLOG_RECORD_SIZE + 24], 9);
  EXPECT_EQ(le16(rec, BINLOG_RECORD_SIZE + 26), 3u);
  EXPECT_EQ(slurp(out_path).size(), 2 * HIST_RECORD_SIZE);
}

// The binary log and the history get the same bad path, and both complaints are expected, so a
// failure of the first must not keep the second from being tried.
TEST_F(BinLog, UnopenableOrFullFilesAreReportedNotFatal) {
  std::string text_log = dir + "/kestd.log";
  strnzcpy(logpath, text_log.c_str(), sizeof logpath);
  std::string missing = dir + "/no/such/dir/file";
  struct Case {
    std::string path;
    std::string binlog_line, hist_line;
  } cases[] = {
      {missing, "unable to open binary log file `" + missing + "'", "failed to write to " + missing},
      // opened, but the record does not fit
      {"/dev/full", "unable to write binary log file `/dev/full'", "failed to write to /dev/full"},
  };
  for (const auto& c : cases) {
    // Starts each case with an empty text log, so that lines from the case before cannot satisfy
    // the searches.
    unlink(text_log.c_str());
    strnzcpy(binlogpath, c.path.c_str(), sizeof binlogpath);
    strnzcpy(fdinhist, c.path.c_str(), sizeof fdinhist);
    BinLogStat("OK", session(false)); // logs at level 1 and returns
    bytes logged = slurp(text_log);
    std::string text(logged.begin(), logged.end());
    EXPECT_NE(text.find(c.binlog_line), std::string::npos) << text;
    EXPECT_NE(text.find(c.hist_line), std::string::npos) << text;
  }
  EXPECT_FALSE(exists(missing));
  // TearDown does not know this file, and rmdir would fail while it is still there.
  unlink(text_log.c_str());
}

} // namespace
