// inbound_test.cpp - temporary pairs: finding, resuming, clean-ups, space checks, final
// names, the clash walk and names that try to leave the inbound.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "inbound/getfree.hpp"
#include "inbound/inbound.hpp"
#include "util/tools.hpp"
#include "test_addr.hpp"

namespace {

class Inbound : public ::testing::Test {
protected:
  void SetUp() override {
    settings_reset();
    char tmpl[] = "/tmp/kestd_inbound_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    in_ = root_ + "/in";
    tmp_ = root_ + "/tmp";
    ASSERT_EQ(mkdir(in_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp_.c_str(), 0755), 0);
    strnzcpy(logpath, (root_ + "/log").c_str(), sizeof logpath);
    loglevel = 9;
    strnzcpy(inbound, in_.c_str(), sizeof inbound);
    strnzcpy(inbound_nonsecure, (root_ + "/nonsecure").c_str(), sizeof inbound_nonsecure);
    strnzcpy(temp_inbound, tmp_.c_str(), sizeof temp_inbound);
  }
  void TearDown() override {
    inb_end_session();
    inb_set_clock(nullptr);
    settings_reset();
    ASSERT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0);
  }

  // pair - a pair in dir; data is left out when null; dt_mtime 0 keeps the current time.
  // Such a pair comes from outside this process, so only a session that starts after it
  // sees it: the current one ends.
  static void pair(const std::string& dir, const std::string& base, const std::string& header,
                   const char* data, time_t dt_mtime = 0) {
    inb_end_session();
    std::ofstream(dir + "/" + base + ".hr") << header;
    if (!data) return;
    std::string dt = dir + "/" + base + ".dt";
    std::ofstream(dt) << data;
    if (dt_mtime) touch(dt.c_str(), dt_mtime);
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  static std::set<std::string> ls(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* de = readdir(d))
      if (strcmp(de->d_name, ".") && strcmp(de->d_name, "..")) names.insert(de->d_name);
    closedir(d);
    return names;
  }
  // clear - an empty directory for the next case, which is a session of its own.
  static void clear(const std::string& dir) {
    inb_end_session();
    unlink_all(dir);
  }
  static void unlink_all(const std::string& dir) {
    for (const auto& n : ls(dir)) unlink((dir + "/" + n).c_str());
  }
  std::string log() const { return read(root_ + "/log"); }
  size_t log_count(const std::string& text) const {
    std::string l = log();
    size_t n = 0;
    for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++n;
    return n;
  }

  // find - the pair of a file: 0 failed, 1 found, 2 created (tmp_pair)
  int find(const char* name, long size, time_t mtime, std::string* data_path = nullptr) {
    char p[MAXPATHLEN_K];
    tmp_pair rc = find_tmp_name(p, name, size, mtime, remote_, 2, in_.c_str());
    if (data_path) *data_path = rc != tmp_pair::failed ? p : "";
    return static_cast<int>(rc);
  }
  int done(const char* name, long size, time_t mtime, std::string& final_path) {
    char p[MAXPATHLEN_K];
    strcpy(p, "garbage");
    int rc = inb_done(name, size, mtime, remote_, 2, in_.c_str(), p);
    final_path = p;
    return rc;
  }

  std::string root_, in_, tmp_;
  ftnaddress remote_[2] = {addr(2, 5020, 100), addr(2, 5020, 200)};
};

