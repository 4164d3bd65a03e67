// BroadcastBody's outcome when the fetch's context ends around the body's end: a client that had
// every byte and left must not turn a whole body into a failed one (the fill would store nothing).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "proxy/broadcast/broadcaster.h"
#include "proxy/cache_fill.h"

namespace kav::proxy {
namespace {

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
    size_t at = 0;
    // As an upstream body reads: pieces of at most 40 bytes, no wait once the context ended, and
    // then the end only if it had come.
    BodyRead read = [&](std::span<char> buf) -> Result<size_t> {
      if (ctx->Done() && at < body.size()) return Fail(*ctx->Err());
      const size_t n = std::min({buf.size(), body.size() - at, size_t{40}});
      std::copy_n(body.data() + at, n, buf.data());
      at += n;
      if (at >= c.cancel_at) ctx->Cancel();
      return n;
    };
    auto broadcaster = broadcast::NewBroadcaster(16);
    std::optional<broadcast::Listener> listener = broadcaster->Subscribe();
    ASSERT_TRUE(listener.has_value());
    broadcaster->SetHeaders(200, http::Headers{});

    const Result<int64_t> sent = BroadcastBody(*ctx, read, *broadcaster, kChunk, nullptr);
    EXPECT_EQ(sent.has_value(), c.whole);
    std::string received;
    std::optional<Error> outcome;
    while (std::optional<broadcast::Chunk> item = listener->Receive(*Background())) {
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

}  // namespace
}  // namespace kav::proxy
