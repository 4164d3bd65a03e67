// The gateway's front end and service in front of moto, with the embedded cache node on a temporary
// directory, for tests of shared fetches; and clients on raw sockets that read at a pace of their
// own. For tests only (header-only).
#pragma once

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "handlers/server.h"
#include "proxy/service.h"
#include "proxy/testing/counting_forwarder.h"
#include "proxy/testing/forwarder_testing.h"
#include "proxy/testing/moto_forwarding.h"
#include "proxy/testing/observability_testing.h"
#include "proxy/testing/temp_cache.h"
#include "support/moto_server.h"

namespace kav::proxy::testing {

// A receive buffer that holds a stopped reader's server back within a few KiB.
inline constexpr int kSmallReceiveBuffer = 16 << 10;

// A client on a raw socket. Its receive buffer is set before it connects (later the window is
// already agreed), so a client that stops reading soon blocks the server's writes. It reads the
// body in portions of the test's choosing and hashes what it got. Every read is bounded.
class SocketClient {
 public:
  // `receive_buffer` 0: the system's default.
  SocketClient(int port, int receive_buffer) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval timeout{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SocketClient() { ::close(fd_); }
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  bool Send(std::string_view data) {
    while (connected_ && !data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return connected_;
  }

  // Reads the answer's head; false when the connection ended first.
  bool ReadHead() {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    const std::string head = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    headers_ = {};
    status_ = std::stoi(head.substr(9, 3));
    for (size_t at = head.find("\r\n") + 2; at < head.size();) {
      const size_t eol = head.find("\r\n", at);
      const std::string line = head.substr(at, eol - at);
      const size_t colon = line.find(':');
      const size_t value = line.find_first_not_of(' ', colon + 1);
      headers_.Add(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
      at = eol + 2;
    }
    return true;
  }

  // Reads up to `n` more body bytes; fewer only when the connection ended (or a read timed out).
  size_t Read(size_t n) {
    size_t got = 0;
    while (got < n) {
      if (pending_.empty() && !Fill()) break;
      const size_t take = std::min(n - got, pending_.size());
      hasher_.Update(std::string_view(pending_).substr(0, take));
      pending_.erase(0, take);
      got += take;
    }
    received_ += got;
    return got;
  }
  // Reads to the end of the connection.
  void ReadToEnd() { Read(SIZE_MAX); }

  int status() const { return status_; }
  const http::Headers& headers() const { return headers_; }
  int64_t ContentLength() const { return std::stoll(std::string(headers_.Get("Content-Length"))); }
  size_t received() const { return received_; }
  // Bytes that arrived at the socket and were not read yet.
  int Unread() const {
    int n = 0;
    return ::ioctl(fd_, FIONREAD, &n) == 0 ? n : 0;
  }
  // A read waited out its bound (the connection neither delivered nor ended).
  bool timed_out() const { return timed_out_; }
  // SHA-256 of the body bytes read so far, in hex.
  std::string Digest() { return hasher_.FinishHex(); }

 private:
  bool Fill() {
    char buf[64 << 10];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timed_out_ = true;
    if (n <= 0) return false;  // closed, reset or timed out: the transfer is over for this client
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  const int fd_;
  bool connected_ = false;
  std::string pending_;  // received and not yet handed out
  int status_ = 0;
  http::Headers headers_;
  size_t received_ = 0;
  bool timed_out_ = false;
  Sha256Hasher hasher_;
};

class SharedFetchTest : public ::testing::Test {
 public:
  using MotoServer = kav::testing::MotoServer;

 protected:
  static void SetUpTestSuite() {
    auto started = testing::StartMotoForwarding();
    ASSERT_TRUE(started.has_value()) << started.error().What();
    moto_ = started->moto.release();
  }
  static void TearDownTestSuite() { delete moto_; }

  void TearDown() override { StopGateway(); }

  void StopGateway() {
    if (forwarder_ != nullptr) forwarder_->Release();
    forwarder_ = nullptr;
    if (server_) (void)server_->Stop(*WithTimeout(Background(), std::chrono::seconds(10)));
    if (serving_.joinable()) serving_.join();
    server_.reset();
    cache_.reset();
  }

  // The gateway with `config`'s broadcast and cache settings (its cache in `config.cache.disk_path`
  // with its disk budget, or by default a temporary directory without one), in front of moto;
  // `write_timeout` bounds each response (0: the server's default).
  void StartGateway(config::Config config, std::chrono::nanoseconds write_timeout = {}) {
    config.upstream.region = MotoServer::kRegion;
    auto cache = testing::TempCache::Open(config.cache.disk_path, config.cache.max_disk_usage_bytes);
    ASSERT_TRUE(cache.has_value()) << cache.error().What();
    cache_ = std::move(*cache);
    auto forwarder = testing::NewMotoForwarder(*moto_);
    ASSERT_TRUE(forwarder.has_value()) << forwarder.error().What();
    auto counting = std::make_unique<CountingForwarder>(std::move(*forwarder));
    forwarder_ = counting.get();
    auto service = std::make_shared<Service>(std::move(counting), cache_->cache(), config);
    server_ = std::make_unique<handlers::Server>(service, "127.0.0.1", 0, false);
    if (write_timeout.count() > 0) server_->SetTimeouts(std::chrono::seconds(60), write_timeout, std::chrono::seconds(60));
    ASSERT_TRUE(server_->Listen());
    serving_ = std::thread([this] { (void)server_->Start(); });
  }

  // Puts `size` random bytes under bucket/key straight into moto; their SHA-256 in hex.
  static std::string Upload(const std::string& bucket, const std::string& key, size_t size) {
    const kav::testing::ProcessResult r = testing::RunBoto3(*moto_, moto_->endpoint(), R"(
import hashlib, os
data = os.urandom(int(args[2]))
s3.create_bucket(Bucket=args[0])
s3.put_object(Bucket=args[0], Key=args[1], Body=data)
print(hashlib.sha256(data).hexdigest(), end="")
)",
                                                            {bucket, key, std::to_string(size)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  // Puts `count` objects of `size` random bytes under bucket/obj-0.. straight into moto; their
  // SHA-256 digests in hex, in order.
  static std::vector<std::string> UploadMany(const std::string& bucket, int count, size_t size) {
    const kav::testing::ProcessResult r = testing::RunBoto3(*moto_, moto_->endpoint(), R"(
import hashlib, os
s3.create_bucket(Bucket=args[0])
for i in range(int(args[1])):
    data = os.urandom(int(args[2]))
    s3.put_object(Bucket=args[0], Key="obj-%d" % i, Body=data)
    print(hashlib.sha256(data).hexdigest())
)",
                                                            {bucket, std::to_string(count), std::to_string(size)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> digests;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) digests.push_back(line);
    EXPECT_EQ(digests.size(), static_cast<size_t>(count));
    return digests;
  }

  // A client that sent a signed GET of `path` to the gateway.
  std::unique_ptr<SocketClient> Get(const std::string& path, int receive_buffer, http::Headers headers = {}) {
    auto client = std::make_unique<SocketClient>(server_->Port(), receive_buffer);
    SendGet(*client, path, std::move(headers));
    return client;
  }
  // Sends a signed GET of `path` on `client`'s connection.
  void SendGet(SocketClient& client, const std::string& path, http::Headers headers = {}) {
    testing::ClientRequestSpec wanted;
    wanted.path = path;
    wanted.headers = std::move(headers);
    wanted.host = "127.0.0.1:" + std::to_string(server_->Port());
    const testing::ClientRequest signed_get =
        testing::SignClientRequest(wanted, {moto_->access_key(), moto_->secret_key(), MotoServer::kRegion});
    EXPECT_TRUE(client.Send(testing::ToWire(signed_get.request)));
  }

  static double Metric(std::string_view series) { return testing::MetricValue(series); }

  static inline MotoServer* moto_ = nullptr;
  std::unique_ptr<testing::TempCache> cache_;  // outlives the service
  CountingForwarder* forwarder_ = nullptr;  // owned by the service
  std::unique_ptr<handlers::Server> server_;
  std::thread serving_;
};

}  // namespace kav::proxy::testing
