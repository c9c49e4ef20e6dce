// A file descriptor with one owner: closed when the owner goes, moved but never copied.
#pragma once

#include <unistd.h>

#include <utility>

namespace qv {

class TOwnedFd {
 public:
  TOwnedFd() = default;
  explicit TOwnedFd(int fd) : fd_(fd) {}
  ~TOwnedFd() { Close(); }

  TOwnedFd(TOwnedFd&& other) noexcept : fd_(other.Release()) {}
  TOwnedFd& operator=(TOwnedFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  TOwnedFd(const TOwnedFd&) = delete;
  TOwnedFd& operator=(const TOwnedFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }

  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    // close() is not retried on EINTR: on Linux the descriptor is gone either way.
    if (old >= 0) ::close(old);
  }
  void Close() { Reset(); }

 private:
  int fd_ = -1;
};

}  // namespace qv