TEST_F(Inbound, ResumesAPairWrittenForAnotherAkaAndFinishesIt) {
  pair(tmp_, "0000abcd", "file.zip 10 1000 2:5020/200@fidonet\n", "abcd");

  FILE* f = inb_fopen("file.zip", 10, 1000, remote_, 2, in_.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ftell(f), 4); // the resume offset
  fputs("efghij", f);
  ASSERT_EQ(fclose(f), 0);

  std::string final_path;
  ASSERT_EQ(done("file.zip", 10, 1000, final_path), 1);
  EXPECT_EQ(final_path, in_ + "/file.zip");
  EXPECT_EQ(read(final_path), "abcdefghij");
  struct stat st;
  ASSERT_EQ(stat(final_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000);
  EXPECT_TRUE(ls(tmp_).empty()); // the header went with its data
  EXPECT_EQ(log_count("file.zip -> " + final_path), 1u);
}

TEST_F(Inbound, AFinishedHeaderGoesWithItsPairAndOldSparesOfEndedProcessesAreSwept) {
  auto receive = [&](const char* name, const char* bytes) {
    FILE* f = inb_fopen(name, static_cast<long>(strlen(bytes)), 1000, remote_, 2, in_.c_str());
    ASSERT_NE(f, nullptr);
    fputs(bytes, f);
    ASSERT_EQ(fclose(f), 0);
  };
  std::string final_path;
  for (bool pairs_in_inbound : {false, true}) {
    SCOPED_TRACE(pairs_in_inbound);
    if (pairs_in_inbound) temp_inbound[0] = '\0';
    receive("first.txt", "a longer first file");
    ASSERT_EQ(done("first.txt", 19, 1000, final_path), 1);
    EXPECT_EQ(read(final_path), "a longer first file");
    EXPECT_TRUE(ls(tmp_).empty());
    EXPECT_EQ(ls(in_), (std::set<std::string>{"first.txt"}));
    clear(in_);
  }
  strnzcpy(temp_inbound, tmp_.c_str(), sizeof temp_inbound);

  // Spares an earlier build kept under its mark, left by a process that has ended, are
  // swept by a search, with an empty data file (a claim cut short); data beside one is
  // kept and reported; a live process's stay.
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string dead_mark = ".kestd-spare:" + std::to_string(child) + ":   \n";
  pair(tmp_, "000000a1", dead_mark, nullptr);
  pair(tmp_, "000000a2", dead_mark, "");
  pair(tmp_, "000000a3", dead_mark, "data");
  pair(tmp_, "000000a4", ".kestd-spare:" + std::to_string(getppid()) + ":\n", nullptr);
  // a hidden file of such a name is no spare: nothing of ours, it is left alone
  std::string hidden = tmp_ + "/.kestd-spare:" + std::to_string(child) + ":7";
  std::ofstream(hidden) << "x";
  std::string dt;
  ASSERT_EQ(find("e.txt", 1, 1000, &dt), 2);
  std::string e = dt.substr(tmp_.size() + 1, 8);
  EXPECT_EQ(ls(tmp_), (std::set<std::string>{"000000a3.hr", "000000a3.dt", "000000a4.hr",
                                             hidden.substr(tmp_.size() + 1), e + ".hr",
                                             e + ".dt"}));
  EXPECT_EQ(log_count("removed the spare header of ended process " + std::to_string(child)), 2u);
  EXPECT_EQ(log_count("000000a3.dt: data of ended process " + std::to_string(child) +
                      " kept beside its spare header"),
            1u);
}

TEST_F(Inbound, NewPairIsClaimedWithItsDataNameAndTheFirstAddress) {
  std::string dt;
  ASSERT_EQ(find("my\\x20file.zip", 10, 1000, &dt), 2);
  ASSERT_EQ(dt.size(), tmp_.size() + 12);
  std::string base = dt.substr(tmp_.size() + 1, 8);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ls(tmp_), (std::set<std::string>{base + ".hr", base + ".dt"}));
  EXPECT_EQ(read(tmp_ + "/" + base + ".hr"), "my\\x20file.zip 10 1000 2:5020/100@fidonet\n");
  EXPECT_EQ(read(dt), "");
  EXPECT_EQ(log_count("file not found, trying to create a tmpname"), 1u);
  // The same file again finds this pair.
  std::string again;
  EXPECT_EQ(find("my\\x20file.zip", 10, 1000, &again), 1);
  EXPECT_EQ(again, dt);
}

TEST_F(Inbound, NameThatCannotBeReadBackGetsNoPair) {
  // A blank would let a name write header words of its own (another remote's address);
  // an empty or overlong name could never be matched again.
  const std::string names[] = {"", "a b", "a\tb", "a\n1 2 2:5020/999@fidonet", "a\rb",
                               std::string(4174, 'n')};
  for (const std::string& name : names) {
    SCOPED_TRACE(testing::Message() << "name of " << name.size() << " characters");
    clear(tmp_);
    EXPECT_EQ(find(name.c_str(), 1, 2), 0);
    EXPECT_EQ(inb_fopen(name.c_str(), 1, 2, remote_, 2, in_.c_str()), nullptr);
    EXPECT_TRUE(ls(tmp_).empty());
  }
  // The longest name whose header still reads back whole.
  std::string longest(4174 - std::string(" 1 2 2:5020/100@fidonet\n").size(), 'n');
  EXPECT_EQ(find((longest + "n").c_str(), 1, 2), 0);
  EXPECT_EQ(find(longest.c_str(), 1, 2), 2);
  EXPECT_EQ(find(longest.c_str(), 1, 2), 1);
}

