// Response bodies that handlers hand off to the connection (a body a fetch produces on a thread
// of its own), through the real server: the connection pulls them as its socket takes bytes and
// waits for their sources on the event loops, holding no worker; a source that breaks, ends short
// or gives too much never makes a body that looks whole; the connection's end races safely with
// the sources' wakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/body_source.h"
#include "http/event_loop.h"
#include "http/outbound.h"
#include "http/testing/raw_client.h"
#include "http/testing/slow_client.h"
#include "support/thread_wait.h"
#include "support/wait_until.h"

namespace kav::http {
namespace {

using namespace std::chrono_literals;
using kav::testing::WaitUntil;
using testing::Get;
using testing::Pattern;
using testing::kTransports;
using testing::SlowClient;
using testing::Transports;

constexpr auto kBound = 10s;
constexpr size_t kBodySize = 4 << 20;
// What one pull gives at most: a fetch's chunk.
constexpr size_t kPullSize = 64 * 1024;


// The producer's side of a body, as a fetch's thread drives it: the test releases bytes of the
// body (or past its end), ends it, or breaks it, and sees what the connection did.
// Thread-safe. The source's wake is called under a lock of its own, which the source's destructor
// takes too, so no wake runs once the source is gone; a pull, which takes only the state's lock,
// never waits for a wake to return.
class Feed {
 public:
  Feed(std::shared_ptr<const std::string> body, size_t from) : body_(std::move(body)), given_(from), released_(from) {}

  // Makes `n` more bytes available (past the body's end they are 'x').
  void Release(size_t n) { Change([&] { released_ += n; }); }
  void ReleaseAll() { Change([&] { released_ = std::max(released_, body_->size()); }); }
  void End() { Change([&] { ended_ = true; }); }
  void Break() { Change([&] { broken_ = true; }); }
  // A wake with nothing new.
  void WakeSpuriously() { Change([] {}); }
  // Makes `n` more bytes available just after the next pull found none, before it returns (with
  // the wake from the pulling thread): the race of a fetch's chunk with the connection's wait.
  void ReleaseWithinNextWait(size_t n) { Change([&] { within_next_wait_ = n; }); }

  // Waits until the connection pulled everything released and was told to wait; false when the
  // source went first or `bound` passed.
  bool WaitUntilWaiting(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, bound, [&] { return waiting_ || destroyed_; });
    return waiting_ && !destroyed_;
  }
  bool Destroyed() const {
    std::lock_guard lock(mu_);
    return destroyed_;
  }
  size_t Released() const {
    std::lock_guard lock(mu_);
    return released_;
  }
  size_t Given() const {
    std::lock_guard lock(mu_);
    return given_;
  }
  int Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

  // The source's side.
  Result<BodySource::Pulled> Pull(Outbound& out) {
    std::unique_lock lock(mu_);
    if (given_ < released_) {
      const size_t from = given_;
      const size_t n = std::min(kPullSize, released_ - given_);
      given_ += n;
      // Copied outside the lock, as a fetch's chunk is: the body does not change.
      lock.unlock();
      const std::string past_end(from + n <= body_->size() ? 0 : n, 'x');
      std::span<const char> piece[] = {past_end.empty() ? std::span<const char>(body_->data() + from, n)
                                                        : std::span<const char>(past_end)};
      out.HoldBytes(piece);
      return BodySource::Pulled::kMore;
    }
    if (broken_) return Fail("the fetch failed");
    if (ended_) return BodySource::Pulled::kEnd;
    if (within_next_wait_ > 0) {
      released_ += std::exchange(within_next_wait_, 0);
      lock.unlock();
      std::lock_guard wake_lock(wake_mu_);
      if (wake_) wake_();
      return BodySource::Pulled::kWait;
    }
    waiting_ = true;
    ++waits_;
    changed_.notify_all();
    return BodySource::Pulled::kWait;
  }
  void SetWake(std::function<void()> wake) {
    std::lock_guard lock(wake_mu_);
    wake_ = std::move(wake);
  }
  void SourceGone() {
    {
      std::lock_guard lock(wake_mu_);
      wake_ = nullptr;
    }
    std::lock_guard lock(mu_);
    destroyed_ = true;
    changed_.notify_all();
  }
  // For a handler whose hand-off was refused: the next bytes, waiting for them; nothing at the end.
  std::optional<std::string> TakeBlocking() {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, kBound, [&] { return given_ < released_ || ended_ || broken_; })) return std::nullopt;
    if (given_ >= released_) return std::nullopt;
    const size_t n = std::min(kPullSize, released_ - given_);
    std::string bytes = body_->substr(given_, n);
    given_ += n;
    return bytes;
  }

 private:
  void Change(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu_);
      change();
      waiting_ = false;
      changed_.notify_all();
    }
    std::lock_guard lock(wake_mu_);
    if (wake_) wake_();
  }

  const std::shared_ptr<const std::string> body_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  size_t given_;
  size_t released_;
  bool ended_ = false;
  bool broken_ = false;
  size_t within_next_wait_ = 0;
  bool waiting_ = false;  // told the connection to wait since the last change
  int waits_ = 0;
  bool destroyed_ = false;
  std::mutex wake_mu_;  // orders the wake against the source's end
  std::function<void()> wake_;
};

