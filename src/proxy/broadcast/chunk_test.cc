#include "proxy/broadcast/chunk.h"

#include <algorithm>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Readers that hold chunks, as a broadcast's would, some of them cuttable.
class FakeHolder final : public ChunkHolder {
 public:
  // Holds `count` buffers of `pool` for one reader (cuttable or not).
  void Hold(ChunkPool& pool, size_t count, bool cuttable) {
    Reader& reader = readers_.emplace_back();
    reader.cuttable = cuttable;
    for (size_t i = 0; i < count; ++i) reader.held.push_back(pool.TakeChunkBuf(1));
  }
  size_t LargestCuttable() override {
    size_t most = 0;
    for (const Reader& r : readers_) {
      if (r.cuttable) most = std::max(most, r.held.size() * kDefaultChunkSize);
    }
    return most;
  }
  bool CutOffLargest() override {
    Reader* largest = nullptr;
    for (Reader& r : readers_) {
      if (r.cuttable && !r.held.empty() && (largest == nullptr || r.held.size() > largest->held.size())) largest = &r;
    }
    if (largest == nullptr) return false;
    largest->held.clear();
    largest->cut = true;
    return true;
  }
  std::vector<bool> Cut() const {
    std::vector<bool> cut;
    for (const Reader& r : readers_) cut.push_back(r.cut);
    return cut;
  }

 private:
  struct Reader {
    std::vector<ChunkBuf> held;
    bool cuttable = false;
    bool cut = false;
  };
  std::list<Reader> readers_;
};

// At the bound a take never waits: it cuts off the readers that hold the most of those that may be
// cut, only as many as make room, and passes the bound when none may be cut.
TEST(ChunkPool, ATakeAtTheBoundCutsOffTheLargestCuttableReadersAndNeverWaits) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<size_t, bool>> readers;  // chunks held, cuttable
    size_t take;                                     // chunks taken after them
    std::vector<bool> want_cut;
    int64_t want_live_chunks;
  };
  const Case cases[] = {
      {"room left", {{3, true}}, 1, {false}, 4},
      {"the largest goes first", {{1, true}, {5, true}, {2, true}}, 1, {false, true, false}, 4},
      {"as many as make room", {{2, true}, {3, true}, {3, true}}, 4, {false, true, true}, 6},
      {"readers that may not be cut stay", {{6, false}, {2, true}}, 1, {false, true}, 7},
      {"none may be cut: past the bound", {{8, false}}, 2, {false}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkPool pool(8 * kDefaultChunkSize);
    auto holder = std::make_shared<FakeHolder>();
    const ChunkPool::HolderRegistration registered = pool.Register(holder);
    for (const auto& [count, cuttable] : c.readers) holder->Hold(pool, count, cuttable);
    std::vector<ChunkBuf> taken;
    for (size_t i = 0; i < c.take; ++i) taken.push_back(pool.TakeChunkBuf(1));
    EXPECT_EQ(holder->Cut(), c.want_cut);
    EXPECT_EQ(pool.GetStats().live_chunks, c.want_live_chunks);
  }
}

TEST(ChunkPool, AHolderThatIsGoneIsNotAsked) {
  ChunkPool pool(kDefaultChunkSize);
  {
    auto holder = std::make_shared<FakeHolder>();
    const ChunkPool::HolderRegistration registered = pool.Register(holder);
  }
  auto dropped = std::make_shared<FakeHolder>();
  std::optional<ChunkPool::HolderRegistration> registered(pool.Register(dropped));
  dropped->Hold(pool, 1, true);
  dropped.reset();  // the registration outlives it: the pool finds nothing to ask
  ChunkBuf a = pool.TakeChunkBuf(1);
  EXPECT_EQ(pool.GetStats().live_chunks, 1) << "the dropped holder's buffer went with it";
  ChunkBuf b = pool.TakeChunkBuf(kDefaultChunkSize);
  EXPECT_EQ(pool.GetStats().live_chunks, 2);
  registered.reset();
}

}  // namespace
}  // namespace kav::proxy::broadcast