TEST_F(Inbound, NewPairNeverTakesAForeignDataFile) {
  rnd(); // seeded now, so the next draw can be foreseen
  for (int attempt = 0; attempt < 5; ++attempt) {
    clear(tmp_);
    srand(7);
    unsigned long r = static_cast<unsigned long>(rand());
    srand(7);
    time_t now = time(nullptr);
    char base[16];
    snprintf(base, sizeof base, "%08lx", (static_cast<unsigned long>(now) + r) & 0xffffffffUL);
    std::ofstream(tmp_ + "/" + base + ".dt") << "foreign";

    char hr[MAXPATHLEN_K];
    bool claimed = creat_tmp_name(hr, "file.zip", 10, 1000, remote_, tmp_.c_str());
    if (time(nullptr) != now) continue;
    ASSERT_TRUE(claimed);
    EXPECT_NE(std::string(hr), tmp_ + "/" + base + ".hr");
    EXPECT_FALSE(exists(tmp_ + "/" + base + ".hr"));
    EXPECT_EQ(read(tmp_ + "/" + base + ".dt"), "foreign");
    return;
  }
  FAIL() << "the clock moved during every attempt";
}

TEST_F(Inbound, SessionReadsTheDirectoryOnceAndResumesOnlyUnchangedHeaders) {
  // A header from before the session, the session's first search reads it.
  pair(tmp_, "000000aa", "old.dat 7 1000 2:5020/100@fidonet\n", "1234");
  // Many of the session's own pairs at once: each search still finds the right one.
  std::vector<std::string> paths;
  for (int i = 0; i < 20; ++i) {
    std::string name = "f" + std::to_string(i) + ".dat";
    std::string dt;
    ASSERT_EQ(find(name.c_str(), 10 + i, 1000, &dt), 2);
    paths.push_back(dt);
  }
  for (int i = 19; i >= 0; --i) {
    std::string name = "f" + std::to_string(i) + ".dat";
    std::string dt;
    EXPECT_EQ(find(name.c_str(), 10 + i, 1000, &dt), 1);
    EXPECT_EQ(dt, paths[static_cast<size_t>(i)]);
  }

  // What appears in the directory during the session is not read again (nobody else makes
  // pairs for the remote's addresses meanwhile); the next session reads it.
  std::ofstream(tmp_ + "/000000bb.hr") << "late.dat 3 1000 2:5020/200@fidonet\n";
  std::ofstream(tmp_ + "/000000cc.hr") << "";
  EXPECT_EQ(find("g.dat", 1, 1000), 2);
  EXPECT_EQ(log_count("find_tmp_name: 000000cc.hr:"), 0u);

  // The header from before is resumed only while it is the file the session read.
  std::string old_hr = tmp_ + "/000000aa.hr";
  ASSERT_EQ(unlink(old_hr.c_str()), 0);
  std::ofstream(old_hr) << "old.dat 7 1000 2:5020/100@fidonet \n"; // the same words
  std::string dt;
  EXPECT_EQ(find("old.dat", 7, 1000, &dt), 2);
  EXPECT_NE(dt, tmp_ + "/000000aa.dt");

  inb_end_session(); // the session ends
  EXPECT_EQ(find("late.dat", 3, 1000, &dt), 1);
  EXPECT_EQ(dt, tmp_ + "/000000bb.dt");
  EXPECT_EQ(log_count("find_tmp_name: 000000cc.hr:"), 1u);
}

TEST_F(Inbound, OtherSizeOrTimeMakesANewPairAndKillDupRemovesTheOld) {
  struct Case {
    long size;
    time_t mtime;
    int kill_dup;
  } cases[] = {{11, 1000, 0}, {10, 2000, 0}, {11, 1000, 1}, {10, 2000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.mtime << " dup " << c.kill_dup);
    clear(tmp_);
    kill_dup_partial_files = c.kill_dup;
    pair(tmp_, "00000001", "file.zip 10 1000 2:5020/100@fidonet\n", "old");
    // The same name from a remote not in this session's list is never touched.
    pair(tmp_, "00000002", "file.zip 10 1000 2:5020/999@fidonet\n", "other", 1);
    kill_old_partial_files = 1;

    std::string dt;
    ASSERT_EQ(find("file.zip", c.size, c.mtime, &dt), 2);
    EXPECT_NE(dt, tmp_ + "/00000001.dt");
    EXPECT_EQ(exists(tmp_ + "/00000001.hr"), !c.kill_dup);
    EXPECT_EQ(exists(tmp_ + "/00000001.dt"), !c.kill_dup);
    EXPECT_EQ(read(tmp_ + "/00000002.dt"), "other");
  }
  EXPECT_EQ(log_count("dup partial file (file.zip):"), 2u);
}

