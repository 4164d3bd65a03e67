// Shared upstream fetches through the real front end and service, in front of moto, with the
// embedded cache node on a temporary directory, read by clients on raw sockets that read at a pace
// of their own: a client alone on its fetch gets its whole object however slowly it reads (until its
// write time-out), from its queue or from the cache, and holds no thread while it reads nothing;
// the fastest client paces a shared one and a client that falls a window behind it is
// cut off without harm to the others (a slow starter slows nobody), clients that stop reading cost
// only themselves, requests that come while a body streams share one new fetch, and a background
// fetch waits for its fill. A client that leaves mid-body is no error and its fill goes on; one that
// read its whole answer starts no background fetch.
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "handlers/server.h"
#include "proxy/broadcast/chunk.h"
#include "proxy/service.h"
#include "proxy/testing/counting_forwarder.h"
#include "proxy/testing/forwarder_testing.h"
#include "proxy/testing/moto_forwarding.h"
#include "proxy/testing/observability_testing.h"
#include "proxy/testing/temp_cache.h"
#include "support/log_capture.h"
#include "support/moto_server.h"
#include "support/thread_wait.h"
#include "support/wait_until.h"

namespace kav::proxy {
namespace {

using kav::testing::MotoServer;
using kav::testing::WaitUntil;
using testing::CountingForwarder;
using namespace std::chrono_literals;

constexpr std::string_view kSlowConsumerLog = "Disconnecting slow consumer from broadcast (buffer full)";
// A receive buffer that holds a stopped reader's server back within a few KiB.
constexpr int kSmallReceiveBuffer = 16 << 10;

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
    if (server_) (void)server_->Stop(*WithTimeout(Background(), 10s));
    if (serving_.joinable()) serving_.join();
    server_.reset();
    cache_.reset();
  }

