// The plain transport: a file range goes out whole and in order behind the bytes before it, whether
// sendfile or a kept mapping sends it; a file cut short fails the send; towards a client that has
// gone away every way of writing fails with an error. A SIGPIPE instead would end the whole process
// (sendfile cannot be told not to raise it), as a SIGBUS would (a mapping of a file cut short).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "http/file_mappings.h"
#include "http/listener.h"
#include "http/transport.h"

namespace kav::http {
namespace {

// A file of `size` patterned bytes, removed when the test ends (not before: a deleted file is
// never mapped).
class TempFile {
 public:
  explicit TempFile(size_t size) : path_(::testing::TempDir() + "kav-transport-XXXXXX") {
    fd_ = ::mkstemp(path_.data());
    for (size_t i = 0; i < size; ++i) data_.push_back(static_cast<char>('a' + (i * 7 + i / 4093) % 26));
    if (fd_ < 0 || ::write(fd_, data_.data(), data_.size()) != static_cast<ssize_t>(size)) ADD_FAILURE() << "temp file";
  }
  ~TempFile() {
    if (fd_ >= 0) ::unlink(path_.c_str());
    ::close(fd_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const std::string& data() const { return data_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string data_;
};

// Both ends of a loopback connection: the client's socket and the server's transport.
struct Connection {
  UniqueFd client;
  std::unique_ptr<Transport> server;
};

Connection Connect(FileMappings& mappings = FileMappings::Process()) {
  auto listener = Listener::Listen("127.0.0.1", 0);
  if (!listener) return {};
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>((*listener)->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  auto accepted = (*listener)->Accept();
  if (!accepted) return {};
  return Connection{std::move(client), NewPlainTransport(accepted->fd, mappings)};
}

// The server side of a loopback connection whose client has reset it.
std::unique_ptr<Transport> ConnectionResetByClient() {
  Connection c = Connect();
  if (!c.server) return nullptr;
  linger reset{1, 0};
  ::setsockopt(c.client.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  c.client = UniqueFd();
  return std::move(c.server);
}

// Sends the prefix and the range by TrySendFile steps, waiting for the socket between them; fails
// when they do not go within a bound.
Result<void> SendWithPrefix(Transport& transport, std::string_view prefix, FileRange range) {
  std::span<const char> pieces[] = {prefix};
  PendingPieces left(pieces);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!left.Empty() || range.length > 0) {
    if (std::chrono::steady_clock::now() > deadline) return Fail("the range did not go within 20 s");
    KAV_ASSIGN_OR_RETURN(int64_t n, transport.TrySendFile(left.Left(), range));
    if (n == 0) {
      pollfd p{transport.Fd(), POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    const int64_t from_prefix = std::min<int64_t>(n, static_cast<int64_t>(left.Bytes()));
    left.Consume(static_cast<size_t>(from_prefix));
    range.offset += n - from_prefix;
    range.length -= n - from_prefix;
  }
  return {};
}

// Everything the client receives until the server's side closes.
std::string ReadToEnd(int fd) {
  std::string all;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return all;
    all.append(buf, static_cast<size_t>(n));
  }
}

TEST(PlainTransport, AFileRangeFollowsItsPrefixWhole) {
  FileMappings::Limits limits;
  limits.min_range = 64 * 1024;
  FileMappings mappings(limits);
  TempFile file(3 << 20);
  struct Case {
    std::string name;
    std::string prefix;
    int64_t offset;
    int64_t length;
  };
  // Each range is sent twice: by sendfile first, then from the window the second sighting maps.
  const Case cases[] = {
      {"chunk size and an entry inside a file", "4e203\r\n", 4097, 320003},
      {"no prefix", "", 1 << 20, 100 * 1024},
      {"a range too small to map", "x", 10, 1000},
      {"head and a whole file", "HTTP/1.1 200 OK\r\nContent-Length: 3145728\r\n\r\n", 0, 3 << 20},
  };
  for (const Case& c : cases) {
    for (int sighting = 1; sighting <= 2; ++sighting) {
      SCOPED_TRACE(c.name + ", sighting " + std::to_string(sighting));
      Connection conn = Connect(mappings);
      ASSERT_NE(conn.server, nullptr);
      std::string received;
      std::thread reader([&] { received = ReadToEnd(conn.client.Get()); });
      Result<void> sent = SendWithPrefix(*conn.server, c.prefix, FileRange{file.fd(), c.offset, c.length, nullptr});
      conn.server.reset();  // closes: the reader's end
      reader.join();
      ASSERT_TRUE(sent.has_value()) << sent.error().What();
      EXPECT_TRUE(received == c.prefix + file.data().substr(c.offset, c.length))
          << "received " << received.size() << " bytes, not the " << c.prefix.size() + c.length << " sent";
    }
  }
  EXPECT_EQ(mappings.Windows(), 3u) << "the three ranges worth mapping were sent from windows";
}

// A window whose file is cut short: the kernel, the only reader of a window, fails the send with
// EFAULT instead of raising SIGBUS; the transport then reports the file as ended early.
TEST(PlainTransport, AFileCutShortUnderItsWindowFailsTheSendWithoutASignal) {
  FileMappings::Limits limits;
  limits.min_range = 64 * 1024;
  FileMappings mappings(limits);
  TempFile file(1 << 20);
  const FileRange range{file.fd(), 0, 1 << 20, nullptr};
  (void)mappings.Find(range);
  std::optional<MappedRange> window = mappings.Find(range);
  ASSERT_TRUE(window.has_value());
  ASSERT_EQ(::ftruncate(file.fd(), 0), 0);

  Connection conn = Connect(mappings);
  ASSERT_NE(conn.server, nullptr);
  errno = 0;
  EXPECT_EQ(::send(conn.server->Fd(), window->bytes.data(), window->bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL), -1);
  EXPECT_EQ(errno, EFAULT);
  Result<void> sent = conn.server->SendFile(range);
  ASSERT_FALSE(sent.has_value());
  EXPECT_NE(sent.error().What().find("file ended before the declared length"), std::string::npos) << sent.error().What();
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
