#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace kav {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { (void)Close(); }

Result<void> UniqueFd::Close() {
  if (fd_ < 0) return {};
  const int fd = Release();
  // Linux releases the descriptor even when close() reports an error (EINTR included), so it is
  // never retried: the number may already belong to another open.
  if (::close(fd) != 0) return Fail(Error::FromErrno(errno, "close"));
  return {};
}

}  // namespace kav
