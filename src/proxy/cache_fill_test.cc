// BroadcastBody: its outcome when the fetch's context ends around the body's end (a client that had
// every byte and left must not turn a whole body into a failed one, the fill would store nothing);
// bytes that arrived go out without waiting for more; many paced fetches stay under the pool's
// bound; and the size of a fill's own queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "proxy/broadcast/broadcaster.h"
#include "proxy/broadcast_body.h"
#include "proxy/cache_fill.h"
#include "proxy/testing/forwarder_testing.h"
#include "proxy/upstream/http_client.h"
#include "support/raw_http_server.h"

namespace kav::proxy {
namespace {

using namespace std::chrono_literals;

TEST(BroadcastBodyTest, AContextThatEndsAfterTheLastByteKeepsTheBodyWhole) {
  constexpr size_t kChunk = 64;
  struct Case {
    std::string_view name;
    size_t size;
    size_t cancel_at;  // the context ends once this many bytes were handed out
    bool whole;
  };
  const Case cases[] = {
      {"the end inside a chunk", 100, 100, true},
      {"the end on a chunk boundary", 128, 128, true},
      {"bytes still to come", 200, 128, false},
      {"the end before any byte", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body(c.size, 'b');
    const ContextPtr ctx = WithCancel(Background());
    // As an upstream body reads: pieces of at most 40 bytes, no wait once the context ended, and
    // then the end only if it had come.
    class UpstreamLike final : public Reader {
     public:
      UpstreamLike(const std::string& body, size_t cancel_at, const ContextPtr& ctx)
          : body_(body), cancel_at_(cancel_at), ctx_(ctx) {}
      Result<size_t> Read(std::span<char> buf) override {
        if (ctx_->Done() && at_ < body_.size()) return Fail(*ctx_->Err());
        const size_t n = std::min({buf.size(), body_.size() - at_, size_t{40}});
        std::copy_n(body_.data() + at_, n, buf.data());
        at_ += n;
        if (at_ >= cancel_at_) ctx_->Cancel();
        return n;
      }

     private:
      const std::string& body_;
      const size_t cancel_at_;
      const ContextPtr& ctx_;
      size_t at_ = 0;
    } read(body, c.cancel_at, ctx);
    auto broadcaster = broadcast::NewBroadcaster(16);
    std::optional<broadcast::Listener> listener = broadcaster->Subscribe();
    ASSERT_TRUE(listener.has_value());
    broadcaster->SetHeaders(200, http::Headers{});

    const Result<int64_t> sent = BroadcastBody(*ctx, &read, *broadcaster, kChunk, nullptr);
    EXPECT_EQ(sent.has_value(), c.whole);
    std::string received;
    std::optional<Error> outcome;
    while (std::optional<broadcast::Chunk> item = listener->Chunks().Receive(*Background())) {
      if (item->IsFinal()) {
        outcome = item->err;
        break;
      }
      received += item->Bytes();
    }
    EXPECT_EQ(outcome.has_value(), !c.whole) << (outcome ? outcome->What() : "success");
    if (c.whole) {
      EXPECT_EQ(received, body);
      EXPECT_EQ(sent.value_or(-1), static_cast<int64_t>(c.size));
    } else {
      EXPECT_TRUE(Is(sent.error(), ErrCanceled())) << sent.error().What();
    }
  }
}

// An upstream that sends the head and a few bytes, then nothing until the test lets it go on: the
// bytes that came reach a listener at the default chunk size at once, not once a chunk is full.
TEST(BroadcastBodyTest, BytesThatArrivedGoOutWithoutWaitingForMore) {
  constexpr std::string_view kFirst = "first bytes";
  constexpr std::string_view kRest = "and the rest";
  Event go_on;
  kav::testing::RawHttpServer server([&](kav::testing::RawHttpServer::Exchange& ex) {
    ex.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kFirst.size() + kRest.size()) + "\r\n\r\n");
    ex.Write(kFirst);
    if (go_on.Wait(*WithTimeout(Background(), 30s))) ex.Write(kRest);
  });
  auto client = upstream::HttpClient::Create();
  ASSERT_TRUE(client.has_value()) << client.error().What();
  const ContextPtr ctx = WithTimeout(Background(), 30s);
  upstream::UpstreamRequest get;
  get.method = "GET";
  get.url = server.url() + "/b/k";
  Result<upstream::UpstreamResponse> answer = (*client)->Do(ctx, std::move(get));
  ASSERT_TRUE(answer.has_value()) << answer.error().What();

