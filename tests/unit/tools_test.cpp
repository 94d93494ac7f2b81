// tools_test.cpp - the log, the string and wire-quoting helpers, files and kinds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "testdir.hpp"
#include "util/tools.hpp"

namespace {

// Checks the string, argument, file and log helpers through their visible results: return values,
// errno, file contents and captured stderr. The larger part concerns Log, which is steered by the
// globals logpath, loglevel and conlog and keeps state between records, so the LogTest fixture
// resets settings and log state on both sides of a test. Log tests write records, then read the
// output back and compare marks, order and text. Where a test forks, the child leaves by _exit, so
// that the parent alone runs the fixture's cleanup.
TEST(Pmatch, Table) {
  // A bracket left open stands for itself, so "[a" matches the text "[a" and not "a". A backslash
  // takes the next character literally, also inside brackets, while a pattern ending in one does
  // not match the text before it. An asterisk crosses slashes, and case counts unless a bracket
  // lists both forms.
  struct Case {
    const char* pattern;
    const char* text;
    int want;
  } cases[] = {
      {"[!a]x", "bx", 1},     {"[!a]x", "ax", 0},       {"[!a]", "", 0},
      {"*.[Pp][Kk][Tt]", "a.pKt", 1}, {"*.[Pp][Kk][Tt]", "a.pkx", 0},
      {"[]]", "]", 1},        {"[a", "[a", 1},          {"[a", "a", 0},
      {"*", "", 1},           {"*", "a/b/c", 1},        {"?", "", 0},
      {"a*b", "ab", 1},       {"a*b", "axxb", 1},       {"a*b", "axxbc", 0},
      {"a*b*c", "abbbc", 1},  {"*.pkt", "x.pkt.pkt", 1}, {"[a-c]z", "bz", 1},
      {"[a-c]z", "dz", 0},    {"[a-]", "-", 1},         {"\\*x", "*x", 1},
      {"\\*x", "ax", 0},      {"ab\\", "ab", 0},        {"[\\]]", "]", 1},
      {"**", "", 1},          {"*[0-9]", "abc7", 1},    {"ABC", "abc", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pmatch(c.pattern, c.text), c.want) << c.pattern << " vs " << c.text;
}

// Letter case is ignored. istic takes .xic as well as .tic. isarcmail wants the first two letters
// of a weekday and one more character, so .TH0 and .mo9 pass, .mon1 is too long and .xx1 names no
// day.
TEST(FileKinds, Table) {
  EXPECT_TRUE(ispkt("0000ffff.PKT"));
  EXPECT_FALSE(ispkt("0000ffff.pk"));
  EXPECT_TRUE(istic("a.tic"));
  EXPECT_TRUE(istic("a.TIC"));
  EXPECT_TRUE(istic("a.xic"));
  EXPECT_FALSE(istic("a.ti"));
  EXPECT_TRUE(isarcmail("0000ffff.TH0"));
  EXPECT_TRUE(isarcmail("abc.mo9"));
  EXPECT_TRUE(isarcmail("abc.sa1"));
  EXPECT_FALSE(isarcmail("abc.mon1"));
  EXPECT_FALSE(isarcmail("abc.xx1"));
}

// The size is that of the whole buffer with its terminator, for strnzcat too: six bytes hold five
// characters, so "ab" plus "cdefg" ends as "abcde", and a full buffer is left as it is.
TEST(Strings, BoundedCopies) {
  char buf[6];
  EXPECT_STREQ(strnzcpy(buf, "abcdefgh", sizeof buf), "abcde");
  strnzcpy(buf, "ab", sizeof buf);
  EXPECT_STREQ(strnzcat(buf, "cdefg", sizeof buf), "abcde");
  EXPECT_STREQ(strnzcat(buf, "x", sizeof buf), "abcde");
  char low[] = "MiXeD";
  EXPECT_STREQ(strlower(low), "mixed");
  EXPECT_EQ(o_stricmp("FidoNet", "fidonet"), 0);
  EXPECT_LT(o_stricmp("a", "B"), 0);
  EXPECT_EQ(o_strnicmp("abcX", "ABCy", 3), 0);
  EXPECT_NE(o_strnicmp("abcX", "ABCy", 4), 0);
  EXPECT_EQ(cut_string("abcdef", 4), "abcd");
  EXPECT_EQ(cut_string("ab", 4), "ab");
}

// The backslash is quoted along with control bytes, with or without SQ_SPACE, because it opens an
// escape: left bare, text that happens to look like \x20 would come back as a blank.
TEST(WireQuoting, QuoteAndDequote) {
  EXPECT_EQ(strquote("a b\\c", SQ_CNTRL | SQ_SPACE), "a\\x20b\\x5cc");
  EXPECT_EQ(strdequote("a\\x20b\\x5cc"), "a b\\c");
  // bit 1 only: blanks stay, backslash and tab are quoted
  EXPECT_EQ(strquote("a b\\\tc", SQ_CNTRL), "a b\\x5c\\x09c");
  // bytes above 0x7f travel unchanged; DEL is a control character
  EXPECT_EQ(strquote("\xe4\x7f", SQ_CNTRL), "\xe4\\x7f");
  // malformed escapes are copied as they are
  EXPECT_EQ(strdequote("a\\x2"), "a\\x2");
  EXPECT_EQ(strdequote("a\\x2g"), "a\\x2g");
  EXPECT_EQ(strdequote("\\y41"), "\\y41");
  EXPECT_EQ(strdequote("\\x4A\\x4a"), "JJ");
  // The expected text is given with its length because it contains a zero byte, at which a plain
  // literal would end.
  EXPECT_EQ(strdequote("x\\x00y"), std::string("x\0y", 3));
  // round trip of every byte value
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(strdequote(strquote(all, SQ_CNTRL | SQ_SPACE)), all);
  std::string wiped = "a/b:c\\d\x01";
  EXPECT_EQ(strwipe(wiped), "a_b_c_d_");
}

// All matches are replaced in one pass from left to right, and inserted text is not searched
// again. A null replacement counts as an empty one, and an empty search text changes nothing.
TEST(Ed, ReplacesCaseInsensitivelyAndOnce) {
  EXPECT_EQ(ed("run *S now", "*s", "x.req"), "run x.req now");
  EXPECT_EQ(ed("**S", "*S", "x"), "**S"); // a mismatch does not restart on the same character
  EXPECT_EQ(ed("*S *s", "*S", "*S*S"), "*S*S *S*S"); // no endless replacement
  EXPECT_EQ(ed("C:\\FIDO\\OUT", "c:\\fido", "/var/ftn"), "/var/ftn\\OUT");
  EXPECT_EQ(ed("aXa", "x", nullptr), "aa");
  EXPECT_EQ(ed("xxx", "x", ""), "");
  EXPECT_EQ(ed("abc", "", "z"), "abc");
}

// parse_args needs at least the number of words asked for and returns 0 with fewer. It works on
// the text itself, hence the writable arrays. What follows the last word wanted stays whole, here
// from offset 8, just after "one two ".
TEST(Args, ParseArgs) {
  char t1[] = "  one two  ";
  char* v[3];
  EXPECT_EQ(parse_args(3, v, t1, "Status"), 0);
  char t2[] = "one two three";
  ASSERT_EQ(parse_args(2, v, t2, "Status"), 1);
  EXPECT_STREQ(v[0], "one");
  EXPECT_STREQ(v[1], "two");
  EXPECT_STREQ(t2 + 8, "three");
}

// Each argument gets a blank in front, and quotes when it is empty or contains a blank or a byte
// above 0x7f. With 8 bytes the result is cut to 7 characters, in the middle of a quoted argument.
// A size of 5 fails the assertion and ends the process with status 1.
TEST(Args, PrintArgs) {
  char buf[128];
  char a0[] = "-c", a1[] = "my cfg", a2[] = "", a3[] = "\xc3\xa4";
  char* argv[] = {a0, a1, a2, a3};
  EXPECT_STREQ(print_args(buf, sizeof buf, 4, argv), " -c \"my cfg\" \"\" \"\xc3\xa4\"");
  char small[8];
  EXPECT_STREQ(print_args(small, sizeof small, 2, argv), " -c \"my");
  EXPECT_EXIT(print_args(small, 5, 1, argv), ::testing::ExitedWithCode(1),
              "tools: [0-9]+: sizeof_buf > 5: assertion failed");
}

TEST(Args, ArgCopyOwnsItsArgumentsAndDropsOne) {
  char a0[] = "kestd", a1[] = "-D", a2[] = "cfg";
  char* argv[] = {a0, a1, a2};
  arg_copy copy(3, argv);
  a2[0] = 'X'; // the copy is its own
  copy.erase(1);
  char** v = copy.argv();
  EXPECT_STREQ(v[0], "kestd");
  EXPECT_STREQ(v[1], "cfg");
  EXPECT_EQ(v[2], nullptr);
  EXPECT_EQ(copy.size(), 2);
}

// mkpath creates the directories above the last component and leaves the last one alone; without a
// slash there is nothing to create and it returns 0. mkpath0 creates the last component as well.
TEST(Files, Mkpath) {
  TestDir d;
  std::string file = d / "out/0000000a.pnt/00000001.out";
  EXPECT_EQ(mkpath(file.c_str()), 0);
  struct stat st;
  EXPECT_EQ(stat((d / "out/0000000a.pnt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(stat(file.c_str(), &st), 0);
  EXPECT_EQ(mkpath("nosep"), 0);
  std::string plain = d.write("plain", "x");
  errno = 0;
  EXPECT_EQ(mkpath0(plain.c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(mkpath0((d / "a\\b/c").c_str()), 0);
  EXPECT_EQ(stat((d / "a\\b/c").c_str(), &st), 0);
}

// Creation is exclusive: 1 means this call made the file, 0 that it was there already, in which
// case its content is not touched. create_sem_file writes the process number and a line feed.
TEST(Files, SemFiles) {
  TestDir d;
  std::string p = d / "x.bsy";
  ASSERT_EQ(create_sem_file(p.c_str()), 1);
  EXPECT_EQ(read_file(p), std::to_string(getpid()) + "\n");
  d.write("x.bsy", "other\n");
  EXPECT_EQ(create_sem_file(p.c_str()), 0);
  EXPECT_EQ(read_file(p), "other\n");
  EXPECT_EQ(create_empty_sem_file((d / "e").c_str()), 1);
  EXPECT_EQ(create_empty_sem_file((d / "e").c_str()), 0);
  EXPECT_EQ(errno, EEXIST);
}

TEST(Files, DeleteTruncTouch) {
  TestDir d;
  std::string p = d.write("f", "12345");
  EXPECT_EQ(touch(p.c_str(), 1000000), 0);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000);
  EXPECT_EQ(trunc_file(p.c_str()), 0);
  EXPECT_EQ(read_file(p), "");
  EXPECT_EQ(trunc_file((d / "missing").c_str()), -1);
  EXPECT_EQ(stat((d / "missing").c_str(), &st), -1); // truncation never creates
  EXPECT_EQ(delete_file(p.c_str()), 0);
  EXPECT_EQ(delete_file(p.c_str()), -1);
}

TEST(Misc, OsStringAndRnd) {
  EXPECT_EQ(get_os_string()[0], '/');
  EXPECT_GT(strlen(get_os_string()), 1u);
  EXPECT_GE(rnd(), static_cast<unsigned long>(time(nullptr)) - 1);
}

class LogTest : public ::testing::Test {
protected:
  void SetUp() override {
    settings_reset();
    log_reset_state();
    strnzcpy(logpath, (dir / "kestd.log").c_str(), sizeof logpath);
  }
  // Runs before dir is destroyed, so the log state is dropped before the directory it refers to is
  // removed.
  void TearDown() override {
    settings_reset();
    log_reset_state();
  }
  std::string log() { return read_file(dir / "kestd.log"); }
  TestDir dir;
};

// At loglevel 4 the levels 1, 2 and 4 are written and 5 is not; the negative level is a status
// line, which stays out of the file. The first column marks the level: + for 2, ? for 1, blank for
// 4. An empty line precedes the first record.
TEST_F(LogTest, FileRecordsAndThresholds) {
  loglevel = 4;
  Log(2, "hello %s", "world");
  Log(4, "level four");
  Log(5, "not written");
  Log(-1, "status\r");
  Log(1, "second");
  std::string text = log();
  std::regex rx("^\n\\+ [0-9]{2} [A-Z][a-z]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[[0-9]+\\] hello world\n"
                "  [0-9]{2} [A-Z][a-z]{2} [0-9:]{8} \\[[0-9]+\\] level four\n"
                "\\? [0-9]{2} [A-Z][a-z]{2} [0-9:]{8} \\[[0-9]+\\] second\n$");
  EXPECT_TRUE(std::regex_match(text, rx)) << text;
}

TEST_F(LogTest, LevelEightNeedsLoglevelEight) {
  loglevel = 7;
  Log(8, "deep");
  EXPECT_EQ(log().find("deep"), std::string::npos);
  loglevel = 8;
  Log(8, "deep");
  EXPECT_NE(log().find("deep"), std::string::npos);
}

TEST_F(LogTest, RemovedOrRenamedFileIsCreatedAgain) {
  // The file is kept open between records; the next record after a removal or a rename
  // (log rotation) goes to a new file of the name.
  const std::filesystem::path file = dir / "kestd.log", old = dir / "kestd.log.1";
  for (bool rename_it : {false, true}) {
    // Puts the log back to a fresh state, so that "one" is a first record again in the second
    // round and takes the empty line with it.
    log_reset_state();
    std::filesystem::remove(file);
    Log(2, "one");
    if (rename_it)
      std::filesystem::rename(file, old);
    else
      std::filesystem::remove(file);
    Log(2, "two");
    Log(2, "three");
    std::string text = log();
    EXPECT_EQ(text.find("one"), std::string::npos) << rename_it;
    EXPECT_NE(text.find("two"), std::string::npos) << rename_it;
    EXPECT_NE(text.find("three"), std::string::npos) << rename_it;
    EXPECT_NE(text[0], '\n'); // the empty line comes once per image
    if (rename_it) {
      std::string rotated = read_file(old);
      EXPECT_NE(rotated.find("one"), std::string::npos);
      EXPECT_EQ(rotated.find("two"), std::string::npos);
    }
  }
}

TEST_F(LogTest, RecordsOfOnePassShareOneLookAtTheFile) {
  // In a loop that marks its passes, a rotation is noticed at the next pass: what the
  // pass still logs goes to the file it started with, nothing is lost.
  const std::filesystem::path file = dir / "kestd.log", old = dir / "kestd.log.1";
  log_reset_state();
  std::filesystem::remove(file);
  log_pass();
  Log(2, "one");
  std::filesystem::rename(file, old);
  time_t second = time(nullptr);
  Log(2, "two");
  // The log may look at the file again when the clock reaches a new second, so where "two" lands
  // is certain only if none began meanwhile.
  bool same_second = time(nullptr) == second;
  log_pass();
  Log(2, "three");
  std::string text = log(), rotated = read_file(old);
  EXPECT_NE(rotated.find("one"), std::string::npos);
  if (same_second) {
    EXPECT_NE(rotated.find("two"), std::string::npos);
  }
  EXPECT_EQ(text.find("one"), std::string::npos);
  EXPECT_NE(text.find("three"), std::string::npos);
  EXPECT_EQ(rotated.find("three"), std::string::npos);
  log_reset_state(); // the next test's records each look again
}

TEST_F(LogTest, HeldRecordsGoTogetherInTheirOrderAndErrorsAtOnce) {
  {
    LogHold held;
    Log(2, "first");
    Log(4, "second");
    // Records of levels 2 and 4 wait in memory while held exists; the level 1 record below writes
    // them out first, then itself, and does not end the hold.
    EXPECT_EQ(log().find("first"), std::string::npos);
    Log(1, "trouble"); // at once, after what was gathered before it
    std::string text = log();
    ASSERT_NE(text.find("trouble"), std::string::npos);
    EXPECT_LT(text.find("first"), text.find("second"));
    EXPECT_LT(text.find("second"), text.find("trouble"));
    Log(2, "third");
    EXPECT_EQ(log().find("third"), std::string::npos);
  }
  std::string text = log();
  ASSERT_NE(text.find("third"), std::string::npos);
  EXPECT_LT(text.find("trouble"), text.find("third"));
  Log(2, "fourth"); // released: each record at once again
  EXPECT_NE(log().find("fourth"), std::string::npos);
}

TEST_F(LogTest, RecordsGoWhenTheLastHolderLetsGo) {
  log_release(log_holder::burst); // one that does not hold: nothing changes
  log_hold(log_holder::group);
  Log(2, "one");
  log_hold(log_holder::burst);
  log_release(log_holder::burst); // the group still holds
  Log(2, "two");
  // A second release by burst must not count against the group. With a plain counter the two holds
  // and two releases would balance here, and "one" would be written too early.
  log_release(log_holder::burst);
  EXPECT_EQ(log().find("one"), std::string::npos);
  log_hold(log_holder::burst);
  log_release(log_holder::group); // the burst still holds
  Log(2, "three");
  EXPECT_EQ(log().find("one"), std::string::npos);
  log_release(log_holder::burst);
  std::string text = log();
  ASSERT_NE(text.find("three"), std::string::npos);
  EXPECT_LT(text.find("one"), text.find("two"));
  EXPECT_LT(text.find("two"), text.find("three"));
  Log(2, "four");
  EXPECT_NE(log().find("four"), std::string::npos);
}

TEST_F(LogTest, WhatIsHeldIsWrittenOnAskWhoeverHolds) {
  // a step of the session loop and a group hold at once: what they gathered goes before
  // a confirmation, and they go on holding
  log_hold(log_holder::group);
  log_hold(log_holder::step);
  Log(2, "rcvd one");
  // Writes what is gathered but ends no hold, so "rcvd two" is kept back again until both holders
  // have let go.
  log_write_held();
  EXPECT_NE(log().find("rcvd one"), std::string::npos);
  Log(2, "rcvd two");
  EXPECT_EQ(log().find("rcvd two"), std::string::npos);
  log_release(log_holder::step);
  log_release(log_holder::group);
  EXPECT_NE(log().find("rcvd two"), std::string::npos);
}

TEST_F(LogTest, ForkedChildWritesItsOwnPidThroughTheSameFile) {
  Log(2, "parent");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Log(2, "child");
    // The child reports through its exit status, since a failed expectation there would not reach
    // the parent. current_pid has to give the child's number, not one remembered from before the
    // fork. _exit skips the fixture's cleanup, which would remove the parent's directory.
    _exit(current_pid() == getpid() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Log(2, "parent again");
  std::string text = log();
  const std::string me = "[" + std::to_string(getpid()) + "] ";
  EXPECT_NE(text.find(me + "parent\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[" + std::to_string(child) + "] child\n"), std::string::npos) << text;
  EXPECT_NE(text.find(me + "parent again\n"), std::string::npos) << text;
}

TEST_F(LogTest, KeptFileIsNeverAStandardDescriptor) {
  // Started with the standard descriptors closed, the log must not take one of them: they
  // are pointed at the null device later (inetd role), and the records would go there.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(0);
    close(1);
    close(2);
    Log(2, "before");
    int null_fd = open("/dev/null", O_RDWR);
    // Had the log taken one of these numbers, dup2 would replace its file with the null device and
    // "after" would be lost. null_fd itself is skipped because it already refers to that device.
    for (int fd = 0; fd <= 2; ++fd)
      if (fd != null_fd) dup2(null_fd, fd);
    Log(2, "after");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string text = log();
  EXPECT_NE(text.find("before"), std::string::npos) << text;
  EXPECT_NE(text.find("after"), std::string::npos) << text;
}

TEST_F(LogTest, ChangedLogpathIsFollowedAtOnce) {
  Log(2, "first");
  strnzcpy(logpath, (dir / "other.log").c_str(), sizeof logpath);
  Log(2, "second");
  EXPECT_EQ(log().find("second"), std::string::npos);
  EXPECT_NE(read_file(dir / "other.log").find("second"), std::string::npos);
}

// console_of - what the records written by body reach on a stderr of the given kind:
// "tty" a terminal, "file" a plain file, "journal" a file that JOURNAL_STREAM names.
template <class Body>
std::string console_of(const std::string& kind, const std::string& dir, Body body) {
  int target = -1, reader = -1;
  if (kind == "tty") {
    reader = posix_openpt(O_RDWR | O_NOCTTY);
    if (reader < 0 || grantpt(reader) != 0 || unlockpt(reader) != 0) return "no pty";
    target = open(ptsname(reader), O_RDWR | O_NOCTTY);
    struct termios raw;
    tcgetattr(target, &raw);
    cfmakeraw(&raw); // bytes as written, no CR added to a line feed
    tcsetattr(target, TCSANOW, &raw);
  } else {
    target = open((dir + "/console").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    // A duplicate shares the file offset with target, which is why it has to be set back before
    // reading.
    reader = dup(target);
  }
  struct stat st;
  fstat(target, &st);
  // JOURNAL_STREAM holds device and inode of the stream as two decimal numbers with a colon, so
  // this file passes for the journal. For the other kinds the variable is removed, as the test
  // program may have inherited one.
  std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  if (kind == "journal")
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
  else
    unsetenv("JOURNAL_STREAM");
  // Text still buffered for the old stderr is written before descriptor 2 changes; the flush after
  // body does the same for the new one.
  fflush(stderr);
  int saved = dup(2);
  dup2(target, 2);
  body();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(target);
  unsetenv("JOURNAL_STREAM");
  std::string out;
  char buf[4096];
  if (kind != "tty") lseek(reader, 0, SEEK_SET);
  for (;;) {
    // A terminal without more data is noticed by the 100 ms timeout; a plain file is always ready,
    // and there a read of 0 bytes ends the loop.
    struct pollfd p {reader, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) break;
    ssize_t n = read(reader, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(reader);
  return out;
}

TEST_F(LogTest, ConsoleFormat) {
  // a terminal keeps the blanks and CR that wipe a progress line; a pipe or file gets plain
  // lines without status lines; the journal a syslog priority in front of each
  struct Case {
    const char* kind;
    const char* want;
  } cases[] = {
      {"tty", "^ {30}\r\\? [0-9]{2}:[0-9]{2} \\[[0-9]+\\] went wrong\n {30}\r- [0-9:]{5} "
              "\\[[0-9]+\\] to console\n {30}\r  [0-9:]{5} \\[[0-9]+\\] idle\r$"},
      {"file", "^\\? [0-9]{2}:[0-9]{2} \\[[0-9]+\\] went wrong\n- [0-9:]{5} \\[[0-9]+\\] to "
               "console\n$"},
      {"journal", "^<4>\\? [0-9]{2}:[0-9]{2} \\[[0-9]+\\] went wrong\n<6>- [0-9:]{5} "
                  "\\[[0-9]+\\] to console\n$"},
  };
  for (const Case& c : cases) {
    // Levels 1 and 3 pass conlog 3 and level 4 does not. The log state is not reset between the
    // kinds, so Log has to find out anew what stderr is. For the journal, level 1 becomes priority
    // 4 and level 3 priority 6.
    conlog = 3;
    std::string err = console_of(c.kind, dir.path(), [] {
      Log(1, "went wrong");
      Log(3, "to console");
      Log(-1, "idle\r");
      Log(4, "too detailed");
    });
    EXPECT_TRUE(std::regex_match(err, std::regex(c.want))) << c.kind << ": " << err;
  }
  EXPECT_EQ(log().find("idle"), std::string::npos);
}

TEST_F(LogTest, ControlBytesFromArgumentsAreQuotedInTheFileAndOnTheConsole) {
  conlog = 2;
  testing::internal::CaptureStderr();
  // a received name carrying a terminal escape, a carriage return, a line feed and DEL
  Log(2, "receiving %s (%li byte(s))", "a\x1b[2Jb\rc\nd\x7f", 10L);
  Log(2, "char %c here", '\a');
  std::string err = testing::internal::GetCapturedStderr();
  std::string text = log();
  EXPECT_NE(text.find("] receiving a\\x1b[2Jb\\x0dc\\x0ad\\x7f (10 byte(s))\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("] char \\x07 here\n"), std::string::npos) << text;
  EXPECT_NE(err.find("] receiving a\\x1b[2Jb\\x0dc\\x0ad\\x7f (10 byte(s))\n"), std::string::npos)
      << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
}

TEST_F(LogTest, OrdinaryTextIsWrittenAsPrintfWritesIt) {
  // the format's own line feed stays; backslashes and bytes above 0x7f are ordinary text
  Log(1, "`%s' cannot be parsed as a Fido-style address\n", "C:\\FIDO \xc3\xa4");
  // Widths and precisions, also those taken from arguments by an asterisk, have to give printf's
  // result: %*d with 4 and 7 gives three blanks and 7, %.*s with 2 gives xy.
  Log(2, "[%5i|%-4s|%.3s|%*d|%.*s|%lu|%li|%u|%02X|%.2f|%c|%%|%x]", 42, "ab", "abcdef", 4, 7, 2,
      "xyz", 123456789UL, -5L, 7u, 0xab, 3.14159, 'q', 255);
  Log(2, "%s", std::string(5000, 'w').c_str());
  void* p = &p;
  char want_p[32];
  snprintf(want_p, sizeof want_p, "%p", p);
  Log(2, "ptr %p", p);
  std::string text = log();
  EXPECT_NE(text.find("] `C:\\FIDO \xc3\xa4' cannot be parsed as a Fido-style address\n\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("] [   42|ab  |abc|   7|xy|123456789|-5|7|AB|3.14|q|%|ff]\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("] " + std::string(5000, 'w') + "\n"), std::string::npos);
  EXPECT_NE(text.find(std::string("] ptr ") + want_p + "\n"), std::string::npos) << text;
}

TEST_F(LogTest, PlainNumbersAndTextsAreWrittenAsPrintfWritesThem) {
  // the conversions written without printf, at their limits
  Log(2, "%i %d %u %li %lu %lld %llu", INT_MIN, INT_MAX, UINT_MAX, LONG_MIN, ULONG_MAX, LLONG_MIN,
      ULLONG_MAX);
  const char* volatile none = nullptr; // printf writes "(null)" for it
  Log(2, "%i|%li|%u|%s|%s|", 0, -1L, 0u, "", none);
  Log(2, "<%s>", "tab\there");
  char want[256];
  snprintf(want, sizeof want, "%i %d %u %li %lu %lld %llu", INT_MIN, INT_MAX, UINT_MAX, LONG_MIN,
           ULONG_MAX, LLONG_MIN, ULLONG_MAX);
  std::string text = log();
  EXPECT_NE(text.find(std::string("] ") + want + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] 0|-1|0||(null)|\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] <tab\\x09here>\n"), std::string::npos) << text;
}

TEST_F(LogTest, TimeStampIsMadeAgainWhenTheSecondChanges) {
  // The stamp is made once for the records of a second: each record still carries the
  // second it was written in.
  static time_t now;
  // The lambda captures nothing, which lets it pass as a plain function pointer; now is static for
  // that reason.
  log_set_clock([] { return now; });
  const time_t base = 1800000000;
  std::string want;
  // Covers a repeated second, the next one, a change of minute and a step back to base, which
  // needs a new stamp although the time is lower.
  for (time_t t : {base, base, base + 1, base + 61, base + 61, base}) {
    now = t;
    Log(2, "at %li", static_cast<long>(t));
    struct tm tm {};
    localtime_r(&t, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%d %b %H:%M:%S", &tm);
    want += std::string(want.empty() ? "\n" : "") + "+ " + stamp + " [" +
            std::to_string(getpid()) + "] at " + std::to_string(t) + "\n";
  }
  log_set_clock(nullptr);
  EXPECT_EQ(log(), want);
}

TEST_F(LogTest, LongRecordsOfSeveralProcessesNeverMix) {
  const int procs = 6, records = 40;
  const size_t len = 20000;
  std::vector<pid_t> kids;
  for (int k = 0; k < procs; ++k) {
    pid_t pid = fork();
    if (pid == 0) {
      std::string body(len, static_cast<char>('a' + k));
      for (int i = 0; i < records; ++i) Log(2, "%s", body.c_str());
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) waitpid(pid, nullptr, 0);
  std::string text = log();
  std::regex prefix("^\\+ [0-9]{2} [A-Z][a-z]{2} [0-9:]{8} \\[[0-9]+\\] $");
  size_t pos = 0;
  int lines = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string one = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (one.empty()) continue; // the children's first records each open with an empty line
    // The last 20000 bytes of a line have to be the body and the rest the prefix: with a
    // four-digit process number that is 25 bytes, in a line of 20025. A line shorter than the body
    // gives 0 and counts as broken.
    size_t body = one.size() >= len ? one.size() - len : 0;
    bool whole = body > 0 && std::regex_match(one.substr(0, body), prefix) &&
                 one.find_first_not_of(one[body], body) == std::string::npos;
    EXPECT_TRUE(whole) << one.substr(0, 80) << "... (" << one.size() << " bytes)";
    ++lines;
  }
  // 6 children with 40 records each make 240 lines, so a lost record fails the test too.
  EXPECT_EQ(lines, procs * records);
}

TEST_F(LogTest, FatalEndsWithStatusOne) {
  // Level 0 does not return: the call ends its process with status 1, which is why GoogleTest runs
  // it in a child process.
  EXPECT_EXIT(Log(0, "fatal %d", 42), ::testing::ExitedWithCode(1), "fatal 42");
}

TEST_F(LogTest, UnopenableLogFileIsReported) {
  strnzcpy(logpath, (dir / "no/such/dir/log").c_str(), sizeof logpath);
  testing::internal::CaptureStderr();
  Log(2, "lost");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Cannot open " + (dir / "no/such/dir/log") + ": No such file or directory!"),
            std::string::npos)
      << err;
}

} // namespace
