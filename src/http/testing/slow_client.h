// Test helpers for clients that read slowly or not at all, plain or TLS: a client with a small
// receive window that reads only when told to, the server's test certificate with a client context,
// and the two transports a case runs over.
// For tests only (header-only, so it never enters the library). Every read is bounded by a receive
// time-out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "http/server.h"
#include "http/tls_transport.h"
#include "support/test_ca.h"

namespace kav::http::testing {

// A client with a small receive window, plain or TLS, that reads only when told to. Every read is
// bounded by a receive time-out.
class SlowClient {
 public:
  struct Answer {
    std::string head;
    std::string body;
  };

  // `window`: the receive buffer asked for; 0 keeps the system's.
  explicit SlowClient(int port, SSL_CTX* tls = nullptr, int window = 4096) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (window > 0) ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    timeval timeout{10, 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect");
    }
    if (tls != nullptr) {
      ssl_.reset(SSL_new(tls));
      SSL_set_fd(ssl_.get(), fd_.Get());
      if (SSL_connect(ssl_.get()) != 1) throw std::runtime_error("TLS handshake");
    }
  }

  bool Send(std::string_view data) {
    if (ssl_) return SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
    return ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  // The next answer, its body by its Content-Length or chunked; nothing when it does not come whole.
  std::optional<Answer> Read() {
    std::optional<std::string> head = Take("\r\n\r\n");
    if (!head) return std::nullopt;
    Answer answer{std::move(*head), {}};
    const size_t at = answer.head.find("Content-Length: ");
    if (at != std::string::npos) {
      size_t length = 0;
      std::from_chars(answer.head.data() + at + 16, answer.head.data() + answer.head.size(), length);
      std::optional<std::string> body = TakeBytes(length);
      if (!body) return std::nullopt;
      answer.body = std::move(*body);
      return answer;
    }
    if (answer.head.find("Transfer-Encoding: chunked") == std::string::npos) return std::nullopt;
    for (;;) {
      std::optional<std::string> line = Take("\r\n");
      if (!line) return std::nullopt;
      size_t size = 0;
      if (std::from_chars(line->data(), line->data() + line->size(), size, 16).ec != std::errc()) return std::nullopt;
      std::optional<std::string> chunk = TakeBytes(size + 2);
      if (!chunk || !chunk->ends_with("\r\n")) return std::nullopt;
      if (size == 0) return answer;
      answer.body.append(*chunk, 0, size);
    }
  }

  // True when the last read that failed did so because nothing came within the time-out (rather
  // than because the server closed the connection).
  bool TimedOut() const { return timed_out_; }

  // Goes away with a reset, as a client that gives up does.
  void Reset() {
    linger reset{1, 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ssl_.reset();
    fd_ = UniqueFd();
  }

 private:
  // The bytes up to and including the next `end`.
  std::optional<std::string> Take(std::string_view end) {
    size_t at;
    while ((at = buf_.find(end)) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    return TakeBytes(at + end.size());
  }

  std::optional<std::string> TakeBytes(size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return std::nullopt;
    }
    std::string taken = buf_.substr(0, n);
    buf_.erase(0, n);
    return taken;
  }

  bool Fill() {
    char chunk[64 * 1024];
    errno = 0;
    const int n = ssl_ ? SSL_read(ssl_.get(), chunk, sizeof chunk)
                       : static_cast<int>(::recv(fd_.Get(), chunk, sizeof chunk, 0));
    if (n <= 0) {
      timed_out_ = errno == EAGAIN || errno == EWOULDBLOCK;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  UniqueFd fd_;
  std::unique_ptr<SSL, SslFree> ssl_;  // after fd_: freed first
  std::string buf_;
  bool timed_out_ = false;
};

// `size` bytes of a pattern that a shifted or reordered copy does not match; `seed` tells bodies
// apart.
inline std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4099 + seed) & 0xff);
  return s;
}

inline std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// The server's certificate and a client context that trusts anything, for the TLS cases; made
// once for the test binary.
class TlsPair {
 public:
  static const TlsPair& Shared() {
    static const TlsPair pair;
    return pair;
  }
  ~TlsPair() { SSL_CTX_free(client_); }

  const std::shared_ptr<TlsContext>& server() const { return server_; }
  SSL_CTX* client() const { return client_; }

 private:
  TlsPair() : client_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_verify(client_, SSL_VERIFY_NONE, nullptr);
    auto ca = kav::testing::TestCa::Create();
    if (!ca) throw std::runtime_error("test CA: " + ca.error().What());
    auto issued = (*ca)->Issue({"127.0.0.1"});
    if (!issued) throw std::runtime_error("test certificate: " + issued.error().What());
    auto loaded = TlsContext::Load(issued->cert, issued->key);
    if (!loaded) throw std::runtime_error("TLS context: " + loaded.error().What());
    server_ = *loaded;
  }

  std::shared_ptr<TlsContext> server_;
  SSL_CTX* client_;
};

// The server side of each case: plain TCP or TLS.
struct Transports {
  std::string name;
  bool tls;

  ServerOptions Options(ServerOptions options = {}) const {
    if (tls) options.tls = TlsPair::Shared().server();
    return options;
  }
  std::unique_ptr<SlowClient> Connect(int port, int window = 4096) const {
    return std::make_unique<SlowClient>(port, tls ? TlsPair::Shared().client() : nullptr, window);
  }
};
inline const Transports kTransports[] = {{"plain", false}, {"TLS", true}};

}  // namespace kav::http::testing
