// process_test.cpp - branch, process titles, the exit clean-up and the pid file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "config/settings.hpp"
#include "process/process.hpp"
#include "process/startup.hpp"
#include "testdir.hpp"
#include "util/signals.hpp"
#include "util/tools.hpp"

namespace {

int child_pipe = -1;

void report(const std::string& text) {
  ssize_t w = write(child_pipe, text.data(), text.size());
  (void)w;
}

std::string run_branch(const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  child_pipe = fds[1];
  pid_t pid = branch(body);
  EXPECT_GT(pid, 0);
  close(fds[1]);
  char buf[64] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

TEST(Branch, TheChildRunsTheBodyWithItsOwnCopyOfWhatItHolds) {
  std::string text = "block";
  // the child changes its copy; the parent's stays as it was
  EXPECT_EQ(run_branch([&text] {
              text += " of the child";
              report(text);
            }),
            "block of the child");
  EXPECT_EQ(text, "block");
}

TEST(ProcTitle, NeverWritesPastTheArea) {
  // a fake argument and environment area inside one buffer, with a guard behind it
  char area[64];
  memset(area, 'G', sizeof area);
  memcpy(area, "prog\0-v\0HOME=/x\0", 16);
  char* argv[] = {area, area + 5, nullptr};
  char* envp[] = {area + 8, nullptr};
  initsetproctitle(2, argv, envp);
  setproctitle("%s", "a title far longer than the sixteen bytes of this area");
  // the area ends with the last environment string (15 bytes); the title keeps 13
  EXPECT_EQ(std::string(area, 13), "kestd: a titl");
  for (int i = 13; i < 16; ++i) EXPECT_EQ(area[i], '\0') << i;
  for (size_t i = 16; i < sizeof area; ++i) EXPECT_EQ(area[i], 'G') << i;
  EXPECT_EQ(argv[1], nullptr);
  EXPECT_STREQ(getenv("HOME") ? "set" : "unset", "set");
}

// A signal that arrived after the last look at the flags, just before a wait began, is
// acted on at once instead of when the wait ends by itself.
TEST(Signals, BreakSignalJustBeforeAWaitEndsTheProcessAtOnce) {
  struct Case {
    const char* what;
    void (*wait)();
  } cases[] = {
      {"SLEEP", [] { SLEEP(20); }},
      {"poll_signals", [] {
         int fds[2];
         if (pipe(fds) != 0) _exit(4);
         struct pollfd p {fds[0], POLLIN, 0};
         poll_signals(&p, 1, 20000);
       }},
  };
  for (const Case& c : cases) {
    time_t t0 = time(nullptr);
    EXPECT_EXIT(
        {
          settings_reset();
          set_break_handlers();
          raise(SIGTERM); // the handler has run: only the flag tells
          c.wait();
          _exit(5);
        },
        ::testing::ExitedWithCode(0), "got signal #15\\.")
        << c.what;
    EXPECT_LT(time(nullptr) - t0, 10) << c.what;
  }
}

TEST(Signals, SleepGoesOnAfterAReapedChildAndLogsIt) {
  TestDir d;
  std::string log = d / "log";
  EXPECT_EXIT(
      {
        settings_reset();
        strnzcpy(logpath, log.c_str(), sizeof logpath);
        set_break_handlers();
        static volatile sig_atomic_t counter = 1;
        install_chld(&counter);
        pid_t kid = fork();
        if (kid == 0) _exit(3);
        struct timespec t0 {};
        struct timespec t1 {};
        clock_gettime(CLOCK_MONOTONIC, &t0);
        SLEEP(1);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        double took = static_cast<double>(t1.tv_sec - t0.tv_sec) +
                      static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
        if (took < 0.99) _exit(6);
        if (counter != 0) _exit(7);
        if (read_file(log).find("rc(" + std::to_string(kid) + ")=768") == std::string::npos)
          _exit(8);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Signals that a manager received before it forked belong to the manager: the child
// neither restarts on the manager's SIGHUP nor dies of its SIGTERM.
TEST(Signals, ChildDoesNotInheritTheRecordsOfItsParentsSignals) {
  EXPECT_EXIT(
      {
        settings_reset();
        set_break_handlers();
        install_hup();
        raise(SIGHUP);
        raise(SIGTERM);
        int fds[2];
        if (pipe(fds) != 0) _exit(4);
        child_pipe = fds[1];
        pid_t pid = branch([] {
          check_signals();
          SLEEP(0);
          report("alive");
        });
        close(fds[1]);
        char buf[16] = {};
        ssize_t n = read(fds[0], buf, sizeof buf - 1);
        int status = -1;
        waitpid(pid, &status, 0);
        bool ok = n == 5 && strcmp(buf, "alive") == 0 && WIFEXITED(status) &&
                  WEXITSTATUS(status) == 0;
        _exit(ok ? 0 : 9);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ExitClean, FatalRecordRunsTheCleanUpAndRemovesOurPidFile) {
  TestDir d;
  std::string pid = d / "kestd.pid";
  EXPECT_EXIT(
      {
        settings_reset();
        strnzcpy(pid_file, pid.c_str(), sizeof pid_file);
        set_break_handlers();
        pidsmgr = getpid();
        pid_file_step();
        if (read_file(pid) != std::to_string(getpid()) + "\n") _exit(3);
        Log(0, "fatal now");
      },
      ::testing::ExitedWithCode(1), "fatal now");
  EXPECT_EQ(access(pid.c_str(), F_OK), -1);
}

TEST(ExitClean, StalePidFileIsReplacedButAnotherProcessesFileStays) {
  TestDir d;
  std::string log = d / "log";
  std::string pid = d.write("kestd.pid", "99999\n");
  EXPECT_EXIT(
      {
        settings_reset();
        strnzcpy(pid_file, pid.c_str(), sizeof pid_file);
        strnzcpy(logpath, log.c_str(), sizeof logpath);
        set_break_handlers();
        pidsmgr = getpid();
        pid_file_step();
        // a session child (another pid than pidsmgr) leaves the file alone
        pidsmgr = getpid() + 1;
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_NE(read_file(log).find("unexpected pid_file: " + pid + ": unlinked"), std::string::npos);
  EXPECT_NE(read_file(pid), "99999\n");
  EXPECT_NE(read_file(pid), "");
}

} // namespace
