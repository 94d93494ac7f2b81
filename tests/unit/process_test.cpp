// process_test.cpp - branch, process titles, the exit clean-up and the pid file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "config/settings.hpp"
#include "process/process.hpp"
#include "process/startup.hpp"
#include "testdir.hpp"
#include "util/tools.hpp"

namespace {

int child_pipe = -1;

void report_block(void* arg) {
  char msg[64];
  int n = snprintf(msg, sizeof msg, "%s", arg ? static_cast<char*>(arg) : "(null)");
  ssize_t w = write(child_pipe, msg, static_cast<size_t>(n));
  (void)w;
}

std::string run_branch(const void* block, size_t size) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  child_pipe = fds[1];
  pid_t pid = branch(report_block, block, size);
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

TEST(Branch, HandsTheChildItsOwnBlock) {
  EXPECT_EQ(run_branch("block", 6), "block");
  EXPECT_EQ(run_branch(nullptr, 0), "(null)");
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