class FeedSource final : public BodySource {
 public:
  explicit FeedSource(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
  ~FeedSource() override { feed_->SourceGone(); }
  Result<Pulled> Pull(Outbound& out) override { return feed_->Pull(out); }
  void SetWake(std::function<void()> wake) override { feed_->SetWake(std::move(wake)); }

 private:
  const std::shared_ptr<Feed> feed_;
};

// GET /source/<n>: a body of kBodySize with its length declared, the first n bytes written by the
// handler, the rest handed off to a feed the test drives (or, refused, copied from it as the
// handler waits). GET /refuse/<case>: a hand-off the writer must refuse, and then a plain body.
// GET /health: "OK".
class SourceServer {
 public:
  explicit SourceServer(ServerOptions options = {})
      : body_(std::make_shared<const std::string>(Pattern(kBodySize, 7))),
        server_([this](ResponseWriter& w, Request& r) { Serve(w, r); }, std::move(options)) {}

  int port() const { return server_.port(); }
  Server& server() { return server_.server(); }
  const std::string& Body() const { return *body_; }
  int Returned() const { return returned_.load(); }
  int Refused() const { return refused_.load(); }
  bool HeldAfterFlush() const { return held_after_flush_.load(); }

  // The feed of the next hand-off, in the order the handlers made them.
  std::shared_ptr<Feed> NextFeed() {
    std::unique_lock lock(mu_);
    if (!made_.wait_for(lock, kBound, [&] { return !pending_.empty(); })) throw std::runtime_error("no hand-off came");
    std::shared_ptr<Feed> feed = std::move(pending_.front());
    pending_.pop_front();
    return feed;
  }
  // True once every source made was destroyed.
  bool AllSourcesGone() const {
    std::lock_guard lock(mu_);
    return std::all_of(all_.begin(), all_.end(), [](const auto& feed) { return feed->Destroyed(); });
  }

 private:
  void Serve(ResponseWriter& w, Request& r) {
    if (r.path.starts_with("/source/")) {
      ServeSource(w, std::stoul(r.path.substr(8)));
    } else if (r.path == "/flushed") {
      ServeFlushed(w);
    } else if (r.path.starts_with("/refuse/")) {
      ServeRefused(w, r.path.substr(8));
    } else {
      (void)w.WriteString("OK");
    }
    ++returned_;
  }

  void ServeSource(ResponseWriter& w, size_t prefix) {
    w.Header().Set("Content-Length", std::to_string(body_->size()));
    if (!w.Write(std::span<const char>(body_->data(), prefix))) return;
    HandOffFrom(w, prefix);
  }

  // Writes until the socket holds bytes back (a write then holds them rather than wait), then a
  // few bytes more that stage, pushes them out without waiting, and hands off the rest.
  void ServeFlushed(ResponseWriter& w) {
    w.Header().Set("Content-Length", std::to_string(body_->size()));
    size_t at = 0;
    for (; !w.Holding() && at + 2 * kPullSize < body_->size(); at += kPullSize) {
      if (!w.Write(std::span<const char>(body_->data() + at, kPullSize))) return;
    }
    if (!w.Write(std::span<const char>(body_->data() + at, 3000))) return;
    at += 3000;
    if (!w.FlushWithoutWaiting()) return;
    held_after_flush_ = w.Holding();
    HandOffFrom(w, at);
  }