  // The gateway with `config`'s broadcast settings, in front of moto; `write_timeout` bounds each
  // response (0: the server's default).
  void StartGateway(config::Config config, std::chrono::nanoseconds write_timeout = {}) {
    config.upstream.region = MotoServer::kRegion;
    auto cache = testing::TempCache::Open();
    ASSERT_TRUE(cache.has_value()) << cache.error().What();
    cache_ = std::move(*cache);
    auto forwarder = testing::NewMotoForwarder(*moto_);
    ASSERT_TRUE(forwarder.has_value()) << forwarder.error().What();
    auto counting = std::make_unique<CountingForwarder>(std::move(*forwarder));
    forwarder_ = counting.get();
    auto service = std::make_shared<Service>(std::move(counting), cache_->cache(), config);
    server_ = std::make_unique<handlers::Server>(service, "127.0.0.1", 0, false);
    if (write_timeout.count() > 0) server_->SetTimeouts(60s, write_timeout, 60s);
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

// The client a fetch is for stops reading until its window is full, then reads in bursts. The fetch
// goes on for its fill without it, and what the client's window could not hold comes from the
// cache once the fill stored it (at the default limits too, for an object larger than the default
// window): it gets its whole object, is never counted as a slow consumer, and the upstream is
// asked once.
TEST_F(SharedFetchTest, TheRequestAFetchIsForGetsItsWholeObjectHoweverSlowlyItReads) {
  struct Case {
    std::string_view name;
    int64_t chunk_size;      // 0: the default
    int64_t channel_buffer;  // 0: the default
    size_t object_size;
  };
  const Case cases[] = {
      {"a small window", 16 << 10, 4, 16 << 20},
      {"the default limits", 0, 0, 80 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = c.chunk_size == 0 ? "default.bin" : "small.bin";
    const std::string digest = Upload("pace", key, c.object_size);
    config::Config config;
    config.broadcast.chunk_size = c.chunk_size;
    config.broadcast.channel_buffer = c.channel_buffer;
    StartGateway(config);
    const double slow = Metric("kav_broadcast_slow_consumers_total");
    const int gets = forwarder_->Gets();

    std::unique_ptr<SocketClient> starter = Get("/pace/" + key, kSmallReceiveBuffer);
    ASSERT_TRUE(starter->ReadHead());
    ASSERT_EQ(starter->status(), 200);
    EXPECT_EQ(starter->headers().Get("X-Cache"), "MISS");
    ASSERT_EQ(starter->ContentLength(), static_cast<int64_t>(c.object_size));
    // The client falls behind: its socket fills up, and behind it its answer's queue.
    ASSERT_TRUE(WaitUntil([&] { return starter->Unread() >= kSmallReceiveBuffer / 2; }, 60s,
                          "the starter's receive buffer fills"));
    const size_t burst = c.object_size / 32;
    while (starter->received() < c.object_size) {
      if (starter->Read(burst) == 0) break;
      std::this_thread::sleep_for(2ms);  // the client's own pace, not a wait for the gateway
    }
    EXPECT_EQ(starter->received(), c.object_size);
    EXPECT_EQ(starter->Digest(), digest);
    EXPECT_EQ(Metric("kav_broadcast_slow_consumers_total"), slow);
    EXPECT_EQ(forwarder_->Gets() - gets, 1);
    StopGateway();
  }
}

// Clients that stop reading a miss hold no thread: once their sockets take nothing, their answers
// wait with their connections, the fetches go on for their fills, and the threads that served them
// are free. Each client that reads again later gets its whole object: from its queue, or, when its
// window was too small for what it had not read, from the cache.
TEST_F(SharedFetchTest, MissesWhoseClientsStopReadingHoldNoThread) {
  // More clients than the fill tasks' idle threads, so that a thread each would show.
  constexpr int kClients = 40;
  const struct {
    std::string_view name;
    std::string bucket;
    size_t size;  // beyond what the sockets and a held write take
    int64_t channel_buffer;
  } cases[] = {{"the default limits", "parked", 2 << 20, 0},
               // A window of 512 KiB, and a fill's queue (64 places more) beyond the object.
               {"a small window: the rest from the cache", "parked-small", 4 << 20, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t kSize = c.size;
    const std::vector<std::string> digests = UploadMany(c.bucket, kClients, kSize);
    config::Config config;
    config.broadcast.channel_buffer = c.channel_buffer;
    StartGateway(config);
    const size_t threads_before = kav::testing::ProcessThreadCount();

    std::vector<std::unique_ptr<SocketClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(Get("/" + c.bucket + "/obj-" + std::to_string(i), kSmallReceiveBuffer));
    for (int i = 0; i < kClients; ++i) {
      ASSERT_TRUE(clients[i]->ReadHead()) << i;
      ASSERT_EQ(clients[i]->status(), 200) << i;
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (int i = 0; i < kClients; ++i) {
            Result<std::optional<cache::CachedObjectMeta>> meta =
                cache_->cache().GetMeta(*Background(), c.bucket, "obj-" + std::to_string(i));
            if (!meta || !meta->has_value()) return false;
          }
          return true;
        },
        60s, "every fill stores its object while its client reads nothing"))
        << [&] {
             int cached = 0;
             for (int i = 0; i < kClients; ++i) {
               Result<std::optional<cache::CachedObjectMeta>> meta =
                   cache_->cache().GetMeta(*Background(), c.bucket, "obj-" + std::to_string(i));
               cached += meta && meta->has_value() ? 1 : 0;
             }
             return "cached " + std::to_string(cached) + ", gets " + std::to_string(forwarder_->Gets()) +
                    ", threads " + std::to_string(kav::testing::ProcessThreadCount());
           }();
    // Workers started while the fetches ran end after their idle time; fill tasks may keep a few.
    ASSERT_TRUE(WaitUntil([&] { return kav::testing::ProcessThreadCount() < threads_before + kClients / 2; }, 40s,
                          "no thread waits for a client that reads nothing"));
    for (int i = 0; i < kClients; ++i) {
      SCOPED_TRACE(i);
      clients[i]->Read(kSize);
      EXPECT_EQ(clients[i]->received(), kSize);
      EXPECT_EQ(clients[i]->Digest(), digests[i]);
    }
    EXPECT_EQ(forwarder_->Gets(), kClients);
    StopGateway();
  }
}

// What a handed-over answer's window could not hold comes from the cache only while the cache holds
// the very object the answer began with: once it was invalidated or replaced by another version,
// the answer breaks off (its client sees the connection close short of its length), and no byte of
// another object is sent as the rest of this one.
TEST_F(SharedFetchTest, TheRestOfAnAnswerComesFromTheCacheOnlyWhileItHoldsTheSameObject) {
  constexpr size_t kSize = 4 << 20;
  const struct {
    std::string_view name;
    bool replaced;  // else only invalidated
  } cases[] = {{"invalidated", false}, {"replaced by another version", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = c.replaced ? "replaced.bin" : "invalidated.bin";
    Upload("rest", key, kSize);
    config::Config config;
    config.broadcast.chunk_size = 16 << 10;
    config.broadcast.channel_buffer = 4;
    StartGateway(config);

    std::unique_ptr<SocketClient> stalled = Get("/rest/" + key, kSmallReceiveBuffer);
    ASSERT_TRUE(stalled->ReadHead());
    ASSERT_EQ(stalled->status(), 200);
    ASSERT_TRUE(WaitUntil(
        [&] {
          Result<std::optional<cache::CachedObjectMeta>> meta = cache_->cache().GetMeta(*Background(), "rest", key);
          return meta && meta->has_value();
        },
        30s, "the fill stores the object"));
    ASSERT_TRUE(cache_->cache().DeleteWithMeta(*Background(), "rest", key).has_value());
    if (c.replaced) {
      const std::string newer = Upload("rest", key, kSize);
      std::unique_ptr<SocketClient> reader = Get("/rest/" + key, 0);
      ASSERT_TRUE(reader->ReadHead());
      reader->Read(kSize);
      EXPECT_EQ(reader->Digest(), newer);
      ASSERT_TRUE(WaitUntil(
          [&] {
            Result<std::optional<cache::CachedObjectMeta>> meta = cache_->cache().GetMeta(*Background(), "rest", key);
            return meta && meta->has_value();
          },
          30s, "the newer version is stored"));
    }
    stalled->ReadToEnd();
    EXPECT_FALSE(stalled->timed_out()) << "the answer must end, not hang";
    EXPECT_LT(stalled->received(), kSize);
    StopGateway();
  }
}

// A starter that stops reading for good keeps its answer only until its response's write time-out:
// then its transfer ends, and the fetch goes on for its fill alone.
TEST_F(SharedFetchTest, AStarterThatStopsReadingIsGivenUpAtTheWriteTimeout) {
  kav::testing::LogCapture logs;
  const size_t size = 16 << 20;
  Upload("stalled", "obj.bin", size);
  config::Config config;
  config.broadcast.chunk_size = 16 << 10;
  config.broadcast.channel_buffer = 4;
  StartGateway(config, 1s);

  std::unique_ptr<SocketClient> starter = Get("/stalled/obj.bin", kSmallReceiveBuffer);
  ASSERT_TRUE(starter->ReadHead());
  ASSERT_EQ(starter->status(), 200);
  ASSERT_TRUE(WaitUntil([&] { return !logs.WithMessage("http: response not delivered").empty(); }, 30s,
                        "the write time-out ends the starter's response"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        Result<std::optional<cache::CachedObjectMeta>> meta = cache_->cache().GetMeta(*Background(), "stalled", "obj.bin");
        return meta && meta->has_value();
      },
      30s, "the fill stores the object"));
  starter->ReadToEnd();
  EXPECT_FALSE(starter->timed_out()) << "the transfer must end, not hang";
  EXPECT_LT(starter->received(), size);
}

// A starter that never reads does not hold up its joiner: the joiner sets the pace, the starter falls
// its window behind and is cut off, and even once its client goes away the fetch goes on for the
// joiner, which gets every byte, and for the fill, which stores the object.
TEST_F(SharedFetchTest, AStarterThatNeverReadsIsCutOffAndItsJoinerAndFillComplete) {
  kav::testing::LogCapture logs;
  // Larger than the window and the socket buffers that hold the starter's unread bytes together.
  const size_t size = 32 << 20;
  const std::string digest = Upload("never", "obj.bin", size);
  StartGateway(config::Config{});
  const double shared = Metric("kav_broadcast_shared_total");

  forwarder_->Hold();
  std::unique_ptr<SocketClient> starter = Get("/never/obj.bin", kSmallReceiveBuffer);
  ASSERT_TRUE(WaitUntil([&] { return forwarder_->Gets() == 1; }, 30s, "the starter's fetch reaches the upstream"));
  std::unique_ptr<SocketClient> joiner = Get("/never/obj.bin", 0);
  ASSERT_TRUE(WaitUntil([&] { return Metric("kav_broadcast_shared_total") - shared >= 1; }, 30s,
                        "the second request joins the fetch"));
  forwarder_->Release();

  ASSERT_TRUE(joiner->ReadHead());
  ASSERT_EQ(joiner->status(), 200);
  joiner->Read(size);
  EXPECT_EQ(joiner->received(), size);
  EXPECT_EQ(joiner->Digest(), digest);
  // Its handler, blocked on its socket, learns so only when it writes again.
  EXPECT_EQ(logs.WithMessage(kSlowConsumerLog).size(), 1u) << "the starter is cut off";
  starter.reset();  // its client goes away, the fill still runs
  ASSERT_TRUE(WaitUntil(
      [&] {
        Result<std::optional<cache::CachedObjectMeta>> meta = cache_->cache().GetMeta(*Background(), "never", "obj.bin");
        return meta && meta->has_value();
      },
      30s, "the fill stores the object"));
  std::unique_ptr<SocketClient> hit = Get("/never/obj.bin", 0);
  ASSERT_TRUE(hit->ReadHead());
  EXPECT_EQ(hit->headers().Get("X-Cache"), "HIT");
  hit->Read(size);
  EXPECT_EQ(hit->Digest(), digest);
  EXPECT_EQ(forwarder_->Gets(), 1);
}

// A small object's miss stores it before its connection's next request is read, so that request
// is a hit; the upstream is asked once.
TEST_F(SharedFetchTest, ASmallObjectIsCachedBeforeItsConnectionsNextRequest) {
  const size_t size = 4 << 10;
  const std::string digest = Upload("next", "small.bin", size);
  StartGateway(config::Config{});
  std::unique_ptr<SocketClient> client = Get("/next/small.bin", 0);
  for (std::string_view want : {"MISS", "HIT"}) {
    SCOPED_TRACE(want);
    ASSERT_TRUE(client->ReadHead());
    ASSERT_EQ(client->status(), 200);
    EXPECT_EQ(client->headers().Get("X-Cache"), want);
    ASSERT_EQ(client->Read(size), size);
    if (want == "MISS") SendGet(*client, "/next/small.bin");
  }
  EXPECT_EQ(forwarder_->Gets(), 1);
}

// A starter that reads its whole answer and closes at once did not leave mid-body: its fetch (and
// fill) had the whole answer, so no background fetch is started, for an object or an error. Whether
// the close is seen before the request ends is a race, so an answer that is never stored is asked
// for in many rounds.
TEST_F(SharedFetchTest, AStarterThatReadsItsWholeAnswerAndClosesStartsNoBackgroundFetch) {
  Upload("whole", "obj.bin", 1 << 20);
  StartGateway(config::Config{});
  const struct {
    std::string path;
    int status;
    int rounds;  // an object is stored after the first
  } cases[] = {{"/whole/obj.bin", 200, 1}, {"/whole/missing.bin", 404, 20}};
  for (const auto& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(c.path + " round " + std::to_string(round));
      kav::testing::LogCapture logs;
      const double triggered = Metric("kav_background_fetches_triggered_total");
      const int gets = forwarder_->Gets();

      std::unique_ptr<SocketClient> client = Get(c.path, 0);
      ASSERT_TRUE(client->ReadHead());
      ASSERT_EQ(client->status(), c.status);
      ASSERT_EQ(client->headers().Get("X-Cache"), "MISS");
      const auto length = static_cast<size_t>(client->ContentLength());
      ASSERT_EQ(client->Read(length), length);
      client.reset();

      // The starter's request has ended (and decided about a background fetch) once its fetch is
      // unregistered.
      ASSERT_TRUE(WaitUntil([&] { return Metric("kav_active_broadcasts") == 0; }, 30s, "the fetch ends"));
      ASSERT_EQ(Metric("kav_background_fetches_triggered_total") - triggered, 0);
      EXPECT_EQ(forwarder_->Gets() - gets, 1);
      EXPECT_TRUE(logs.WithMessage("Background cache fetch failed").empty());
    }
  }
}

// A joiner that stops reading falls a window behind the starter that reads on: it is cut off, its
// transfer breaks off short of the declared length, counted and logged once, and the starter gets
// every byte.
TEST_F(SharedFetchTest, AJoinerThatFallsBehindIsCutOffAndTheStarterIsNot) {
  kav::testing::LogCapture logs;
  const size_t size = 24 << 20;
  const std::string digest = Upload("cutoff", "big.bin", size);
  config::Config config;
  // A window well past what the joiner's socket takes before it stops (a window that small would
  // cut off whichever client lagged for a moment, the starter too).
  config.broadcast.chunk_size = 16 << 10;
  config.broadcast.channel_buffer = 128;
  StartGateway(config);
  const double slow = Metric("kav_broadcast_slow_consumers_total");
  const double shared = Metric("kav_broadcast_shared_total");

  forwarder_->Hold();
  std::unique_ptr<SocketClient> starter = Get("/cutoff/big.bin", 0);
  ASSERT_TRUE(WaitUntil([&] { return forwarder_->Gets() == 1; }, 30s, "the starter's fetch reaches the upstream"));
  std::unique_ptr<SocketClient> joiner = Get("/cutoff/big.bin", kSmallReceiveBuffer);
  ASSERT_TRUE(WaitUntil([&] { return Metric("kav_broadcast_shared_total") - shared >= 1; }, 30s,
                        "the second request joins the fetch"));
  forwarder_->Release();

  ASSERT_TRUE(starter->ReadHead());
  ASSERT_EQ(starter->status(), 200);
  starter->Read(size);
  EXPECT_EQ(starter->received(), size);
  EXPECT_EQ(starter->Digest(), digest);

  // The whole body went out while the joiner's queue and socket held at most a few MiB of it, so
  // it was cut off; it learns so when it reads on.
  ASSERT_TRUE(joiner->ReadHead());
  EXPECT_EQ(joiner->status(), 200);
  EXPECT_EQ(joiner->ContentLength(), static_cast<int64_t>(size));
  joiner->ReadToEnd();
  EXPECT_FALSE(joiner->timed_out()) << "the cut-off transfer must end, not hang";
  EXPECT_LT(joiner->received(), size) << "a cut-off transfer must not look whole";
  EXPECT_TRUE(WaitUntil([&] { return Metric("kav_broadcast_slow_consumers_total") - slow >= 1; }, 30s,
                        "the joiner is counted as a slow consumer"));
  EXPECT_EQ(Metric("kav_broadcast_slow_consumers_total") - slow, 1);
  // The fill may be cut off as well (its store is slower than this window): it logs, and it is no
  // client, so it is not counted.
  EXPECT_GE(logs.WithMessage(kSlowConsumerLog).size(), 1u);
  EXPECT_EQ(forwarder_->Gets(), 1);
}

// Requests that come once a body streams cannot join it; the first of them starts a new fetch and
// the others join that one: one more upstream GET, however many come.
TEST_F(SharedFetchTest, RequestsThatComeWhileABodyStreamsShareOneNewFetch) {
  // Not stored, so that the late requests cannot be answered from a fill of the first one's body;
  // the default window, so that no reader of 8 MiB is ever cut off.
  const size_t size = 8 << 20;
  const std::string digest = Upload("late", "obj.bin", size);
  config::Config config;
  config.cache.size_threshold = 1 << 20;
  StartGateway(config);
  const double fetches = Metric("kav_broadcast_fetches_total");
  const double shared = Metric("kav_broadcast_shared_total");

  // The first client takes the head and a first piece, then stops: its fetch streams, paced by it.
  std::unique_ptr<SocketClient> first = Get("/late/obj.bin", kSmallReceiveBuffer);
  ASSERT_TRUE(first->ReadHead());
  ASSERT_EQ(first->Read(1), 1u);

  forwarder_->Hold();
  std::vector<std::unique_ptr<SocketClient>> late;
  for (int i = 0; i < 3; ++i) late.push_back(Get("/late/obj.bin", 0));
  ASSERT_TRUE(WaitUntil([&] { return Metric("kav_broadcast_shared_total") - shared >= 2; }, 30s,
                        "two late requests join the first late one"));
  forwarder_->Release();
  {
    std::vector<std::jthread> readers;  // at once: the window is too small for one to wait on another
    for (const auto& client : late) {
      readers.emplace_back([&client, size] {
        if (client->ReadHead()) client->Read(size);
      });
    }
  }
  for (const auto& client : late) {
    EXPECT_EQ(client->status(), 200);
    EXPECT_EQ(client->headers().Get("X-Cache"), "MISS");
    EXPECT_EQ(client->received(), size);
    EXPECT_EQ(client->Digest(), digest);
  }
  first->Read(size - 1);
  EXPECT_EQ(first->received(), size);
  EXPECT_EQ(first->Digest(), digest);
  EXPECT_EQ(forwarder_->Gets(), 2);
  EXPECT_EQ(Metric("kav_broadcast_fetches_total") - fetches, 2);
  EXPECT_EQ(Metric("kav_broadcast_shared_total") - shared, 2);
}

// Requests whose object a fill stores without them: a range miss leaves it to a background fetch,
// which runs for its fill alone and so goes at the fill's pace (with a window of one chunk, a fill
// cut off as a slow consumer would store nothing); a starter that leaves mid-body leaves its own
// fetch to its fill, which then sets the pace, and no background fetch is started.
TEST_F(SharedFetchTest, AFetchForAFillAloneWaitsForIt) {
  const size_t size = 16 << 20;
  const struct {
    std::string bucket;
    bool range;  // else a whole GET whose client leaves after 64 KiB
  } cases[] = {{"background", true}, {"leave", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bucket);
    const std::string digest = Upload(c.bucket, "obj.bin", size);
    const std::string path = "/" + c.bucket + "/obj.bin";
    config::Config config;
    config.broadcast.chunk_size = 16 << 10;
    config.broadcast.channel_buffer = 1;
    StartGateway(config);
    const double triggered = Metric("kav_background_fetches_triggered_total");
    const double succeeded = Metric("kav_background_fetches_succeeded_total");
    const double failed = Metric("kav_background_fetches_failed_total");

    if (c.range) {
      std::unique_ptr<SocketClient> range = Get(path, 0, {{"Range", "bytes=0-99"}});
      ASSERT_TRUE(range->ReadHead());
      ASSERT_EQ(range->status(), 206);
      EXPECT_EQ(range->Read(100), 100u);
    } else {
      std::unique_ptr<SocketClient> starter = Get(path, kSmallReceiveBuffer);
      ASSERT_TRUE(starter->ReadHead());
      ASSERT_EQ(starter->status(), 200);
      ASSERT_EQ(starter->Read(64 << 10), size_t{64 << 10});
    }  // the starter closes with most of the body unread
    ASSERT_TRUE(WaitUntil(
        [&] {
          Result<std::optional<cache::CachedObjectMeta>> meta = cache_->cache().GetMeta(*Background(), c.bucket, "obj.bin");
          return meta && meta->has_value();
        },
        60s, "the object is stored"));
    ASSERT_TRUE(WaitUntil([&] { return Metric("kav_active_broadcasts") == 0; }, 30s, "the requests end"));
    if (c.range) {
      ASSERT_TRUE(WaitUntil([&] { return Metric("kav_background_fetches_succeeded_total") - succeeded >= 1; }, 30s,
                            "the background fetch ends"));
    }
    EXPECT_EQ(Metric("kav_background_fetches_failed_total") - failed, 0);
    EXPECT_EQ(Metric("kav_background_fetches_succeeded_total") - succeeded, c.range ? 1 : 0);
    EXPECT_EQ(Metric("kav_background_fetches_triggered_total") - triggered, c.range ? 1 : 0);

    std::unique_ptr<SocketClient> whole = Get(path, 0);
    ASSERT_TRUE(whole->ReadHead());
    EXPECT_EQ(whole->headers().Get("X-Cache"), "HIT");
    whole->Read(size);
    EXPECT_EQ(whole->Digest(), digest);
    EXPECT_EQ(forwarder_->Gets(), 1) << "one client GET went upstream";
    StopGateway();
  }
}

// Clients that stop reading cost only themselves. Each of four fetches has a fast reader and a
// joiner that never reads; joiners that each held a window of 1,024 chunks (64 MiB) would hold the
// process's whole bound (on a machine of up to 32 GiB). While they stay connected, misses of other
// objects are answered whole, and the fast readers get every byte.
TEST_F(SharedFetchTest, StalledJoinersDoNotDelayAMissOfAnotherObject) {
  constexpr size_t kBig = 72 << 20;
  constexpr size_t kSmall = 4 << 10;
  constexpr int kFetches = 4;
  std::vector<std::string> big_digests;
  std::vector<std::string> small_digests;
  for (int i = 0; i < kFetches; ++i) {
    big_digests.push_back(Upload("stall", "big-" + std::to_string(i), kBig));
    small_digests.push_back(Upload("stall", "small-" + std::to_string(i), kSmall));
  }
  StartGateway(config::Config{});

  std::vector<std::unique_ptr<SocketClient>> stalled;
  for (int i = 0; i < kFetches; ++i) {
    SCOPED_TRACE(i);
    const std::string path = "/stall/big-" + std::to_string(i);
    const double shared = Metric("kav_broadcast_shared_total");
    const int gets = forwarder_->Gets();
    forwarder_->Hold();
    std::unique_ptr<SocketClient> fast = Get(path, 0);
    ASSERT_TRUE(WaitUntil([&] { return forwarder_->Gets() == gets + 1; }, 30s, "the fetch reaches the upstream"));
    stalled.push_back(Get(path, kSmallReceiveBuffer));
    ASSERT_TRUE(WaitUntil([&] { return Metric("kav_broadcast_shared_total") - shared >= 1; }, 30s,
                          "the joiner that never reads joins the fetch"));
    forwarder_->Release();
    ASSERT_TRUE(fast->ReadHead());
    ASSERT_EQ(fast->status(), 200);
    fast->Read(kBig);
    EXPECT_EQ(fast->received(), kBig);
    EXPECT_EQ(fast->Digest(), big_digests[i]);
  }

  // A new client's misses of other objects, all at once, while the stalled joiners stay connected.
  std::vector<std::unique_ptr<SocketClient>> misses;
  for (int i = 0; i < kFetches; ++i) misses.push_back(Get("/stall/small-" + std::to_string(i), 0));
  for (int i = 0; i < kFetches; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(misses[i]->ReadHead()) << "no answer while readers elsewhere do not read";
    EXPECT_EQ(misses[i]->status(), 200);
    EXPECT_EQ(misses[i]->Read(kSmall), kSmall);
    EXPECT_EQ(misses[i]->Digest(), small_digests[i]);
  }
  EXPECT_LE(broadcast::ChunkPool::Process().GetStats().peak_bytes,
            static_cast<int64_t>(broadcast::ChunkPool::Process().Limit() + broadcast::kDefaultChunkSize));
}

// A slow starter slows no joiner: the fetch runs at the pace of the fastest client, the starter
// falls its window behind and is cut off, and the joiner has its whole object while the starter has
// read little of it. So too when the fill ended before the body began (an invalidation came after
// the fetch's request left): the joiner is still known as one.
TEST_F(SharedFetchTest, ASlowStarterDoesNotSlowAJoiner) {
  const size_t size = 16 << 20;
  const struct {
    std::string_view name;
    bool fill_ends_early;
  } cases[] = {{"a slow starter", false}, {"a fill that ends early", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = c.fill_ends_early ? "early.bin" : "slow.bin";
    const std::string digest = Upload("slowstart", key, size);
    const std::string path = "/slowstart/" + key;
    config::Config config;
    config.broadcast.channel_buffer = 64;  // windows of 4 MiB: a quarter of the object
    StartGateway(config);
    const double shared = Metric("kav_broadcast_shared_total");

    forwarder_->Hold();
    std::unique_ptr<SocketClient> starter = Get(path, kSmallReceiveBuffer);
    ASSERT_TRUE(WaitUntil([&] { return forwarder_->Gets() == 1; }, 30s, "the starter's fetch reaches the upstream"));
    std::unique_ptr<SocketClient> joiner = Get(path, 0);
    ASSERT_TRUE(WaitUntil([&] { return Metric("kav_broadcast_shared_total") - shared >= 1; }, 30s,
                          "the second request joins the fetch"));
    if (c.fill_ends_early) {
      ASSERT_TRUE(cache_->cache().WriteTombstone(*Background(), "slowstart", key));
    }
    forwarder_->Release();

    // The starter takes 16 KiB every 20 ms: it never stops, so it is never cut off for taking
    // nothing, only for falling behind.
    ASSERT_TRUE(starter->ReadHead());
    std::atomic<size_t> starter_read{0};
    std::atomic<bool> joiner_done{false};
    std::jthread slow([&] {
      while (!joiner_done.load() && starter->received() < size) {
        if (starter->Read(16 << 10) == 0) break;
        starter_read.store(starter->received());
        std::this_thread::sleep_for(20ms);
      }
    });
    ASSERT_TRUE(joiner->ReadHead());
    ASSERT_EQ(joiner->status(), 200);
    joiner->Read(size);
    const size_t starter_at_joiner_end = starter_read.load();
    joiner_done.store(true);
    slow.join();
    EXPECT_EQ(joiner->received(), size);
    EXPECT_EQ(joiner->Digest(), digest);
    EXPECT_LT(starter_at_joiner_end, size / 2) << "the joiner was held to the starter's pace";
    starter->ReadToEnd();
    EXPECT_FALSE(starter->timed_out()) << "the cut-off starter's transfer must end, not hang";
    EXPECT_LT(starter->received(), size) << "the starter fell its window behind and was cut off";
    EXPECT_EQ(forwarder_->Gets(), 1);
    StopGateway();
  }
}

// A client alone on its fetch that leaves mid-body is no error: nothing is logged above debug, the
// fetch goes on for its fill, and the object is cached by that very fetch (no background fetch).
TEST_F(SharedFetchTest, AClientThatLeavesMidBodyLogsNoErrorAndTheObjectIsCached) {
  const size_t size = 16 << 20;
  const std::string digest = Upload("gone", "obj.bin", size);
  StartGateway(config::Config{});
  const double triggered = Metric("kav_background_fetches_triggered_total");
  {
    kav::testing::LogCapture logs;
    std::unique_ptr<SocketClient> client = Get("/gone/obj.bin", kSmallReceiveBuffer);
    ASSERT_TRUE(client->ReadHead());
    ASSERT_EQ(client->status(), 200);
    ASSERT_EQ(client->Read(64 << 10), size_t{64 << 10});
    client.reset();  // leaves with most of the body unread
    ASSERT_TRUE(WaitUntil(
        [&] {
          Result<std::optional<cache::CachedObjectMeta>> meta = cache_->cache().GetMeta(*Background(), "gone", "obj.bin");
          return meta && meta->has_value();
        },
        60s, "the fill stores the object"));
    ASSERT_TRUE(WaitUntil([&] { return Metric("kav_active_broadcasts") == 0; }, 30s, "the request ends"));
    for (const std::string& record : logs.Records()) {
      const nlohmann::json parsed = nlohmann::json::parse(record, nullptr, false);
      const std::string level = parsed.is_object() ? parsed.value("level", "") : "";
      EXPECT_TRUE(level != "warn" && level != "error") << record;
    }
  }
  EXPECT_EQ(Metric("kav_background_fetches_triggered_total") - triggered, 0);
  std::unique_ptr<SocketClient> hit = Get("/gone/obj.bin", 0);
  ASSERT_TRUE(hit->ReadHead());
  EXPECT_EQ(hit->headers().Get("X-Cache"), "HIT");
  hit->Read(size);
  EXPECT_EQ(hit->Digest(), digest);
  EXPECT_EQ(forwarder_->Gets(), 1);
}

}  // namespace
}  // namespace kav::proxy
