// An owned file descriptor (a file, a socket).
//
// UniqueFd closes its descriptor exactly once, in its destructor or in Close(); after a close was
// attempted the number is forgotten, so a descriptor number the kernel may already have handed to
// another open is never used again. Not thread-safe as an object (one owner); the descriptor it
// holds may be used from several threads as the system call in question allows.
#pragma once

#include "base/error.h"

namespace kav {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }

  // Gives up ownership without closing.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the descriptor; the object is empty afterwards whatever close() reported.
  Result<void> Close();

 private:
  int fd_ = -1;
};

}  // namespace kav
