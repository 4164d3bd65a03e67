/*
 * Tests the pool's size classes, its reuse and best fit, its one release per lease, its idle
 * bounds, its thread isolation and its metrics. Most tests build their own BufferPool so that the
 * idle and active counts start at zero. The metrics are process-wide, so checks on them compare
 * differences from a value read at the start.
 */
#include "quarn/common/bufferpool.h"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/metrics/registry.h"
#include "quarn/common/metrics.h"

namespace quarn::common {
namespace {

TEST(BufferPool, SizesUpTo64KiBShareTheSmallBuffersLargerOnesTheLargePool) {
  BufferPool pool;
  struct Case {
    size_t size;
    size_t want_capacity;
  };
  const Case cases[] = {
      {0, kDefaultBufferSize},
      {1, kDefaultBufferSize},
      {kDefaultBufferSize, kDefaultBufferSize},
      {kDefaultBufferSize + 1, kDefaultBufferSize + 1},
      {1 << 20, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    PooledBuffer buf = pool.Acquire(c.size);
    EXPECT_EQ(buf.size(), c.size);
    EXPECT_EQ(buf.capacity(), c.want_capacity);
    EXPECT_EQ(buf.span().size(), c.size);
    // Writing the full length checks that the lease really spans `size` bytes.
    if (c.size > 0) std::memset(buf.data(), 0xab, buf.size());  // the whole length is usable
  }
  // Each lease ends with its loop iteration, so the requests for 0, 1 and 64 KiB reuse a single
  // small buffer.
  EXPECT_EQ(pool.IdleSmall(), 1u);  // the three small requests took turns with one buffer
  // The 64 KiB + 1 buffer goes idle. The 1 MiB request finds no idle buffer that large and
  // allocates one, and both are then kept.
  EXPECT_EQ(pool.IdleLarge(), 2u);  // the idle 64 KiB + 1 buffer was too small for 1 MiB
}

TEST(BufferPool, ReleasedBuffersAreReusedAndLargeRequestsTakeOneThatFits) {
  BufferPool pool;
  const char* small_storage = nullptr;
  {
    PooledBuffer a = pool.Acquire(100);
    small_storage = a.data();
  }
  // The temporary lease takes the same storage back, because one small buffer is idle.
  EXPECT_EQ(pool.Acquire(kDefaultBufferSize).data(), small_storage);

  const char* big_storage = nullptr;
  {
    PooledBuffer big = pool.Acquire(1 << 20);
    big_storage = big.data();
  }
  {
    // A smaller large request reuses the 1 MiB buffer; its length is what was asked.
    PooledBuffer reuse = pool.Acquire(kDefaultBufferSize + 1);
    // The only idle large buffer is the 1 MiB one, and its capacity covers the request, so it is
    // lent again.
    EXPECT_EQ(reuse.data(), big_storage);
    EXPECT_EQ(reuse.size(), kDefaultBufferSize + 1);
  }
  // A request larger than every idle buffer gets a new one of its own size.
  PooledBuffer larger = pool.Acquire(2 << 20);
  EXPECT_NE(larger.data(), big_storage);
  // A freshly allocated large buffer gets no rounding: its capacity is the request.
  EXPECT_EQ(larger.capacity(), size_t{2} << 20);
}

TEST(BufferPool, TheLeaseReleasesExactlyOnceThroughMovesAndAssignments) {
  BufferPool pool;
  CacheMetrics& metrics = Metrics();
  const double releases_before = metrics.buffer_pool_releases.Value();
  const double allocations_before = metrics.buffer_pool_allocations.Value();
  {
    PooledBuffer a = pool.Acquire(10);
    EXPECT_EQ(pool.ActiveBuffers(), 1);
    PooledBuffer b = std::move(a);  // moved-from lease releases nothing
    EXPECT_EQ(pool.ActiveBuffers(), 1);
    PooledBuffer c = pool.Acquire(20);
    EXPECT_EQ(pool.ActiveBuffers(), 2);
    c = std::move(b);  // assignment releases c's old buffer, keeps b's
    EXPECT_EQ(pool.ActiveBuffers(), 1);
    std::vector<PooledBuffer> held;
    held.push_back(std::move(c));
    held.push_back(pool.Acquire(1 << 17));
    EXPECT_EQ(pool.ActiveBuffers(), 2);
  }
  EXPECT_EQ(pool.ActiveBuffers(), 0);
  // The three acquires are 10, 20 and 128 KiB. The three releases are c's old buffer on assignment
  // and the two leases in the vector. The moved-from a, b and c count nothing.
  EXPECT_EQ(metrics.buffer_pool_allocations.Value() - allocations_before, 3);
  EXPECT_EQ(metrics.buffer_pool_releases.Value() - releases_before, 3);
}

TEST(BufferPool, IdleBuffersAreBounded) {
  BufferPool pool;
  {
    std::vector<PooledBuffer> held;
    // Holding every lease at once forces kMaxIdleSmall + 10 distinct small buffers, so ten of them
    // must be freed on release.
    for (size_t i = 0; i < BufferPool::kMaxIdleSmall + 10; ++i) held.push_back(pool.Acquire(1));
    // Sixteen idle 1 MiB buffers take 16 MiB, well under kMaxIdleLargeBytes, so the count bound is
    // what drops the extra four. The buffer above kMaxPooledLargeCapacity is never kept.
    for (size_t i = 0; i < BufferPool::kMaxIdleLarge + 4; ++i) held.push_back(pool.Acquire(1 << 20));
    held.push_back(pool.Acquire(BufferPool::kMaxPooledLargeCapacity + 1));
  }
  EXPECT_EQ(pool.IdleSmall(), BufferPool::kMaxIdleSmall);
  EXPECT_EQ(pool.IdleLarge(), BufferPool::kMaxIdleLarge);
  EXPECT_EQ(pool.ActiveBuffers(), 0);
}

TEST(BufferPool, ConcurrentLeasesNeverShareABuffer) {
  BufferPool pool;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::jthread> threads;
  std::atomic<int> corrupted{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // One round in three asks for a distinct large size, so best-fit reuse across varied
        // capacities runs alongside the 512-byte small leases.
        const size_t size = (i % 3 == 0) ? kDefaultBufferSize + 1 + static_cast<size_t>(i) : 512;
        PooledBuffer buf = pool.Acquire(size);
        // Each thread fills its lease with its own index, so a foreign byte at any sampled offset
        // means two leases shared storage.
        std::memset(buf.data(), t, buf.size());
        for (size_t j = 0; j < buf.size(); j += 97) {
          if (buf.data()[j] != static_cast<char>(t)) corrupted.fetch_add(1);
        }
      }
    });
  }
  // Clearing the jthreads joins them all before the checks.
  threads.clear();
  EXPECT_EQ(corrupted.load(), 0);
  EXPECT_EQ(pool.ActiveBuffers(), 0);
}

TEST(BufferPool, ProcessPoolKeepsTheGaugeOfLentBuffers) {
  CacheMetrics& metrics = Metrics();
  const double before = metrics.buffer_pool_size.Value();
  {
    PooledBuffer a = AcquireBuffer(1);
    PooledBuffer b = AcquireBuffer(1 << 20);
    // The gauge rises by one per lease, whatever the lease's size.
    EXPECT_EQ(metrics.buffer_pool_size.Value() - before, 2);
  }
  EXPECT_EQ(metrics.buffer_pool_size.Value(), before);
  EXPECT_NE(kav::metrics::RenderText().find("quarn_buffer_pool_size"), std::string::npos);
}

}  // namespace
}  // namespace quarn::common