  void HandOffFrom(ResponseWriter& w, size_t prefix) {
    auto feed = std::make_shared<Feed>(body_, prefix);
    {
      std::lock_guard lock(mu_);
      pending_.push_back(feed);
      all_.push_back(feed);
    }
    made_.notify_all();
    if (std::unique_ptr<BodySource> back = w.HandOff(std::make_unique<FeedSource>(feed))) {
      // Refused: the handler waits for each piece, as without a hand-off.
      ++refused_;
      while (std::optional<std::string> piece = feed->TakeBlocking()) {
        if (!w.WriteString(*piece)) return;
      }
    }
  }

  void ServeRefused(ResponseWriter& w, const std::string& which) {
    auto offer = [&] {
      auto feed = std::make_shared<Feed>(body_, 0);
      if (w.HandOff(std::make_unique<FeedSource>(feed))) ++refused_;
    };
    if (which == "uncommitted") {
      w.Header().Set("Content-Length", "8");
      offer();
    } else if (which == "chunked") {
      w.WriteHeader(200);
      offer();
    } else if (which == "head" || which == "no-content") {
      w.Header().Set("Content-Length", "8");
      w.WriteHeader(which == "head" ? 200 : 204);
      offer();
    } else if (which == "nothing-owed") {
      w.Header().Set("Content-Length", "8");
      (void)w.WriteString("fallback");
      offer();
      return;
    } else if (which == "aborted") {
      w.Header().Set("Content-Length", "8");
      w.WriteHeader(200);
      w.Abort();
      offer();
      return;
    }
    (void)w.WriteString("fallback");
  }

  const std::shared_ptr<const std::string> body_;
  mutable std::mutex mu_;
  std::condition_variable made_;
  std::deque<std::shared_ptr<Feed>> pending_;
  std::vector<std::shared_ptr<Feed>> all_;
  std::atomic<int> returned_{0};
  std::atomic<int> refused_{0};
  std::atomic<bool> held_after_flush_{false};
  testing::RunningServer server_;  // last: stopped before what its handler uses
};

// Releases the rest of the body in pieces of uneven size, each only once the connection has
// pulled everything before it and been told to wait, some just as it decides to wait, waking it
// spuriously now and then; ends it.
void FeedInPieces(Feed& feed, size_t from, size_t size) {
  size_t at = from;
  for (unsigned i = 0; at < size; ++i) {
    if (!feed.WaitUntilWaiting(kBound)) return;
    if (i % 3 == 0) feed.WakeSpuriously();
    const size_t n = std::min<size_t>(size - at, 1 + (i * 7919 + 12345) % (3 * kPullSize / 2));
    if (i % 4 == 1) {
      feed.ReleaseWithinNextWait(n);
    } else {
      feed.Release(n);
    }
    at += n;
  }
  if (feed.WaitUntilWaiting(kBound)) feed.End();
}

// The whole body arrives byte-exact and in order after what the handler wrote itself, while the
// source waits and wakes many times; the requests pipelined behind it and sent after it on the
// same connection are answered.
TEST(ServerHandedOffBody, ArrivesWholeWhileItsSourceWaitsAndWakes) {
  struct Case {
    std::string name;
    bool tls;
    size_t prefix;  // written by the handler before the hand-off
  };
  const Case cases[] = {
      {"plain, all handed off", false, 0},
      {"plain, after a small write", false, 1000},
      {"plain, after a large write", false, 300 * 1024},
      {"TLS, all handed off", true, 0},
      {"TLS, after a large write", true, 300 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Transports& transport = kTransports[c.tls ? 1 : 0];
    SourceServer server(transport.Options());
    auto client = transport.Connect(server.port(), 0);
    const std::string path = "/source/" + std::to_string(c.prefix);
    ASSERT_TRUE(client->Send(Get(path) + Get("/health")));
    std::shared_ptr<Feed> feed = server.NextFeed();
    std::thread feeder([&] { FeedInPieces(*feed, c.prefix, kBodySize); });
    std::optional<SlowClient::Answer> answer = client->Read();
    feeder.join();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->body == server.Body()) << "body of " << answer->body.size() << " bytes differs";
    EXPECT_EQ(server.Refused(), 0);
    EXPECT_GE(feed->Waits(), 20) << "the connection should have waited for its source each time";
    for (int i = 0; i < 2; ++i) {
      if (i == 1) {
        ASSERT_TRUE(client->Send(Get("/health")));  // kept alive
      }
      std::optional<SlowClient::Answer> health = client->Read();
      ASSERT_TRUE(health.has_value());
      EXPECT_EQ(health->body, "OK");
    }
    EXPECT_TRUE(WaitUntil([&] { return server.AllSourcesGone(); }, kBound, "the source is destroyed at its end"));
  }
}

// What a handler writes and pushes out without waiting, to a client that reads nothing yet, is held
// rather than waited for (the handler returns), and goes out before the handed-off rest.
TEST(ServerHandedOffBody, FlushWithoutWaitingHoldsWhatTheSocketCannotTake) {
  for (const Transports& transport : kTransports) {
    SCOPED_TRACE(transport.name);
    SourceServer server(transport.Options());
    auto client = transport.Connect(server.port());
    ASSERT_TRUE(client->Send(Get("/flushed")));
    std::shared_ptr<Feed> feed = server.NextFeed();
    ASSERT_TRUE(WaitUntil([&] { return server.Returned() == 1; }, kBound,
                          "the handler returns without its client reading"));
    EXPECT_TRUE(server.HeldAfterFlush());
    feed->ReleaseAll();
    feed->End();
    std::optional<SlowClient::Answer> answer = client->Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->body == server.Body()) << "body of " << answer->body.size() << " bytes differs";
  }
}

