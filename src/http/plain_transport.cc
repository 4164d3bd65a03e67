// Plain TCP: straight system calls on the socket, made non-blocking so that sendfile, too, can
// stop where the socket is full (the Try calls); the blocking calls wait in WaitForSocket.
// sendmsg for gathered writes; a file body goes by sendmsg from a kept mapping when there is one
// (file_mappings.h), by sendfile otherwise. Bytes that precede a file range (a response head) go
// in the same segment as its first bytes: gathered with a mapping, held back by MSG_MORE before
// sendfile. Sent alone, a head costs the client a wake-up and a read of its own per response.
#include <fcntl.h>
#include <poll.h>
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
#include <optional>

#include "http/file_mappings.h"
#include "http/socket_wait.h"
#include "http/transport.h"

namespace kav::http {

namespace {

// Set on threads that keep SIGPIPE blocked for their whole life (the event loops' workers).
thread_local bool sigpipe_blocked_for_life = false;

// Takes a SIGPIPE that a failed send raised off the calling thread, where SIGPIPE is blocked.
void DropRaisedSigpipe(const sigset_t& pipe) {
  timespec none{};
  while (::sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
  }
}

// sendfile has no MSG_NOSIGNAL: sending to a peer that has gone raises SIGPIPE, whose default
// action ends the process. While one lives, SIGPIPE is blocked on the calling thread; a SIGPIPE
// that the guarded calls raised is taken off the thread before the old mask returns, so the
// failure shows only as EPIPE. On a thread that keeps SIGPIPE blocked anyway it changes no mask:
// three system calls fewer around every piece of a file sent.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    if (sigpipe_blocked_for_life) return;
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlock() {
    if (sigpipe_blocked_for_life) {
      if (raised_) DropRaisedSigpipe(pipe_);
      return;
    }
    if (raised_ && !was_pending_) DropRaisedSigpipe(pipe_);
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
  PlainTransport(int fd, FileMappings& mappings) : fd_(fd), mappings_(mappings) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) setup_error_ = Error::FromErrno(errno, "socket");
  }
  ~PlainTransport() override { ::close(fd_); }
  PlainTransport(const PlainTransport&) = delete;
  PlainTransport& operator=(const PlainTransport&) = delete;

  Result<size_t> ReadSome(std::span<char> buffer) override {
    for (;;) {
      KAV_ASSIGN_OR_RETURN(std::optional<size_t> n, TryReadSome(buffer));
      if (n) return *n;
      KAV_RETURN_IF_ERROR(WaitForSocket(fd_, POLLIN));
    }
  }

  Result<std::optional<size_t>> TryReadSome(std::span<char> buffer) override {
    if (setup_error_) return Fail(*setup_error_);
    for (;;) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
      return Fail(Error::FromErrno(errno, "read"));
    }
  }

  Result<void> WriteAll(std::span<const std::span<const char>> pieces) override {
    return WriteAllByTries(pieces);
  }

  Result<size_t> TryWrite(std::span<const std::span<const char>> pieces) override {
    if (setup_error_) return Fail(*setup_error_);
    return SendPieces(pieces, {}, 0);
  }

  bool SendsFiles() const override { return true; }

  Result<void> SendFile(const FileRange& range) override { return SendFileByTries(range); }

  Result<int64_t> TrySendFile(std::span<const std::span<const char>> prefix, const FileRange& range) override {
    if (setup_error_) return Fail(*setup_error_);
    if (std::optional<MappedRange> mapped = mappings_.Find(range)) {
      Result<size_t> n = SendPieces(prefix, mapped->bytes, 0);
      if (n) return static_cast<int64_t>(*n);
      if (ErrnoOf(n.error()) != EFAULT) return Fail(n.error());
      // The file is shorter than its window now: sendfile below tells how it ended.
      mappings_.Forget(*mapped);
    }
    size_t prefix_bytes = 0;
    for (std::span<const char> piece : prefix) prefix_bytes += piece.size();
    if (prefix_bytes > 0) {
      KAV_ASSIGN_OR_RETURN(size_t n, SendPieces(prefix, {}, range.length > 0 ? MSG_MORE : 0));
      if (n < prefix_bytes) return static_cast<int64_t>(n);
    }
    Result<int64_t> sent = SendFileNow(range);
    // What failed after the prefix went fails again on the next call, which has no prefix.
    if (!sent) return prefix_bytes > 0 ? Result<int64_t>(static_cast<int64_t>(prefix_bytes)) : sent;
    return static_cast<int64_t>(prefix_bytes) + *sent;
  }

  void ShutdownGracefully() override { ::shutdown(fd_, SHUT_WR); }
  int Fd() const override { return fd_; }
  bool IsTls() const override { return false; }

 private:
  // One sendmsg of the pieces and then `tail`: the bytes taken, 0 when the socket is full.
  Result<size_t> SendPieces(std::span<const std::span<const char>> pieces, std::span<const char> tail, int flags) {
    constexpr size_t kMaxIov = 64;
    std::array<iovec, kMaxIov> iov;
    size_t count = 0;
    for (size_t i = 0; i < pieces.size() && count + 1 < kMaxIov; ++i) {
      if (!pieces[i].empty()) iov[count++] = iovec{const_cast<char*>(pieces[i].data()), pieces[i].size()};
    }
    if (!tail.empty()) iov[count++] = iovec{const_cast<char*>(tail.data()), tail.size()};
    if (count == 0) return size_t{0};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
      return Fail(Error::FromErrno(errno, "write"));
    }
  }

  // One sendfile of the range: the bytes sent, 0 when the socket is full.
  Result<int64_t> SendFileNow(const FileRange& range) {
    if (range.length <= 0) return int64_t{0};
    SigpipeBlock no_sigpipe;
    for (;;) {
      off_t off = static_cast<off_t>(range.offset);
      ssize_t n = ::sendfile(fd_, range.fd, &off, static_cast<size_t>(std::min<int64_t>(range.length, 1 << 30)));
      if (n > 0) return static_cast<int64_t>(n);
      if (n == 0) return Fail("sendfile: file ended before the declared length");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return int64_t{0};
      if (errno == EPIPE) no_sigpipe.NoteEpipe();
      if (errno == EINVAL || errno == ENOSYS) return Fail(ErrNoSendfile());
      return Fail(Error::FromErrno(errno, "sendfile"));
    }
  }

  const int fd_;
  FileMappings& mappings_;
  std::optional<Error> setup_error_;
};

}  // namespace

std::unique_ptr<Transport> NewPlainTransport(int fd) { return NewPlainTransport(fd, FileMappings::Process()); }

std::unique_ptr<Transport> NewPlainTransport(int fd, FileMappings& mappings) {
  return std::make_unique<PlainTransport>(fd, mappings);
}

void KeepSigpipeBlockedOnThisThread() {
  if (sigpipe_blocked_for_life) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  if (::pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0) sigpipe_blocked_for_life = true;
}

}  // namespace kav::http
