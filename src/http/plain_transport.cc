// Plain TCP: straight system calls on the blocking socket (MSG_DONTWAIT for the Try calls),
// sendmsg for gathered writes and sendfile for file bodies.
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>

#include "http/transport.h"

namespace kav::http {

namespace {

// sendfile has no MSG_NOSIGNAL: sending to a peer that has gone raises SIGPIPE, whose default
// action ends the process. While one lives, SIGPIPE is blocked on the calling thread; a SIGPIPE
// that the guarded calls raised is taken off the thread before the old mask returns, so the
// failure shows only as EPIPE.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlock() {
    if (raised_ && !was_pending_) {
      timespec none{};
      while (::sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  // Records that a guarded call failed with EPIPE (and so raised SIGPIPE).
  void NoteEpipe() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
  bool raised_ = false;
};

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(int fd) : fd_(fd) {}
  ~PlainTransport() override { ::close(fd_); }
  PlainTransport(const PlainTransport&) = delete;
  PlainTransport& operator=(const PlainTransport&) = delete;

  Result<size_t> ReadSome(std::span<char> buffer) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read"));
    }
  }

  Result<std::optional<size_t>> TryReadSome(std::span<char> buffer) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
      return Fail(Error::FromErrno(errno, "read"));
    }
  }

  Result<void> WriteAll(std::span<const std::span<const char>> pieces) override {
    constexpr size_t kMaxIov = 64;
    std::array<iovec, kMaxIov> iov;  // iov[first, count) is what is still to go of the queued pieces
    size_t first = 0, count = 0;
    size_t next = 0;  // first piece not yet queued
    while (true) {
      if (first == count) first = count = 0;
      if (first > 0 && next < pieces.size()) {  // room for more pieces at the back
        std::copy(iov.begin() + static_cast<std::ptrdiff_t>(first), iov.begin() + static_cast<std::ptrdiff_t>(count),
                  iov.begin());
        count -= first;
        first = 0;
      }
      for (; count < kMaxIov && next < pieces.size(); ++next) {
        if (!pieces[next].empty()) iov[count++] = iovec{const_cast<char*>(pieces[next].data()), pieces[next].size()};
      }
      if (first == count) return {};
      msghdr msg{};
      msg.msg_iov = iov.data() + first;
      msg.msg_iovlen = count - first;
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno(errno, "write"));
      size_t written = static_cast<size_t>(n);
      while (first < count && written >= iov[first].iov_len) {
        written -= iov[first].iov_len;
        ++first;
      }
      if (written > 0) {  // part of iov[first] went out
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + written;
        iov[first].iov_len -= written;
      }
    }
  }

  bool SendsFiles() const override { return true; }

  Result<void> SendFile(const FileRange& range) override {
    SigpipeBlock no_sigpipe;
    FileRange rest = range;
    while (rest.length > 0) {
      off_t off = static_cast<off_t>(rest.offset);
      ssize_t n = ::sendfile(fd_, rest.fd, &off, static_cast<size_t>(std::min<int64_t>(rest.length, 1 << 30)));
      if (n < 0 && errno == EPIPE) no_sigpipe.NoteEpipe();
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without sendfile support: copy through user space (counted as buffered).
        return Writer::SendFile(rest);
      }
      if (n < 0) return Fail(Error::FromErrno(errno, "sendfile"));
      if (n == 0) return Fail("sendfile: file ended before the declared length");
      rest.offset += n;
      rest.length -= n;
    }
    return {};
  }

  void ShutdownGracefully() override { ::shutdown(fd_, SHUT_WR); }
  int Fd() const override { return fd_; }
  bool IsTls() const override { return false; }

 private:
  const int fd_;
};

}  // namespace

std::unique_ptr<Transport> NewPlainTransport(int fd) { return std::make_unique<PlainTransport>(fd); }

}  // namespace kav::http
