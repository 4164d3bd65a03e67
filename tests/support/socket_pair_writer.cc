/*
 * Implements a Writer over one end of a Unix socket pair while a thread drains the other end into
 * received_. Received closes the writing end, which gives the drainer end of file, and joins the
 * thread so that received_ can be read.
 */
#include "support/socket_pair_writer.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace kav::testing {

SocketPairWriter::SocketPairWriter(bool sends_files) : sends_files_(sends_files) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    // On failure fd_ stays -1 and no drainer is started.
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return;
  }
  fd_ = fds[0];
  // The drainer owns the peer end and closes it once its read returns 0 or fails.
  drainer_ = std::jthread([this, peer = fds[1]] {
    char buf[16384];
    for (ssize_t n; (n = ::read(peer, buf, sizeof buf)) > 0;) {
      received_.append(buf, static_cast<size_t>(n));
    }
    ::close(peer);
  });
}

Result<void> SocketPairWriter::Write(std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, "send"));
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<void> SocketPairWriter::SendFile(const FileRange& range) {
  // Without sends_files_, the base Writer handles the range.
  if (!sends_files_) return Writer::SendFile(range);
  off_t offset = range.offset;
  for (int64_t left = range.length; left > 0;) {
    // sendfile advances offset itself; a return of 0 means the file ended before the range did.
    const ssize_t n = ::sendfile(fd_, range.fd, &offset, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, "sendfile"));
    if (n == 0) return Fail(Wrap(ErrUnexpectedEnd(), "sendfile"));
    left -= n;
  }
  return {};
}

const std::string& SocketPairWriter::Received() {
  // fd_ is reset and the thread is joined only once, so later calls and the destructor just return
  // received_.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (drainer_.joinable()) drainer_.join();
  return received_;
}

}  // namespace kav::testing
