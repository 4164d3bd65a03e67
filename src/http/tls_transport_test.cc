// The TLS transport's file ranges: the record that a full socket stopped is offered again whole
// when the rest of the answer goes on from the Outbound (OpenSSL fails a retry that offers fewer
// bytes), so the client receives the bytes and the range in order; a file shorter than its range
// fails the send with a clear error.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "http/listener.h"
#include "http/outbound.h"
#include "http/tls_transport.h"
#include "support/temp_file.h"
#include "support/test_ca.h"

namespace kav::http {
namespace {

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return s;
}

// A loopback TLS connection whose socket buffers are as small as the kernel allows on both sides,
// so that no record fits while the client does not read.
class TlsLoopback {
 public:
  TlsLoopback() : client_ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_verify(client_ctx_.get(), SSL_VERIFY_NONE, nullptr);
    auto ca = kav::testing::TestCa::Create();
    if (!ca) throw std::runtime_error("test CA: " + ca.error().What());
    auto issued = (*ca)->Issue({"127.0.0.1"});
    if (!issued) throw std::runtime_error("test certificate: " + issued.error().What());
    auto context = TlsContext::Load(issued->cert, issued->key);
    if (!context) throw std::runtime_error("TLS context: " + context.error().What());

    auto listener = Listener::Listen("127.0.0.1", 0);
    if (!listener) throw std::runtime_error("listen: " + listener.error().What());
    client_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 1;  // raised to the kernel's least
    ::setsockopt(client_.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval timeout{10, 0};
    ::setsockopt(client_.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>((*listener)->Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect");
    }
    auto accepted = (*listener)->Accept();
    if (!accepted) throw std::runtime_error("accept: " + accepted.error().What());
    ::setsockopt(accepted->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    server_ = NewTlsTransport(accepted->fd, *context);

    ssl_.reset(SSL_new(client_ctx_.get()));
    SSL_set_fd(ssl_.get(), client_.Get());
    bool connected = false;
    std::thread client([&] { connected = SSL_connect(ssl_.get()) == 1; });
    Result<void> handshake = server_->Handshake();
    client.join();
    if (!handshake || !connected) throw std::runtime_error("TLS handshake");
  }

  Transport& server() { return *server_; }

  // Reads `n` bytes of plaintext; fewer when the connection ends or stalls for 10 s.
  std::string Read(size_t n) {
    std::string received;
    char chunk[16 * 1024];
    while (received.size() < n) {
      const int got = SSL_read(ssl_.get(), chunk, sizeof chunk);
      if (got <= 0) break;
      received.append(chunk, static_cast<size_t>(got));
    }
    return received;
  }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  std::unique_ptr<SSL_CTX, SslFree> client_ctx_;
  UniqueFd client_;
  std::unique_ptr<SSL, SslFree> ssl_;  // after client_: freed first
  std::unique_ptr<Transport> server_;
};

// As the response writer does: the prefix and the range go until the socket is full, the rest is
// held, and the Outbound sends it once the client reads.
TEST(TlsTransport, AHeldRangeGoesOnFromTheRecordThatWaited) {
  const std::string content = Pattern(1 << 20);
  kav::testing::TempFile file(content);
  struct Case {
    std::string name;
    std::string prefix;  // what the writer had staged: a head, a chunk's size
    int64_t offset, length;
  };
  const Case cases[] = {
      {"a head, then a range", "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n", 777, 300000},
      {"a prefix longer than a record", std::string(40000, 'p'), 0, 100000},
      {"a range alone", "", 5, 200000},
      {"a range shorter than a record", "4e20\r\n", 1000, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsLoopback tls;
    std::span<const char> pieces[] = {c.prefix};
    PendingPieces prefix(pieces);
    FileRange rest{file.fd(), c.offset, c.length, nullptr};
    for (;;) {
      Result<int64_t> n = tls.server().TrySendFile(prefix.Left(), rest);
      ASSERT_TRUE(n.has_value()) << n.error().What();
      if (*n == 0) break;
      const int64_t from_prefix = std::min<int64_t>(*n, static_cast<int64_t>(prefix.Bytes()));
      prefix.Consume(static_cast<size_t>(from_prefix));
      rest.offset += *n - from_prefix;
      rest.length -= *n - from_prefix;
      ASSERT_FALSE(prefix.Empty() && rest.length == 0) << "the socket took everything: no record waited";
    }
    Outbound held;
    held.HoldBytes(prefix.Left());
    held.HoldFile(rest);

    std::string received;
    std::thread client([&] { received = tls.Read(c.prefix.size() + static_cast<size_t>(c.length)); });
    Result<void> sent = held.SendAll(tls.server());
    client.join();
    ASSERT_TRUE(sent.has_value()) << sent.error().What();
    EXPECT_TRUE(held.Empty());
    EXPECT_TRUE(received == c.prefix + content.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.length)))
        << "received " << received.size() << " bytes, not the " << c.prefix.size() + c.length << " sent";
  }
}

TEST(TlsTransport, AFileShorterThanItsRangeFailsTheSend) {
  kav::testing::TempFile file(Pattern(100000));
  TlsLoopback tls;
  Result<void> sent = tls.server().SendFile(FileRange{file.fd(), 90000, 20000, nullptr});
  ASSERT_FALSE(sent.has_value());
  EXPECT_NE(sent.error().What().find("file ended before the declared length"), std::string::npos)
      << sent.error().What();
}

}  // namespace
}  // namespace kav::http
