// Plain TCP: straight system calls on the blocking socket, writev for gathered writes and
// sendfile for file bodies.
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "http/file_copy.h"
#include "http/transport.h"

namespace kav::http {

namespace {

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

  Result<void> WriteAll(std::span<const std::span<const char>> pieces) override {
    constexpr size_t kMaxIov = 64;
    std::vector<iovec> iov;
    iov.reserve(std::min(pieces.size(), kMaxIov));
    size_t next = 0;  // first piece not yet queued in iov
    size_t skip = 0;  // bytes of iov[0] already written
    while (true) {
      while (iov.size() < kMaxIov && next < pieces.size()) {
        if (!pieces[next].empty()) {
          iov.push_back(iovec{const_cast<char*>(pieces[next].data()), pieces[next].size()});
        }
        ++next;
      }
      if (iov.empty()) return {};
      iov[0].iov_base = static_cast<char*>(iov[0].iov_base) + skip;
      iov[0].iov_len -= skip;
      skip = 0;
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = iov.size();
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno(errno, "write"));
      size_t written = static_cast<size_t>(n);
      size_t done = 0;
      while (done < iov.size() && written >= iov[done].iov_len) {
        written -= iov[done].iov_len;
        ++done;
      }
      iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(done));
      skip = written;
    }
  }

  Result<void> WriteFile(int fd, int64_t offset, int64_t length) override {
    while (length > 0) {
      off_t off = static_cast<off_t>(offset);
      ssize_t n = ::sendfile(fd_, fd, &off, static_cast<size_t>(std::min<int64_t>(length, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without sendfile support: copy through user space.
        return CopyFileRange(fd, offset, length, [this](std::span<const char> data) {
          return Transport::WriteAll(data);
        });
      }
      if (n < 0) return Fail(Error::FromErrno(errno, "sendfile"));
      if (n == 0) return Fail("sendfile: file ended before the declared length");
      offset += n;
      length -= n;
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
