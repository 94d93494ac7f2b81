// flusher_test.cpp - the flushing process: answers in turn, holds nothing of its owner's,
// and a process that is gone is told apart from one still at work.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "util/flusher.hpp"

namespace {

TEST(Flusher, AnswersEachFlushAndEndsWithItsOwner) {
  UniqueFd dir(open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  // a pipe the owner holds: the child keeps no copy of it, so the reader sees its end
  // once the owner closes the writing side (a connection given to a session is the same)
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  fs_flusher f;
  ASSERT_TRUE(f.start(dir.get()));
  ASSERT_TRUE(f.running());
  pid_t pid = f.pid();
  close(p[1]);
  pollfd pfd{p[0], POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 5000), 1);
  char c;
  EXPECT_EQ(read(p[0], &c, 1), 0);
  close(p[0]);

  EXPECT_EQ(f.answer(false), fs_flusher::NOT_YET); // nothing asked yet
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(f.ask());
    EXPECT_EQ(f.answer(true), 0);
  }
  ASSERT_TRUE(f.ask());
  pollfd ans{f.answer_fd(), POLLIN, 0};
  ASSERT_EQ(poll(&ans, 1, 5000), 1);
  EXPECT_EQ(f.answer(false), 0);

  f.stop();
  EXPECT_FALSE(f.running());
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1); // reaped already
  EXPECT_EQ(errno, ECHILD);
}

TEST(Flusher, AProcessThatIsGoneAnswersEPIPE) {
  UniqueFd dir(open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  fs_flusher f;
  ASSERT_TRUE(f.start(dir.get()));
  ASSERT_TRUE(f.ask());
  ASSERT_EQ(f.answer(true), 0);
  ASSERT_EQ(kill(f.pid(), SIGKILL), 0);
  EXPECT_EQ(f.answer(true), EPIPE);
  EXPECT_FALSE(f.running());
  EXPECT_FALSE(f.ask());

  // a signal its owner ignores (a hangup) it ignores too
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGHUP, &ign, &old), 0);
  ASSERT_TRUE(f.start(dir.get()));
  sigaction(SIGHUP, &old, nullptr);
  ASSERT_EQ(kill(f.pid(), SIGHUP), 0);
  ASSERT_TRUE(f.ask());
  EXPECT_EQ(f.answer(true), 0);
  f.stop();

  // moved, the new owner ends it
  fs_flusher g;
  ASSERT_TRUE(g.start(dir.get()));
  pid_t pid = g.pid();
  fs_flusher h(std::move(g));
  EXPECT_FALSE(g.running());
  EXPECT_EQ(h.pid(), pid);
  h = fs_flusher{};
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
}

} // namespace
