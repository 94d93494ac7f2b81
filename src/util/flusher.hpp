// flusher.hpp - a child process that flushes a file system on request
//
// A flush of a file system (syncfs) waits for the disk. fs_flusher hands it to a child
// process of its own, so that its owner goes on working meanwhile and learns of the end
// through a local socket it can poll. The child holds a descriptor on the file system and
// nothing else of its parent's; it ends when the owner closes the socket (or goes), and a
// signal that ends it leaves its owner to flush by itself.
//
// fs_flusher::start   fork the child for the file system of a descriptor; false when it
//                     cannot run ("cannot start the flushing process: %s", level 2)
// fs_flusher::ask     ask for one flush, one at a time; false when the child is gone
// fs_flusher::answer  the flush asked for: 0 done, an errno value when it failed or the
//                     child is gone (EPIPE), NOT_YET when it is still running (not waiting)
// fs_flusher::answer_fd  readable once the answer is there; -1 without a child
// fs_flusher::stop    end the child and reap it (also when the owner goes)
#pragma once

#include <sys/types.h>

#include "util/raii.hpp"

class fs_flusher {
public:
  static constexpr int NOT_YET = -1;

  fs_flusher() = default;
  fs_flusher(const fs_flusher&) = delete;
  fs_flusher& operator=(const fs_flusher&) = delete;
  fs_flusher(fs_flusher&& o) noexcept;
  fs_flusher& operator=(fs_flusher&& o) noexcept;
  ~fs_flusher() { stop(); }

  bool start(int fs_fd);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool ask();
  int answer(bool wait);
  int answer_fd() const { return chan_.get(); }
  void stop();

private:
  pid_t pid_ = 0;
  UniqueFd chan_; // our end of the socket pair: requests out, answers in
};
