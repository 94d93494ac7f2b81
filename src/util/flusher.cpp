// flusher.cpp - a child process that flushes a file system on request
//
// "cannot start the flushing process: %s" (level 2): the owner flushes by itself then.
// The child takes every signal by default but those its parent ignores, keeps none of its
// parent's descriptors but the file system's and its end of the socket pair (the standard
// ones go to /dev/null: in an inetd start they are the connection), and never runs its
// parent's exit handlers. Its title is "flushing for <owner's pid>".
#include "util/flusher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "util/setpttl.hpp"
#include "util/tools.hpp"

namespace {

// close_from - close every descriptor from `from' up (one by one where the kernel cannot
// close a range).
void close_from(unsigned from) {
  if (close_range(from, UINT_MAX, 0) == 0) return;
  struct rlimit rl {};
  rlim_t top = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                   ? rl.rlim_cur
                   : 65536;
  for (rlim_t fd = from; fd < top; ++fd) close(static_cast<int>(fd));
}

// serve - the child: one syncfs of fs_fd for every byte that comes, its result sent back
// (0 or the errno value); it ends when the owner's end is closed.
[[noreturn]] void serve(int fs_fd, int chan, long owner) {
  setproctitle("flushing for %ld", owner);
  // what the session ignores (a hangup) stays ignored; the rest takes its default
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // the two descriptors kept go to 3 and 4 (the standard ones become /dev/null), the rest
  // is closed
  int fs_high = fcntl(fs_fd, F_DUPFD, 5), chan_high = fcntl(chan, F_DUPFD, 5);
  if (fs_high < 0 || chan_high < 0 || dup2(fs_high, 3) != 3 || dup2(chan_high, 4) != 4)
    _exit(1);
  fs_fd = 3;
  chan = 4;
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0)
    for (int std_fd = 0; std_fd < 3; ++std_fd) dup2(null, std_fd);
  close_from(5);
  for (;;) {
    char c;
    ssize_t n = recv(chan, &c, 1, 0);
    if (n == 0) _exit(0);
    if (n < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    int rc = syncfs(fs_fd) == 0 ? 0 : errno;
    if (send(chan, &rc, sizeof rc, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof rc)) _exit(1);
  }
}

} // namespace

fs_flusher::fs_flusher(fs_flusher&& o) noexcept
    : pid_(std::exchange(o.pid_, 0)), chan_(std::move(o.chan_)) {}

fs_flusher& fs_flusher::operator=(fs_flusher&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = std::exchange(o.pid_, 0);
    chan_ = std::move(o.chan_);
  }
  return *this;
}

// start - the child for the file system of fs_fd.
bool fs_flusher::start(int fs_fd) {
  stop();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    Log(2, "cannot start the flushing process: %s", strerror(errno));
    return false;
  }
  UniqueFd mine(sv[0]), theirs(sv[1]);
  // no handler of the parent's may run in the child before it has dropped them all
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  const long owner = static_cast<long>(getpid());
  pid_t pid = fork();
  if (pid == 0) serve(fs_fd, theirs.get(), owner);
  int err = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    Log(2, "cannot start the flushing process: %s", strerror(err));
    return false;
  }
  pid_ = pid;
  chan_ = std::move(mine);
  return true;
}

// ask - one flush, to be answered.
bool fs_flusher::ask() {
  const char c = 'f';
  for (;;) {
    ssize_t n = send(chan_.get(), &c, 1, MSG_NOSIGNAL);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    stop();
    return false;
  }
}

// answer - what the flush asked for came to; NOT_YET while it runs (when not waiting).
int fs_flusher::answer(bool wait) {
  if (!chan_) return EPIPE;
  for (;;) {
    int rc = 0;
    ssize_t n = recv(chan_.get(), &rc, sizeof rc, wait ? 0 : MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof rc)) return rc;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return NOT_YET;
    stop(); // gone, or out of step
    return EPIPE;
  }
}

// stop - the child ends (its end of the socket sees ours closed) and is reaped here, with
// SIGCHLD held back so that no handler reaps it first.
void fs_flusher::stop() {
  if (pid_ <= 0) {
    chan_.reset();
    return;
  }
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &old);
  chan_.reset();
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = 0;
  sigprocmask(SIG_SETMASK, &old, nullptr);
}
