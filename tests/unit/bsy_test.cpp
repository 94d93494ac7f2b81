// bsy_test.cpp - busy files: exclusive creation, ownership, refresh, stale files
#include "outbound/bsy.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "outbound/ftnq.hpp"
#include "process/process.hpp"
#include "util/signals.hpp"
#include "outbound_fixture.hpp"

namespace {

class Bsy : public OutboundFixture {
protected:
  void TearDown() override {
    bsy_remove_all();
    OutboundFixture::TearDown();
  }
};

TEST_F(Bsy, AddIsExclusiveAndRemoveDeletesOwnFile) {
  ftnaddress fa = addr("2:5020/52.3@fidonet");
  const std::string bsy = base("2:5020/52.3@fidonet") + ".bsy";
  const std::string csy = base("2:5020/52.3@fidonet") + ".csy";
  EXPECT_EQ(bsy_test(&fa, 'b'), 1);
  EXPECT_EQ(bsy_add(&fa, 'b'), 1);
  EXPECT_EQ(bsy_add(&fa, 'b'), 0);
  EXPECT_EQ(slurp(bsy), std::to_string(getpid()) + "\n");
  EXPECT_EQ(bsy_test(&fa, 'b'), 0);
  // the call mark is a file of its own; any kind but 'c' is a session mark
  EXPECT_EQ(bsy_test(&fa, 'c'), 1);
  EXPECT_EQ(bsy_add(&fa, 'c'), 1);
  EXPECT_TRUE(exists(csy));
  EXPECT_EQ(bsy_add(&fa, 'x'), 0);

  bsy_remove(&fa, 'c');
  EXPECT_FALSE(exists(csy));
  EXPECT_TRUE(exists(bsy));
  bsy_remove(&fa, 'b');
  EXPECT_FALSE(exists(bsy));
  // a freed cell is reused, and the node can be locked again
  EXPECT_EQ(bsy_add(&fa, 'b'), 1);
}

TEST_F(Bsy, UnknownDomainCanBeNeitherLockedNorTested) {
  ftnaddress fa = addr("2:5020/52@othernet");
  EXPECT_EQ(bsy_add(&fa, 'b'), 0);
  EXPECT_EQ(bsy_test(&fa, 'b'), 0);
  bsy_remove(&fa, 'b'); // nothing to do, nothing to crash
}

TEST_F(Bsy, FilesOfOtherProcessesAreLeftAlone) {
  ftnaddress fa = addr("2:5020/52@fidonet");
  const std::string bsy = base("2:5020/52@fidonet") + ".bsy";
  // a child takes the lock and ends without clean-up
  ASSERT_TRUE(in_child([&] { return bsy_add(&fa, 'b') == 1; }));
  ASSERT_TRUE(exists(bsy));
  bsy_remove(&fa, 'b');
  bsy_remove_all();
  EXPECT_TRUE(exists(bsy));

  // and a child that inherits our list does not remove our files at its exit
  ftnaddress fb = addr("2:5020/53@fidonet");
  const std::string ours = base("2:5020/53@fidonet") + ".csy";
  ASSERT_EQ(bsy_add(&fb, 'c'), 1);
  ASSERT_TRUE(in_child([&] {
    bsy_remove_all();
    bsy_remove(&fb, 'c');
    return true;
  }));
  EXPECT_TRUE(exists(ours));
  bsy_remove(&fb, 'c');
  EXPECT_FALSE(exists(ours));
}

TEST_F(Bsy, ExactlyOneOfManyRacingProcessesWins) {
  ftnaddress fa = addr("2:5020/77@fidonet");
  const std::string bsy = base("2:5020/77@fidonet") + ".bsy";
  constexpr int kRounds = 20, kRacers = 6;
  for (int round = 0; round < kRounds; ++round) {
    int go[2], done[2], hold[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    ASSERT_EQ(pipe(hold), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kRacers; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        close(go[1]);
        close(done[0]);
        close(hold[1]);
        char c;
        (void)!read(go[0], &c, 1); // all start at the same moment
        int rc = bsy_add(&fa, 'b') == 1 ? 10 : 20;
        // the winner lives on until every racer has tried: a lock of a process that is
        // gone would be stale
        (void)!write(done[1], "x", 1);
        (void)!read(hold[0], &c, 1);
        _exit(rc);
      }
      kids.push_back(pid);
    }
    close(go[0]);
    close(go[1]); // end of file releases every racer at once
    close(done[1]);
    for (int i = 0; i < kRacers; ++i) {
      char c;
      ASSERT_EQ(read(done[0], &c, 1), 1);
    }
    close(done[0]);
    close(hold[0]);
    close(hold[1]);
    int winners = 0, losers = 0;
    for (pid_t pid : kids) {
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) == 10) ++winners;
      if (WEXITSTATUS(status) == 20) ++losers;
    }
    EXPECT_EQ(winners, 1) << "round " << round;
    EXPECT_EQ(losers, kRacers - 1) << "round " << round;
    ASSERT_EQ(unlink(bsy.c_str()), 0);
  }
}

