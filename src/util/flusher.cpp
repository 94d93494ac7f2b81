// flusher.cpp - a child process that flushes a file system on request
//
// "cannot start the flushing process: %s" (level 2): the owner flushes by itself then.
// The child takes every signal as it comes by default, keeps none of its parent's
// descriptors but the file system's and its end of the socket pair (the standard ones go
// to /dev/null: in an inetd start they are the connection), and never runs its parent's
// exit handlers. Its title is "flushing for <owner's pid>".
#include "util/flusher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "util/setpttl.hpp"
#include "util/tools.hpp"

namespace {

// close_all_but - close every descriptor from 3 up except the two given.
void close_all_but(int a, int b) {
  int keep[2] = {std::min(a, b), std::max(a, b)};
  unsigned from = 3;
  for (int k : keep) {
    if (k < static_cast<int>(from)) continue;
    if (static_cast<unsigned>(k) > from) close_range(from, static_cast<unsigned>(k) - 1, 0);
    from = static_cast<unsigned>(k) + 1;
  }
  close_range(from, UINT_MAX, 0);
}

// serve - the child: one syncfs of fs_fd for every byte that comes, its result sent back
// (0 or the errno value); it ends when the owner's end is closed.
[[noreturn]] void serve(int fs_fd, int chan, long owner) {
  setproctitle("flushing for %ld", owner);
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0)
    for (int std_fd = 0; std_fd < 3; ++std_fd) dup2(null, std_fd);
  close_all_but(fs_fd, chan);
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