TEST_F(Inbound, TimesDifferingInTheLowBitMatch) {
  struct Case {
    long stored, announced;
    int found;
  } cases[] = {{1000, 1001, 1}, {1001, 1000, 1}, {1000, 1000, 1},
               {1001, 1002, 2}, {1002, 1001, 2}, {1000, 1002, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stored << " vs " << c.announced);
    clear(tmp_);
    pair(tmp_, "0000000a",
         "f.txt 5 " + std::to_string(c.stored) + " 2:5020/100@fidonet\n", "12345");
    EXPECT_EQ(find("f.txt", 5, c.announced), c.found);
  }
}

TEST_F(Inbound, OldPairsOfOtherNamesGoAfterTheirAge) {
  kill_old_partial_files = 3600;
  // the clock stands still, so the ages are exact however slow the machine is
  static time_t now;
  now = time(nullptr);
  inb_set_clock([] { return now; });
  pair(tmp_, "00000001", "keep.zip 5 1000 2:5020/100@fidonet\n", "x", now - 3600);
  pair(tmp_, "00000002", "gone.zip 5 1000 2:5020/100@fidonet\n", "x", now - 3601);
  // Same name with a readable address: only the duplicate rule may remove it.
  pair(tmp_, "00000003", "new.zip 99 1000 2:5020/100@fidonet\n", "x", now - 99999);
  // Fewer than four words, or an address that does not parse: treated as another name.
  pair(tmp_, "00000004", "new.zip 5 1000\n", "x", now - 3601);
  pair(tmp_, "00000005", "new.zip 5 1000 no-address\n", "x", now - 3601);
  // No data file: never old.
  pair(tmp_, "00000006", "other.zip 5 1000 2:5020/100@fidonet\n", nullptr);

  EXPECT_EQ(find("new.zip", 5, 1000), 2);
  std::set<std::string> left = ls(tmp_);
  for (const char* n : {"00000001.hr", "00000001.dt", "00000003.hr", "00000003.dt",
                        "00000006.hr"})
    EXPECT_EQ(left.count(n), 1u) << n;
  for (const char* n : {"00000002.hr", "00000002.dt", "00000004.hr", "00000004.dt",
                        "00000005.hr", "00000005.dt"})
    EXPECT_EQ(left.count(n), 0u) << n;
  EXPECT_EQ(log_count("found old .dt/.hr files for gone.zip"), 1u);
}

TEST_F(Inbound, UnreadableHeadersAreLoggedOncePerSessionAndKept) {
  kill_old_partial_files = 1;
  pair(tmp_, "0000dead", "", "data", 1000);
  EXPECT_EQ(find("a.zip", 4, 1000), 2);
  EXPECT_EQ(find("b.zip", 4, 1000), 2);
  EXPECT_EQ(log_count("find_tmp_name: 0000dead.hr:"), 1u);
  inb_end_session();
  EXPECT_EQ(find("c.zip", 4, 1000), 2);
  EXPECT_EQ(log_count("find_tmp_name: 0000dead.hr:"), 2u);
  EXPECT_TRUE(exists(tmp_ + "/0000dead.hr"));
  EXPECT_EQ(read(tmp_ + "/0000dead.dt"), "data");
}

