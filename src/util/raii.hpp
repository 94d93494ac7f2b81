// raii.hpp - owners for descriptors, stdio streams and directory streams
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

// UniqueFd - closes its descriptor when it goes.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

// UniqueFile - fcloses its stream when it goes; close() reports the result.
class UniqueFile {
public:
  UniqueFile() = default;
  explicit UniqueFile(FILE* f) : f_(f) {}
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;
  UniqueFile(UniqueFile&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  UniqueFile& operator=(UniqueFile&& o) noexcept {
    reset(std::exchange(o.f_, nullptr));
    return *this;
  }
  ~UniqueFile() { reset(); }
  FILE* get() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }
  FILE* release() { return std::exchange(f_, nullptr); }
  void reset(FILE* f = nullptr) {
    if (f_) std::fclose(f_);
    f_ = f;
  }
  // close - fclose now; 0 or EOF as fclose returns.
  int close() {
    int rc = f_ ? std::fclose(f_) : 0;
    f_ = nullptr;
    return rc;
  }

private:
  FILE* f_ = nullptr;
};

// UniqueDir - closedirs its stream when it goes.
class UniqueDir {
public:
  UniqueDir() = default;
  explicit UniqueDir(DIR* d) : d_(d) {}
  UniqueDir(const UniqueDir&) = delete;
  UniqueDir& operator=(const UniqueDir&) = delete;
  UniqueDir(UniqueDir&& o) noexcept : d_(std::exchange(o.d_, nullptr)) {}
  ~UniqueDir() {
    if (d_) ::closedir(d_);
  }
  DIR* get() const { return d_; }
  explicit operator bool() const { return d_ != nullptr; }

private:
  DIR* d_ = nullptr;
};
