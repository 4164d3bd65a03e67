// TLS through Boost.Asio's SSL stream in blocking mode. Asio sockets need an io_context to exist,
// but blocking calls never run it, so one idle context serves every socket.
#include "http/tls_transport.h"

#include <sys/socket.h>

#include <unistd.h>

#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "http/file_copy.h"

namespace kav::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

Error FromBoost(const boost::system::error_code& ec, std::string_view what) {
  return Error(std::string(what) + ": " + ec.message());
}

asio::io_context& IdleIoContext() {
  static asio::io_context io;
  return io;
}

}  // namespace

struct TlsContext::Impl {
  ssl::context ctx{ssl::context::tls_server};
};

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsContext::~TlsContext() = default;

Result<std::shared_ptr<TlsContext>> TlsContext::Load(const std::string& cert_file,
                                                     const std::string& key_file) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  SSL_CTX_set_min_proto_version(impl->ctx.native_handle(), TLS1_2_VERSION);
  impl->ctx.set_options(ssl::context::default_workarounds | ssl::context::single_dh_use, ec);
  impl->ctx.use_certificate_chain_file(cert_file, ec);
  if (ec) return Fail(FromBoost(ec, "load TLS certificate " + cert_file));
  impl->ctx.use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) return Fail(FromBoost(ec, "load TLS key " + key_file));
  if (SSL_CTX_check_private_key(impl->ctx.native_handle()) != 1) {
    return Fail("TLS key " + key_file + " does not match certificate " + cert_file);
  }
  return std::shared_ptr<TlsContext>(new TlsContext(std::move(impl)));
}

namespace {

class TlsTransport final : public Transport {
 public:
  TlsTransport(int fd, std::shared_ptr<TlsContext> context)
      : context_(std::move(context)), stream_(IdleIoContext(), context_->impl().ctx), fd_(fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    boost::system::error_code ec;
    stream_.next_layer().assign(addr.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                                fd, ec);
    if (ec) assign_error_ = FromBoost(ec, "adopt socket");
  }
  ~TlsTransport() override {
    if (assign_error_) {
      ::close(fd_);  // never adopted by the socket
      return;
    }
    boost::system::error_code ec;
    stream_.next_layer().close(ec);
  }

  Result<void> Handshake() override {
    if (assign_error_) return Fail(*assign_error_);
    boost::system::error_code ec;
    stream_.handshake(ssl::stream_base::server, ec);
    if (ec) return Fail(FromBoost(ec, "TLS handshake"));
    return {};
  }

  Result<size_t> ReadSome(std::span<char> buffer) override {
    boost::system::error_code ec;
    size_t n = stream_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    if (n > 0) return n;
    // A peer that closes without close_notify is treated like an orderly close, as browsers and
    // SDKs commonly do it.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return size_t{0};
    if (ec) return Fail(FromBoost(ec, "read"));
    return size_t{0};
  }

  Result<void> WriteAll(std::span<const std::span<const char>> pieces) override {
    // Each SSL write makes at least one record: gather small pieces into one buffer first.
    constexpr size_t kStage = 16 * 1024;
    for (size_t i = 0; i < pieces.size();) {
      if (pieces[i].size() >= kStage) {
        KAV_RETURN_IF_ERROR(WriteOne(pieces[i]));
        ++i;
        continue;
      }
      stage_.clear();
      while (i < pieces.size() && pieces[i].size() < kStage && stage_.size() + pieces[i].size() <= kStage) {
        stage_.insert(stage_.end(), pieces[i].begin(), pieces[i].end());
        ++i;
      }
      KAV_RETURN_IF_ERROR(WriteOne(stage_));
    }
    return {};
  }

  Result<void> WriteFile(int fd, int64_t offset, int64_t length) override {
    return CopyFileRange(fd, offset, length, [this](std::span<const char> data) { return WriteOne(data); });
  }

  void ShutdownGracefully() override {
    // Send our close_notify without waiting for the peer's: marking the peer's as received makes
    // the SSL shutdown complete once the alert is written. The caller drains what is left.
    SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
    boost::system::error_code ec;
    stream_.shutdown(ec);
    ::shutdown(fd_, SHUT_WR);
  }

  int Fd() const override { return fd_; }
  bool IsTls() const override { return true; }

 private:
  Result<void> WriteOne(std::span<const char> data) {
    boost::system::error_code ec;
    asio::write(stream_, asio::buffer(data.data(), data.size()), ec);
    if (ec) return Fail(FromBoost(ec, "write"));
    return {};
  }

  std::shared_ptr<TlsContext> context_;
  ssl::stream<asio::ip::tcp::socket> stream_;
  const int fd_;
  std::optional<Error> assign_error_;
  std::vector<char> stage_;
};

}  // namespace

std::unique_ptr<Transport> NewTlsTransport(int fd, std::shared_ptr<TlsContext> context) {
  return std::make_unique<TlsTransport>(fd, std::move(context));
}

}  // namespace kav::http
