// The plain transport towards a client that has gone away: every way of writing fails with an
// error. A SIGPIPE instead would end the whole process (sendfile cannot be told not to raise it).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "http/listener.h"
#include "http/transport.h"

namespace kav::http {
namespace {

// A file of `size` bytes, removed when the test ends.
class TempFile {
 public:
  explicit TempFile(size_t size) {
    std::string pattern = ::testing::TempDir() + "kav-transport-XXXXXX";
    fd_ = ::mkstemp(pattern.data());
    if (fd_ >= 0) ::unlink(pattern.c_str());
    std::string data(size, 'f');
    if (fd_ < 0 || ::write(fd_, data.data(), data.size()) != static_cast<ssize_t>(size)) ADD_FAILURE() << "temp file";
  }
  ~TempFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The server side of a loopback connection whose client has reset it.
std::unique_ptr<Transport> ConnectionResetByClient() {
  auto listener = Listener::Listen("127.0.0.1", 0);
  if (!listener) return nullptr;
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>((*listener)->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  auto accepted = (*listener)->Accept();
  if (!accepted) return nullptr;
  linger reset{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(client);
  return NewPlainTransport(accepted->fd);
}

TEST(PlainTransport, WritesToAGoneClientFailWithoutASignal) {
  TempFile file(256 * 1024);
  auto transport = ConnectionResetByClient();
  ASSERT_NE(transport, nullptr);
  // The first write reports the reset; the later ones meet a dead socket (EPIPE), which is when
  // the kernel raises SIGPIPE.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_FALSE(transport->SendFile(FileRange{.fd = file.fd(), .offset = 0, .length = 256 * 1024, .keep_alive = nullptr}).has_value());
    EXPECT_FALSE(transport->WriteAll(std::span<const char>("body", 4)).has_value());
  }
  // The thread's signal mask is as it was: SIGPIPE is not left blocked.
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
}

}  // namespace
}  // namespace kav::http