TEST_F(Bsy, NoBusyFileOutlivesAFatalExitOrATermSignal) {
  // the child installs the process's real exit clean-up, locks two nodes, then ends by a
  // fatal log line, or by SIGTERM while it waits
  ftnaddress a = addr("2:5020/60@fidonet"), b = addr("2:5020/61.1@fidonet");
  const std::string fa = base("2:5020/60@fidonet") + ".bsy";
  const std::string fb = base("2:5020/61.1@fidonet") + ".csy";
  for (bool by_signal : {false, true}) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      if (!set_break_handlers() || bsy_add(&a, 'b') != 1 || bsy_add(&b, 'c') != 1) _exit(3);
      if (!by_signal) Log(0, "fatal for the test");
      (void)!write(ready[1], "x", 1);
      for (;;) { // as a waiting loop does: look at the flag after every wake-up
        check_signals();
        usleep(10000);
      }
    }
    close(ready[1]);
    if (by_signal) {
      char c;
      ASSERT_EQ(read(ready[0], &c, 1), 1);
      kill(pid, SIGTERM);
    }
    close(ready[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << by_signal;
    EXPECT_EQ(WEXITSTATUS(status), by_signal ? 0 : 1) << by_signal; // a stop asked for is a success
    EXPECT_FALSE(exists(fa)) << by_signal;
    EXPECT_FALSE(exists(fb)) << by_signal;
  }
  EXPECT_NE(log_text().find("bsy_remove_all: done"), std::string::npos);
  EXPECT_NE(log_text().find("got signal #15."), std::string::npos);
}

TEST_F(Bsy, TouchRefreshesAtMostOnceAMinute) {
  ftnaddress fa = addr("2:5020/62@fidonet");
  const std::string bsy = base("2:5020/62@fidonet") + ".bsy";
  // in a child, so that this is the process's first refresh
  EXPECT_TRUE(in_child([&] {
    if (bsy_add(&fa, 'b') != 1) return false;
    time_t old = std::time(nullptr) - 1000;
    touch(bsy.c_str(), old);
    bsy_touch();
    if (mtime(bsy) <= old) return false; // the first call refreshes
    touch(bsy.c_str(), old);
    bsy_touch();
    bool once = mtime(bsy) == old; // the second, within a minute, does not
    bsy_remove_all();
    return once;
  }));
}

TEST_F(Bsy, ScanDeletesStaleBusyFilesAndMarksNodes) {
  node_info* n = node("2:5020/70@fidonet");
  ftnaddress fa = n->addr;
  const std::string csy = base("2:5020/70@fidonet") + ".csy";
  kill_old_bsy = 600;

  // 601 seconds old: deleted, the node is free
  put(csy, "1\n");
  touch(csy.c_str(), std::time(nullptr) - 601);
  process_bsy(&fa, csy.c_str());
  EXPECT_FALSE(exists(csy));
  EXPECT_EQ(n->busy_state, 0);
  EXPECT_NE(log_text().find("found old .csy file for 2:5020/70@fidonet"), std::string::npos);

  // exactly 600 seconds old: stays and marks the node as being called
  put(csy, "1\n");
  for (;;) {
    time_t now = std::time(nullptr);
    touch(csy.c_str(), now - 600);
    process_bsy(&fa, csy.c_str());
    if (std::time(nullptr) == now) break; // no clock tick in between
    n->busy_state = 0;
  }
  EXPECT_TRUE(exists(csy));
  EXPECT_EQ(n->busy_state, 'c');

  // with kill-old-bsy 0 nothing is ever stale
  kill_old_bsy = 0;
  touch(csy.c_str(), 1000);
  n->busy_state = 0;
  process_bsy(&fa, csy.c_str());
  EXPECT_TRUE(exists(csy));
  EXPECT_EQ(n->busy_state, 'c');
}