// A graceful stop lets a handed-off body finish, then closes its connection.
TEST(ServerHandedOffBody, AGracefulShutdownLetsTheBodyFinish) {
  for (const Transports& transport : kTransports) {
    SCOPED_TRACE(transport.name);
    SourceServer server(transport.Options());
    auto client = transport.Connect(server.port(), 0);
    ASSERT_TRUE(client->Send(Get("/source/0")));
    std::shared_ptr<Feed> feed = server.NextFeed();
    std::optional<Result<void>> stopped;
    std::thread stopping([&] { stopped = server.server().Shutdown(*WithTimeout(Background(), kBound)); });
    std::thread feeder([&] { FeedInPieces(*feed, 0, kBodySize); });
    std::optional<SlowClient::Answer> answer = client->Read();
    feeder.join();
    stopping.join();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->body == server.Body()) << "body of " << answer->body.size() << " bytes differs";
    EXPECT_FALSE(client->Read().has_value()) << "the connection closes after the body";
    EXPECT_FALSE(client->TimedOut());
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(stopped->has_value());
    EXPECT_TRUE(server.AllSourcesGone());
  }
}

// A source that breaks off, ends before the declared length, or gives more than it: the connection
// closes before the declared length is complete, so the client cannot take the body for whole,
// and the source is destroyed. The server goes on answering.
TEST(ServerHandedOffBody, ABrokenSourceNeverMakesABodyThatLooksWhole) {
  struct Case {
    std::string name;
    std::function<void(Feed&)> finish;  // after half of the body was given
  };
  const Case cases[] = {
      {"breaks off", [](Feed& feed) { feed.Break(); }},
      {"ends short", [](Feed& feed) { feed.End(); }},
      {"ends one byte short", [](Feed& feed) {
         feed.Release(kBodySize / 2 - 1);
         feed.End();
       }},
      {"gives one byte too many", [](Feed& feed) {
         feed.Release(kBodySize / 2 + 1);
         feed.End();
       }},
  };
  for (const Transports& transport : kTransports) {
    for (const Case& c : cases) {
      SCOPED_TRACE(transport.name + ", " + c.name);
      SourceServer server(transport.Options());
      auto client = transport.Connect(server.port(), 0);
      ASSERT_TRUE(client->Send(Get("/source/0") + Get("/health")));
      std::shared_ptr<Feed> feed = server.NextFeed();
      feed->Release(kBodySize / 2);
      ASSERT_TRUE(feed->WaitUntilWaiting(kBound)) << "the connection pulls the first half";
      c.finish(*feed);
      EXPECT_FALSE(client->Read().has_value()) << "the body must not arrive whole";
      EXPECT_FALSE(client->TimedOut()) << "the connection must close";
      EXPECT_TRUE(WaitUntil([&] { return server.AllSourcesGone(); }, kBound, "the source is destroyed"));
      EXPECT_TRUE(WaitUntil([&] { return server.server().OpenConnections() == 0; }, kBound, "the connection ends"));
      EXPECT_EQ(server.Returned(), 1) << "the pipelined request is not served";
      auto newcomer = transport.Connect(server.port(), 0);
      ASSERT_TRUE(newcomer->Send(Get("/health")));
      std::optional<SlowClient::Answer> health = newcomer->Read();
      ASSERT_TRUE(health.has_value());
      EXPECT_EQ(health->body, "OK");
    }
  }
}