  auto broadcaster = broadcast::NewBroadcaster(broadcast::kDefaultChannelBuffer);
  std::optional<broadcast::Listener> listener = broadcaster->Subscribe();
  ASSERT_TRUE(listener.has_value());
  broadcaster->SetHeaders(200, answer->headers);
  std::jthread producer([&] {
    (void)BroadcastBody(*ctx, answer->body.get(), *broadcaster, broadcast::kDefaultChunkSize, nullptr);
  });
  std::string received;
  while (received.size() < kFirst.size()) {
    std::optional<broadcast::Chunk> item = listener->Chunks().Receive(*WithTimeout(ctx, 10s));
    if (!item || item->IsFinal()) break;
    received += item->Bytes();
  }
  go_on.Set();
  EXPECT_EQ(received, kFirst) << "the first bytes were held back for more";
  while (std::optional<broadcast::Chunk> item = listener->Chunks().Receive(*ctx)) {
    if (item->IsFinal()) {
      EXPECT_FALSE(item->err.has_value()) << item->err->What();
      break;
    }
    received += item->Bytes();
  }
  EXPECT_EQ(received, std::string(kFirst) + std::string(kRest));
}

// Many fetches of distinct bodies, each paced by a lone reader that takes its chunks slowly, share
// a pool whose bound is far below what their leads would take: past the pool's crowded mark each
// reads only into an empty queue, so the chunk memory passes the bound by at most a lead and two
// chunks a fetch (one queued, one being read into), no fetch waits for another's reader or fails,
// and every reader gets its body byte-exact.
TEST(BroadcastBodyTest, ManyPacedFetchesStayNearThePoolsBoundAndAllComplete) {
  constexpr int kFetches = 24;
  constexpr size_t kBody = 2 << 20;
  constexpr size_t kBound = 1 << 20;  // sixteen pooled chunks for all of them together
  constexpr size_t kLead = 512 << 10;
  broadcast::ChunkPool pool(kBound);
  struct Fetch {
    std::shared_ptr<broadcast::Broadcaster> broadcaster;
    std::optional<broadcast::Listener> reader;
    testing::PatternBody body{kBody};
    Result<int64_t> sent = 0;
    size_t received = 0;
    bool exact = true;
    bool whole = false;
  };
  std::vector<Fetch> fetches(kFetches);
  const ContextPtr ctx = WithTimeout(Background(), 120s);
  std::vector<std::jthread> threads;
  for (Fetch& f : fetches) {
    f.broadcaster = broadcast::NewBroadcaster({.pacer_lead = kLead, .pool = &pool});
    f.reader = f.broadcaster->Subscribe();
    ASSERT_TRUE(f.reader.has_value());
    f.broadcaster->SetHeaders(200, {});
    threads.emplace_back([&f, &ctx] {
      f.sent = BroadcastBody(*ctx, &f.body, *f.broadcaster, broadcast::kDefaultChunkSize, nullptr);
    });
    threads.emplace_back([&f, &ctx] {
      while (std::optional<broadcast::Chunk> item = f.reader->Chunks().Receive(*ctx)) {
        if (item->IsFinal()) {
          f.whole = !item->err.has_value();
          break;
        }
        for (char c : item->Bytes()) {
          if (c != testing::PatternByte(f.received)) f.exact = false;
          ++f.received;
        }
        item->Release();
        std::this_thread::sleep_for(200us);  // the reader's own pace
      }
    });
  }
  threads.clear();
  for (const Fetch& f : fetches) {
    ASSERT_TRUE(f.sent.has_value()) << f.sent.error().What();
    EXPECT_EQ(*f.sent, static_cast<int64_t>(kBody));
    EXPECT_EQ(f.received, kBody);
    EXPECT_TRUE(f.exact);
    EXPECT_TRUE(f.whole);
  }
  const broadcast::ChunkPool::Stats stats = pool.GetStats();
  EXPECT_LE(stats.peak_bytes, static_cast<int64_t>(kBound + kLead + 2 * kFetches * broadcast::kDefaultChunkSize));
  EXPECT_EQ(stats.live_bytes, 0);
}

TEST(CacheQueueSizeTest, AQuarterOfTheWindowAtLeast64) {
  const struct {
    size_t channel_buffer;
    size_t want;
  } cases[] = {{1024, 256}, {4096, 1024}, {256, 64}, {100, 64}, {1, 64}};
  for (const auto& c : cases) EXPECT_EQ(CacheQueueSize(c.channel_buffer), c.want) << c.channel_buffer;
}

}  // namespace
}  // namespace kav::proxy
