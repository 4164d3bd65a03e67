#include "proxy/broadcast/chunk.h"


#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/blocking_call.h"

namespace kav::proxy::broadcast {
namespace {

using namespace std::chrono_literals;

TEST(ChunkPool, SizesAtThePoolsEdge) {
  struct Case {
    size_t size;
    size_t want_capacity;
    bool pooled;  // the buffer goes back to the pool at release
  };
  const Case cases[] = {
      {0, 0, false},  // no storage at all
      {1, kDefaultChunkSize, true},
      {kDefaultChunkSize, kDefaultChunkSize, true},
      {kDefaultChunkSize + 1, kDefaultChunkSize + 1, false},  // its own storage, freed at release
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ChunkPool pool;
    std::string bytes(c.size, 'x');
    ChunkData chunk = pool.Copy(bytes);
    EXPECT_EQ(chunk->View(), bytes);
    EXPECT_EQ(chunk->Capacity(), c.want_capacity);
    EXPECT_EQ(pool.GetStats().live_bytes, static_cast<int64_t>(c.want_capacity));
    chunk.reset();
    ChunkPool::Stats after = pool.GetStats();
    EXPECT_EQ(after.live_chunks, 0);
    EXPECT_EQ(after.live_bytes, 0);
    EXPECT_EQ(after.idle, c.pooled ? 1u : 0u);
  }
}

TEST(ChunkPool, ReusesReleasedBuffersAndReturnsEachOnceWhenTheLastHolderDrops) {
  ChunkPool pool;
  ChunkData first = pool.Copy("first");
  const char* storage = first->View().data();
  ChunkData shared = first;  // a second reader of the same chunk
  first.reset();
  EXPECT_EQ(pool.GetStats().idle, 0u) << "returned while a reader still held it";
  shared.reset();
  EXPECT_EQ(pool.GetStats().idle, 1u);

  ChunkData second = pool.Copy("second");
  EXPECT_EQ(second->View().data(), storage);
  EXPECT_EQ(second->View(), "second");
  EXPECT_EQ(pool.GetStats().idle, 0u);
}

TEST(ChunkPool, KeepsABoundedNumberOfIdleBuffers) {
  ChunkPool pool;
  std::vector<ChunkData> chunks;
  for (size_t i = 0; i < ChunkPool::kMaxIdle + 10; ++i) chunks.push_back(pool.Copy("x"));
  EXPECT_EQ(pool.GetStats().live_chunks, static_cast<int64_t>(ChunkPool::kMaxIdle + 10));
  chunks.clear();
  EXPECT_EQ(pool.GetStats().idle, ChunkPool::kMaxIdle);
  EXPECT_EQ(pool.GetStats().live_chunks, 0);
}

// The pool's bound: a wait for room ends only when released buffers make room, in the order the
// waits came, or when the waiter's context ends (and then those behind it may go first).
TEST(ChunkPool, BuffersTakenUnderTheBoundWaitForRoomInTurn) {
  ChunkPool pool(2 * kDefaultChunkSize);
  const ContextPtr ctx = WithTimeout(Background(), 10s);
  Result<ChunkBuf> a = pool.WaitChunkBuf(*ctx, 10);
  Result<ChunkBuf> b = pool.WaitChunkBuf(*ctx, kDefaultChunkSize);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pool.GetStats().live_bytes, static_cast<int64_t>(2 * kDefaultChunkSize));

  // The first waiter gives up; the second gets the first room.
  const ContextPtr gives_up = WithCancel(Background());
  testing::BlockingCall<Result<ChunkBuf>> first([&] { return pool.WaitChunkBuf(*gives_up, 1); });
  ASSERT_TRUE(first.WaitUntilBlocked());
  testing::BlockingCall<Result<ChunkBuf>> second([&] { return pool.WaitChunkBuf(*ctx, 1); });
  ASSERT_TRUE(second.WaitUntilBlocked());
  EXPECT_EQ(pool.GetStats().waiting, 2u);
  gives_up->Cancel();
  std::optional<Result<ChunkBuf>> failed = first.Result();
  ASSERT_TRUE(failed.has_value()) << "the wait did not end with its context";
  ASSERT_FALSE(failed->has_value());
  EXPECT_TRUE(Is(failed->error(), ErrCanceled()));
  EXPECT_EQ(pool.GetStats().waiting, 1u) << "a second waiter went ahead without room";

  *a = ChunkBuf();  // released: room for one more
  std::optional<Result<ChunkBuf>> granted = second.Result();
  ASSERT_TRUE(granted.has_value() && granted->has_value()) << "the release did not hand its room on";
  const ChunkPool::Stats stats = pool.GetStats();
  EXPECT_EQ(stats.live_bytes, static_cast<int64_t>(2 * kDefaultChunkSize));
  EXPECT_EQ(stats.peak_bytes, static_cast<int64_t>(2 * kDefaultChunkSize));
  EXPECT_EQ(stats.waiting, 0u);
}

TEST(ChunkPool, ABufferLargerThanTheWholeBoundIsTakenWhenNothingElseIsLive) {
  ChunkPool pool(kDefaultChunkSize);
  const ContextPtr ctx = WithTimeout(Background(), 10s);
  Result<ChunkBuf> small = pool.WaitChunkBuf(*ctx, 1);
  ASSERT_TRUE(small);
  testing::BlockingCall<Result<ChunkBuf>> large([&] { return pool.WaitChunkBuf(*ctx, 4 * kDefaultChunkSize); });
  ASSERT_TRUE(large.WaitUntilBlocked());
  *small = ChunkBuf();
  std::optional<Result<ChunkBuf>> got = large.Result();
  ASSERT_TRUE(got.has_value() && got->has_value()) << "a buffer over the bound waited for ever";
  EXPECT_EQ((*got)->Capacity(), 4 * kDefaultChunkSize);
}

}  // namespace
}  // namespace kav::proxy::broadcast