// Many clients whose bodies wait, for the source (it has nothing yet) or for the client (it reads
// nothing): each handler returns at once, the worker count stays near the cores, a new client is
// answered; the bodies complete once there are bytes and readers, and when the clients go every
// connection and every source ends.
TEST(ServerHandedOffBody, WaitingBodiesHoldNoWorker) {
  for (const Transports& transport : kTransports) {
    SCOPED_TRACE(transport.name);
    SourceServer server(transport.Options());
    {
      auto warm = transport.Connect(server.port());  // the server's own threads are all started now
      ASSERT_TRUE(warm->Send(Get("/health")));
      ASSERT_TRUE(warm->Read().has_value());
    }
    const int warm_returned = server.Returned();
    const size_t threads_before = kav::testing::ProcessThreadCount();
    const int n = 4 * static_cast<int>(EventLoops::UsableCores()) + 16;
    constexpr int kWaitingForTheClient = 4;
    std::vector<std::unique_ptr<SlowClient>> clients;
    std::vector<std::shared_ptr<Feed>> feeds;
    for (int i = 0; i < n; ++i) {
      clients.push_back(transport.Connect(server.port()));
      ASSERT_TRUE(clients.back()->Send(Get("/source/0")));
      feeds.push_back(server.NextFeed());
      // A few wait for their clients (their workers first fill the sockets, copying megabytes);
      // the others for their sources.
      if (i < kWaitingForTheClient) feeds.back()->ReleaseAll();
    }
    ASSERT_TRUE(WaitUntil([&] { return server.Returned() == warm_returned + n; }, kBound,
                          "every handler returns while its body waits"));
    EXPECT_LE(kav::testing::ProcessThreadCount(), threads_before + EventLoops::UsableCores());
    for (int i = 0; i < kWaitingForTheClient; ++i) {
      EXPECT_LT(feeds[i]->Given(), kBodySize) << "a client that reads nothing takes the whole body";
    }

    auto newcomer = transport.Connect(server.port());
    ASSERT_TRUE(newcomer->Send(Get("/health")));
    std::optional<SlowClient::Answer> health = newcomer->Read();
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->body, "OK");
    newcomer.reset();

    // One of each kind goes on to its end.
    for (int i : {0, n - 1}) {
      feeds[i]->ReleaseAll();
      feeds[i]->End();
      std::optional<SlowClient::Answer> answer = clients[i]->Read();
      ASSERT_TRUE(answer.has_value());
      EXPECT_TRUE(answer->body == server.Body()) << "body of " << answer->body.size() << " bytes differs";
    }
    for (auto& client : clients) client->Reset();
    EXPECT_TRUE(WaitUntil([&] { return server.server().OpenConnections() == 0; }, kBound,
                          "every connection ends with its client"));
    EXPECT_TRUE(WaitUntil([&] { return server.AllSourcesGone(); }, kBound, "every source is destroyed"));
    EXPECT_EQ(server.Refused(), 0);
  }
}