TEST_F(Inbound, HalfMadePairsOfAKilledProcessGoAfterAMinute) {
  // what a process killed while it claims a pair leaves: an empty header (with or without
  // its empty data file), or a data file whose header never took its name. A header is
  // aged by its modification time, a data file by its change time: a file received whole
  // at once has no header and carries the sender's time, however long ago, while its
  // session still holds it (the regression of a burst of callers). The clock stands still
  // and is moved by the test.
  static time_t now;
  now = time(nullptr);
  inb_set_clock([] { return now; });
  struct Case {
    const char* base;
    const char* header;  // null: none
    const char* data;    // null: none
    time_t age;            // of the header's modification time, and the data's
    bool hr_stays, dt_stays; // at once (a minute later only the whole pair stays)
  } cases[] = {
      {"000000a1", "", "", 120, false, true}, // the data goes once its own change is old
      {"000000a2", "", nullptr, 120, false, false},
      {"000000a3", nullptr, "", 120, false, true},
      {"000000a4", nullptr, "partial", 120, false, true},
      {"000000a5", nullptr, "whole", 99999, false, true}, // the sender's time of a file
      {"000000b1", "", "", 10, true, true}, // may still be being written
      {"000000b3", "x.zip 5 1000 2:5020/300@fidonet\n", "xx", 120, true, true}, // a whole pair
  };
  for (const Case& c : cases) {
    std::string hr = tmp_ + "/" + c.base + ".hr", dt = tmp_ + "/" + c.base + ".dt";
    if (c.header) std::ofstream(hr) << c.header;
    if (c.data) std::ofstream(dt) << c.data;
    if (c.header) touch(hr.c_str(), now - c.age);
    if (c.data) touch(dt.c_str(), now - c.age);
  }
  EXPECT_EQ(find("a.zip", 4, 1000), 2);
  EXPECT_EQ(find("b.zip", 4, 1000), 2);
  for (const Case& c : cases) {
    EXPECT_EQ(exists(tmp_ + "/" + c.base + ".hr"), c.hr_stays && c.header) << c.base;
    EXPECT_EQ(exists(tmp_ + "/" + c.base + ".dt"), c.dt_stays && c.data) << c.base;
  }
  EXPECT_EQ(log_count("removed a data file left without its header"), 0u);
  EXPECT_EQ(log_count("removed an empty header left by a process that is gone"), 2u);
  EXPECT_EQ(log_count("find_tmp_name: 000000b1.hr: no header line"), 1u);
  // a minute on, what no process holds any more goes, each removal logged once
  now += 61;
  inb_end_session();
  EXPECT_EQ(find("c.zip", 4, 1000), 2);
  for (const Case& c : cases) {
    const bool whole = c.header && *c.header;
    EXPECT_EQ(exists(tmp_ + "/" + c.base + ".hr"), whole) << c.base;
    EXPECT_EQ(exists(tmp_ + "/" + c.base + ".dt"), whole) << c.base;
  }
  EXPECT_EQ(log_count("removed an empty header left by a process that is gone"), 3u);
  EXPECT_EQ(log_count("removed a data file left without its header"), 5u);
}

TEST_F(Inbound, UnreadableDirectoryFailsTheSearch) {
  strnzcpy(temp_inbound, (root_ + "/missing").c_str(), sizeof temp_inbound);
  EXPECT_EQ(find("a.zip", 4, 1000), 0);
  EXPECT_EQ(inb_fopen("a.zip", 4, 1000, remote_, 2, in_.c_str()), nullptr);
  EXPECT_EQ(log_count("cannot opendir " + root_ + "/missing: "), 2u);
}

TEST_F(Inbound, FreeSpaceCheck) {
  const int huge = INT_MAX; // about two TiB
  if (getfree(in_.c_str()) / 1024 >= static_cast<unsigned long>(huge)) GTEST_SKIP();
  const std::string ns = root_ + "/nonsecure";
  ASSERT_EQ(mkdir(ns.c_str(), 0755), 0);
  struct Case {
    int min, min_ns;
    std::string dir;
    long size;
    bool opens;
  } cases[] = {
      {-1, huge, in_, 10, true},      // no check
      {0, huge, in_, 10, true},       // only the rest of the file must fit
      {0, -1, in_, 1L << 60, false},  // ... and it must
      {huge, -1, in_, 10, false},     // minfree for a secure inbound
      {huge, -1, ns, 10, true},       // minfree-nonsecure for exactly inbound_nonsecure
      {-1, huge, ns, 10, false},
      {huge, -1, ns + "/", 10, false}, // another string is another inbound
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << " " << c.min_ns << " " << c.dir << " "
                                    << c.size);
    clear(tmp_);
    minfree = c.min;
    minfree_nonsecure = c.min_ns;
    FILE* f = inb_fopen("f.zip", c.size, 1000, remote_, 2, c.dir.c_str());
    EXPECT_EQ(f != nullptr, c.opens);
    if (f) fclose(f);
    // The pair stays either way, for a later attempt.
    EXPECT_EQ(ls(tmp_).size(), 2u);
  }
  EXPECT_EQ(log_count("no enough free space in " + in_ + " ("), 2u);
  EXPECT_EQ(log_count("no enough free space in " + ns + " ("), 1u);
}

TEST_F(Inbound, FreeSpaceEdgeCases) {
  // More data than announced could only be resumed beyond the end: the file starts afresh.
  minfree = 0;
  pair(tmp_, "00000001", "f.zip 3 1000 2:5020/100@fidonet\n", "12345");
  FILE* f = inb_fopen("f.zip", 3, 1000, remote_, 2, in_.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ftell(f), 0);
  EXPECT_EQ(log_count("f.zip: partial file holds 5 of 3 byte(s), starting afresh"), 1u);
  EXPECT_FALSE(exists(tmp_ + "/00000001.hr"));
  fclose(f);

  // A file system that cannot be asked lets the file in.
  minfree = INT_MAX;
  std::string gone = root_ + "/gone";
  f = inb_fopen("g.zip", 3, 1000, remote_, 2, gone.c_str());
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(log_count("cannot statfs \"" + gone + "\", assume enough space"), 1u);
}