TEST_F(Bsy, LockOfAProcessThatIsGoneIsStale) {
  node_info* n = node("2:5020/72@fidonet");
  ftnaddress fa = n->addr;
  const std::string bsy = base("2:5020/72@fidonet") + ".bsy";
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone) + "\n";
  const std::string stale_line = "found stale .bsy file for 2:5020/72@fidonet (process " +
                                 std::to_string(gone) + " is gone)";

  // taken over by a new session, tested free, or dropped by the scan: each logs it once
  put(bsy, dead);
  EXPECT_EQ(bsy_add(&fa, 'b'), 1);
  EXPECT_EQ(slurp(bsy), std::to_string(getpid()) + "\n");
  bsy_remove(&fa, 'b');
  put(bsy, dead);
  EXPECT_EQ(bsy_test(&fa, 'b'), 1);
  EXPECT_FALSE(exists(bsy));
  put(bsy, dead);
  process_bsy(&fa, bsy.c_str());
  EXPECT_FALSE(exists(bsy));
  EXPECT_EQ(n->busy_state, 0);
  std::string l = log_text();
  size_t at = 0;
  int lines = 0;
  while ((at = l.find(stale_line, at)) != std::string::npos) ++lines, ++at;
  EXPECT_EQ(lines, 3);

  // a live holder, or a fresh file without a process id, keeps the node busy
  for (const std::string& text : {std::to_string(getpid()) + "\n", std::string(""),
                                  std::string("busy\n")}) {
    put(bsy, text);
    EXPECT_EQ(bsy_add(&fa, 'b'), 0) << text;
    EXPECT_EQ(bsy_test(&fa, 'b'), 0) << text;
    n->busy_state = 0;
    process_bsy(&fa, bsy.c_str());
    EXPECT_EQ(n->busy_state, 'b') << text;
    EXPECT_EQ(slurp(bsy), text);
  }
  // nor does a FIFO in its place make anybody wait for a writer
  unlink(bsy.c_str());
  ASSERT_EQ(mkfifo(bsy.c_str(), 0600), 0);
  EXPECT_EQ(bsy_add(&fa, 'b'), 0);
  EXPECT_EQ(bsy_test(&fa, 'b'), 0);
  n->busy_state = 0;
  process_bsy(&fa, bsy.c_str());
  EXPECT_EQ(n->busy_state, 'b');
  unlink(bsy.c_str());
}

TEST_F(Bsy, ASessionAtItsLoginTakesOverStaleFiles) {
  // what a session (bsy_add) does with a busy file in its way; -s mode runs no scan
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string live = std::to_string(getppid()) + "\n";
  struct Case {
    const char* name;
    std::string text; // "FIFO": a FIFO in its place
    long age;
    int kill_old;
    bool taken;
    const char* line; // the line logged when taken
  } cases[] = {
      {"empty, a minute old", "", 61, 0, true, "(no process id in it, 61 s old)"},
      {"empty, fresh", "", 50, 0, false, nullptr},
      {"no process id, old", "busy\n", 3600, 0, true, "(no process id in it, 3600 s old)"},
      {"unreadable, old", "FIFO", 120, 0, true, "(no process id in it, 120 s old)"},
      {"another program's form of a gone process", std::to_string(gone) + " mailer\n", 0, 0,
       true, "is gone)"},
      {"live holder", live, 3600, 0, false, nullptr},
      {"live holder past kill-old-bsy", live, 601, 600, true, "found old .bsy file"},
      {"live holder within kill-old-bsy", live, 599, 600, false, nullptr},
      {"empty past kill-old-bsy", "", 31, 30, true, "found old .bsy file"},
  };
  node_info* n = node("2:5020/73@fidonet");
  ftnaddress fa = n->addr;
  const std::string bsy = base("2:5020/73@fidonet") + ".bsy";
  for (const Case& c : cases) {
    kill_old_bsy = c.kill_old;
    unlink(bsy.c_str());
    if (c.text == "FIFO")
      ASSERT_EQ(mkfifo(bsy.c_str(), 0600), 0);
    else
      put(bsy, c.text);
    touch(bsy.c_str(), std::time(nullptr) - c.age);
    size_t before = log_text().size();
    EXPECT_EQ(bsy_add(&fa, 'b'), c.taken ? 1 : 0) << c.name;
    std::string logged = log_text().substr(before);
    if (c.taken) {
      EXPECT_EQ(slurp(bsy), std::to_string(getpid()) + "\n") << c.name;
      EXPECT_NE(logged.find(c.line), std::string::npos) << c.name << ": " << logged;
      EXPECT_NE(logged.find("file for 2:5020/73@fidonet"), std::string::npos) << c.name;
      bsy_remove(&fa, 'b');
    } else {
      EXPECT_EQ(logged.find("found "), std::string::npos) << c.name;
    }
  }
  unlink(bsy.c_str());
}

TEST_F(Bsy, SessionMarkWinsOverCallMarkInEitherOrder) {
  node_info* n = node("2:5020/71@fidonet");
  ftnaddress fa = n->addr;
  const std::string b = base("2:5020/71@fidonet");
  put(b + ".BSY");
  put(b + ".csy");
  process_bsy(&fa, (b + ".BSY").c_str());
  process_bsy(&fa, (b + ".csy").c_str());
  EXPECT_EQ(n->busy_state, 'b');
  n->busy_state = 0;
  process_bsy(&fa, (b + ".csy").c_str());
  EXPECT_EQ(n->busy_state, 'c');
  process_bsy(&fa, (b + ".BSY").c_str());
  EXPECT_EQ(n->busy_state, 'b');
  // the summary calls it busy, not calling
  EXPECT_EQ(captured([](FILE* f) { q_list(f, Q_SUMMARY); }), "$ -- 2:5020/71@fidonet\tbusy\n");
}

} // namespace