// Sources that keep waking their connections (with bytes now and then, or with nothing) while the
// connections end: the client goes away, the write time-out passes, or the server closes. Every
// connection and every source ends, and the feeding threads with them.
TEST(ServerHandedOffBody, WakesRaceWithTheConnectionsEnd) {
  enum class End { kClientGone, kWriteTimeout, kServerClose };
  struct Case {
    std::string name;
    End end;
  };
  const Case cases[] = {
      {"the client goes", End::kClientGone},
      {"the write time-out passes", End::kWriteTimeout},
      {"the server closes", End::kServerClose},
  };
  for (const Transports& transport : kTransports) {
    for (const Case& c : cases) {
      SCOPED_TRACE(transport.name + ", " + c.name);
      ServerOptions options;
      if (c.end == End::kWriteTimeout) options.write_timeout = 300ms;
      SourceServer server(transport.Options(options));
      constexpr int kClients = 8;
      std::vector<std::unique_ptr<SlowClient>> clients;
      std::vector<std::shared_ptr<Feed>> feeds;
      std::vector<std::thread> feeders;
      std::atomic<bool> stop{false};  // should a source outlive its connection
      for (int i = 0; i < kClients; ++i) {
        clients.push_back(transport.Connect(server.port()));
        ASSERT_TRUE(clients.back()->Send(Get("/source/0")));
        feeds.push_back(server.NextFeed());
        // Bytes while the connection keeps up (a quarter of the body at most), else bare wakes.
        feeders.emplace_back([&stop, feed = feeds.back()] {
          for (unsigned k = 0; !feed->Destroyed() && !stop.load(); ++k) {
            if (k % 2 == 0 && feed->Released() - feed->Given() < kPullSize && feed->Released() < kBodySize / 4) {
              feed->Release(1 + k % 5000);
            } else {
              feed->WakeSpuriously();
            }
            std::this_thread::sleep_for(20us);  // pacing only: several feeders share the cores
          }
        });
      }
      ASSERT_TRUE(WaitUntil([&] { return server.Returned() == kClients; }, kBound, "every handler returns"));
      switch (c.end) {
        case End::kClientGone:
          for (auto& client : clients) client->Reset();
          break;
        case End::kWriteTimeout:
          break;
        case End::kServerClose:
          EXPECT_TRUE(server.server().Close().has_value());
          break;
      }
      EXPECT_TRUE(WaitUntil([&] { return server.server().OpenConnections() == 0; }, kBound, "every connection ends"));
      EXPECT_TRUE(WaitUntil([&] { return server.AllSourcesGone(); }, kBound, "every source is destroyed"));
      stop = true;
      for (std::thread& feeder : feeders) feeder.join();
    }
  }
}

// A hand-off the writer cannot take (no declared length, HEAD, a 204, before the status, nothing
// owed, aborted) gives the source back and changes nothing: the handler goes on as without it.
TEST(ServerHandedOffBody, ARefusedHandOffLeavesTheResponseToTheHandler) {
  struct Case {
    std::string which;
    bool head_request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"uncommitted", false, 200, "fallback"},  // then written as usual
      {"chunked", false, 200, "fallback"},
      {"head", true, 200, ""},
      {"no-content", false, 204, ""},
      {"nothing-owed", false, 200, "fallback"},
  };
  SourceServer server;
  testing::RawClient client(server.port());
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which);
    ASSERT_TRUE(client.Send(std::string(c.head_request ? "HEAD" : "GET") + " /refuse/" + c.which +
                            " HTTP/1.1\r\nHost: x\r\n\r\n"));
    testing::RawResponse response = client.ReadResponse(c.head_request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(server.Refused(), ++refused);
  }
  // Aborted: refused too, and the connection closes without a body that looks whole.
  ASSERT_TRUE(client.Send("GET /refuse/aborted HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THROW(client.ReadResponse(), std::runtime_error);
  EXPECT_EQ(server.Refused(), ++refused);
  EXPECT_TRUE(server.AllSourcesGone());
}

}  // namespace
}  // namespace kav::http
