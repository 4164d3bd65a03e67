#include "proxy/broadcast/chunk.h"

#include <string>

#include <gtest/gtest.h>

namespace kav::proxy::broadcast {
namespace {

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

}  // namespace
}  // namespace kav::proxy::broadcast