TEST_F(Inbound, DataFileIsNeverReachedThroughALinkOrAPipe) {
  alarm(10); // a pipe opened for reading or writing would block for good
  pair(tmp_, "00000001", "f.zip 4 1000 2:5020/100@fidonet\n", nullptr);
  std::string outside = root_ + "/outside";
  std::ofstream(outside) << "keep";
  ASSERT_EQ(symlink(outside.c_str(), (tmp_ + "/00000001.dt").c_str()), 0);
  EXPECT_EQ(inb_fopen("f.zip", 4, 1000, remote_, 2, in_.c_str()), nullptr);
  EXPECT_EQ(read(outside), "keep");
  // Nor is the link moved into the inbound, or its target stamped.
  struct stat before, after;
  ASSERT_EQ(stat(outside.c_str(), &before), 0);
  std::string final_path;
  EXPECT_EQ(done("f.zip", 4, 1000, final_path), 0);
  EXPECT_EQ(final_path, "");
  EXPECT_TRUE(ls(in_).empty());
  ASSERT_EQ(stat(outside.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtime, before.st_mtime);

  clear(tmp_);
  pair(tmp_, "00000001", "f.zip 4 1000 2:5020/100@fidonet\n", nullptr);
  ASSERT_EQ(mkfifo((tmp_ + "/00000001.dt").c_str(), 0644), 0);
  EXPECT_EQ(inb_fopen("f.zip", 4, 1000, remote_, 2, in_.c_str()), nullptr);
  EXPECT_EQ(done("f.zip", 4, 1000, final_path), 0);
  EXPECT_TRUE(ls(in_).empty());

  // A pipe in the place of a header is skipped like an unreadable one, and kept.
  clear(tmp_);
  ASSERT_EQ(mkfifo((tmp_ + "/0000f1f0.hr").c_str(), 0644), 0);
  EXPECT_EQ(find("f.zip", 4, 1000), 2);
  EXPECT_EQ(log_count("find_tmp_name: 0000f1f0.hr: "), 1u);
  EXPECT_TRUE(exists(tmp_ + "/0000f1f0.hr"));
  alarm(0);
}

TEST_F(Inbound, RejectDeletesThePair) {
  pair(tmp_, "00000001", "f.pkt 3 1000 2:5020/100@fidonet\n", "abc");
  EXPECT_EQ(inb_reject("f.pkt", 3, 1000, remote_, 2, in_.c_str()), 1);
  EXPECT_TRUE(ls(tmp_).empty());
  EXPECT_EQ(log_count("rejecting f.pkt"), 1u);

  EXPECT_EQ(inb_reject("g.pkt", 3, 1000, remote_, 2, in_.c_str()), 0);
  EXPECT_EQ(log_count("missing tmp file for g.pkt!"), 1u);
  std::string final_path;
  EXPECT_EQ(done("h.pkt", 3, 1000, final_path), 0);
  EXPECT_EQ(final_path, "");
  EXPECT_EQ(log_count("missing tmp file for h.pkt!"), 1u);
}

TEST_F(Inbound, DoneRefusesADataFileOfTheWrongLength) {
  for (const char* data : {"abc", "abcde"}) {
    SCOPED_TRACE(data);
    clear(tmp_);
    pair(tmp_, "00000001", "f.zip 4 1000 2:5020/100@fidonet\n", data);
    std::string final_path;
    EXPECT_EQ(done("f.zip", 4, 1000, final_path), 0);
    EXPECT_EQ(final_path, "");
    EXPECT_TRUE(ls(in_).empty());
    EXPECT_EQ(read(tmp_ + "/00000001.dt"), data);
    EXPECT_TRUE(exists(tmp_ + "/00000001.hr"));
  }
  EXPECT_EQ(log_count("f.zip: got 3 bytes of 4 (data stored in " + tmp_ + "/00000001.dt)"), 1u);
  EXPECT_EQ(log_count("f.zip: got 5 bytes of 4"), 1u);
}

TEST_F(Inbound, NameClashWalk) {
  struct Case {
    std::vector<std::string> existing;
    const char* name;
    const char* lands_as; // "" = gives up
  } cases[] = {
      {{}, "README", "README"},
      {{"README"}, "README", "READMF"},
      {{"README", "READMF"}, "README", "READMG"},
      {{"x9"}, "x9", "xa"},
      {{"a.b-"}, "a.b-", "a.c-"}, // '-' is spent at once, the 'b' takes over
      {{"file.zip"}, "file.zip", "file.ziq"},
      {{"file.ziz"}, "file.ziz", "file.zjz"},
      {{"0000001f.pkt"}, "0000001f.pkt", "0000001g.pkt"},
      {{"0000001z.pkt"}, "0000001z.pkt", "0000002z.pkt"},
      {{"0000ffff.TH0"}, "0000ffff.TH0", "0000fffg.TH0"},
      {{"a.z"}, "a.z", ""},
      {{".pkt"}, ".pkt", ""},
      {{"z"}, "z", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear(in_);
    clear(tmp_);
    for (const auto& e : c.existing) std::ofstream(in_ + "/" + e) << "old";
    pair(tmp_, "00000001", std::string(c.name) + " 3 1000 2:5020/100@fidonet\n", "new");

    std::string final_path;
    int rc = done(c.name, 3, 1000, final_path);
    for (const auto& e : c.existing) EXPECT_EQ(read(in_ + "/" + e), "old") << e;
    if (*c.lands_as) {
      ASSERT_EQ(rc, 1);
      EXPECT_EQ(final_path, in_ + "/" + c.lands_as);
      EXPECT_EQ(read(final_path), "new");
      inb_end_session();
      EXPECT_TRUE(ls(tmp_).empty());
      EXPECT_EQ(ls(in_).size(), c.existing.size() + 1);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(final_path, "");
      EXPECT_EQ(read(tmp_ + "/00000001.dt"), "new");
      EXPECT_TRUE(exists(tmp_ + "/00000001.hr"));
      EXPECT_EQ(ls(in_).size(), c.existing.size());
      EXPECT_EQ(log_count(std::string("cannot rename ") + c.name +
                          " to it's realname! (data stored in " + tmp_ + "/00000001.dt)"),
                1u);
    }
  }
  EXPECT_EQ(log_count("error renaming `README' to `" + in_ + "/README': File exists"), 2u);
}

TEST(ClashStep, EachStepOfTheWalk) {
  struct Case {
    const char* path;
    long pos;
    const char* next; // null: the walk gives up
    long next_pos;
  } cases[] = {
      {"in/file.zip", 10, "in/file.ziq", 10},
      {"in/README", 8, "in/READMF", 8},
      {"in/a8", 4, "in/a9", 4},
      {"in/a9", 4, "in/aa", 4},
      {"in/FILE.ZIY", 10, "in/FILE.ZIZ", 10},
      // a spent position hands over to the left one, the name unchanged this once
      {"in/file.ziz", 10, "in/file.ziz", 9},
      {"in/x_", 4, "in/x_", 3},
      {"in/0000001f.pkt", 10, "in/0000001g.pkt", 10},
      // no position left: a dot, the start of the name part, or a separator
      {"in/a.z", 5, nullptr, 0},
      {"in/Z", 3, nullptr, 0},
      {"in/a\\z", 5, nullptr, 0},
      {"in/ab", 2, nullptr, 0},
  };
  for (const Case& c : cases) {
    std::string path = c.path;
    long pos = c.pos;
    bool more = inb_clash_step(path, pos, 3);
    EXPECT_EQ(more, c.next != nullptr) << c.path;
    if (!c.next) continue;
    EXPECT_EQ(path, c.next) << c.path;
    EXPECT_EQ(pos, c.next_pos) << c.path;
  }
}

TEST_F(Inbound, FinalNameIsDequotedAndWiped) {
  struct Case {
    const char* wire;
    const char* lands_as;
  } cases[] = {
      {"a/b:c", "a_b_c"},
      {"a\\x2fb\\x3ac", "a_b_c"},
      {"my\\x20file.zip", "my file.zip"},
      {"na\\x5cme", "na_me"},
      {"\"q\".txt", "\"q\".txt"}, // a double quote is an ordinary character of a name
      {"\"a\"", "\"a\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    clear(in_);
    clear(tmp_);
    pair(tmp_, "00000001", std::string(c.wire) + " 3 1000 2:5020/100@fidonet\n", "abc");
    std::string final_path;
    ASSERT_EQ(done(c.wire, 3, 1000, final_path), 1);
    EXPECT_EQ(final_path, in_ + "/" + c.lands_as);
    EXPECT_EQ(read(final_path), "abc");
  }
}

TEST_F(Inbound, HostileNamesLandInsideTheInbound) {
  const char* names[] = {"..",           ".",           "/etc/x",       "a\\x5c..\\x5cb",
                         "\\x2e\\x2e",   "\\x2e",       "..\\x2f..\\x2fx", "../../x",
                         "\\x01\\x7f\\x0a", "a\\x00b",  "C:\\x5cx",     "\\x00"};
  bool etc_x_before = exists("/etc/x");
  for (bool pairs_in_inbound : {false, true}) {
    if (pairs_in_inbound) temp_inbound[0] = '\0';
    const std::string& pair_dir = pairs_in_inbound ? in_ : tmp_;
    for (const char* name : names) {
      SCOPED_TRACE(testing::Message() << name << (pairs_in_inbound ? " (pairs in inbound)" : ""));
      clear(in_);
      clear(tmp_);
      pair(pair_dir, "00000001", std::string(name) + " 3 1000 2:5020/100@fidonet\n", "abc");
      std::string final_path;
      char tested[MAXPATHLEN_K];
      EXPECT_EQ(inb_test(name, 3, 1000, in_.c_str(), tested), 0);
      ASSERT_EQ(done(name, 3, 1000, final_path), 1);
      ASSERT_EQ(final_path.rfind(in_ + "/", 0), 0u);
      std::string base = final_path.substr(in_.size() + 1);
      EXPECT_EQ(base.find_first_of("/\\:"), std::string::npos);
      EXPECT_NE(base, ".");
      EXPECT_NE(base, "..");
      EXPECT_EQ(std::string(tested), final_path);
      EXPECT_EQ(ls(in_), std::set<std::string>{base});
      EXPECT_EQ(read(final_path), "abc");
    }
  }
  EXPECT_EQ(ls(root_), (std::set<std::string>{"in", "tmp", "log"}));
  EXPECT_EQ(exists("/etc/x"), etc_x_before);
}

TEST_F(Inbound, PairShapedNamesAreRenamedAwayWhenPairsLiveInTheInbound) {
  struct Case {
    const char* name;
    const char* lands_as;
  } cases[] = {
      {"0123abcd.hr", "0123abcd.hs"},
      {"0123ABCD.DT", "0123ABCD.DU"},
      {"0123abcd.Hr", "0123abcd.Hs"},
      {"0123abcd.hr2", "0123abcd.hr2"}, // not the pattern
      {".kestd-senders", ".kestd-sendert"}, // nor may the index of who sent what be
  };
  temp_inbound[0] = '\0';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear(in_);
    pair(in_, "00000001", std::string(c.name) + " 3 1000 2:5020/100@fidonet\n", "abc");
    std::string final_path;
    ASSERT_EQ(done(c.name, 3, 1000, final_path), 1);
    EXPECT_EQ(final_path, in_ + "/" + c.lands_as);
    EXPECT_EQ(ls(in_), std::set<std::string>{c.lands_as});
  }
  EXPECT_EQ(log_count("error renaming `0123abcd.hr' to `" + in_ +
                      "/0123abcd.hr': name kept for partial files"),
            1u);

  // A separate temporary directory leaves such names alone.
  strnzcpy(temp_inbound, tmp_.c_str(), sizeof temp_inbound);
  clear(in_);
  pair(tmp_, "00000001", "0123abcd.hr 3 1000 2:5020/100@fidonet\n", "abc");
  std::string final_path;
  ASSERT_EQ(done("0123abcd.hr", 3, 1000, final_path), 1);
  EXPECT_EQ(final_path, in_ + "/0123abcd.hr");
}

TEST_F(Inbound, AlreadyHaveTest) {
  std::ofstream(in_ + "/file.zip") << "abc";
  touch((in_ + "/file.zip").c_str(), 1000);
  struct Case {
    const char* name;
    long size;
    time_t mtime;
    int have;
  } cases[] = {
      {"file.zip", 3, 1000, 1}, {"file.zip", 3, 1001, 1}, {"file.zip", 3, 1002, 0},
      {"file.zip", 4, 1000, 0}, {"other.zip", 3, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.size << " " << c.mtime);
    char p[MAXPATHLEN_K];
    EXPECT_EQ(inb_test(c.name, c.size, c.mtime, in_.c_str(), p), c.have);
    EXPECT_EQ(std::string(p), in_ + "/" + c.name);
  }

  // A pair's header in the inbound is not a received file of that name.
  temp_inbound[0] = '\0';
  std::ofstream(in_ + "/0123abcd.hr") << "abc";
  touch((in_ + "/0123abcd.hr").c_str(), 1000);
  char p[MAXPATHLEN_K];
  EXPECT_EQ(inb_test("0123abcd.hr", 3, 1000, in_.c_str(), p), 0);
}

} // namespace
