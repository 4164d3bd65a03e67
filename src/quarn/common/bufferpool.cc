/*
 * Implements the lease and the pool behind it. Acquire takes an idle buffer under the mutex or
 * allocates a new one. A lease hands its storage back through BufferPool::Return once, either when
 * it is destroyed or when a move overwrites it. Return decides under the lock whether to keep the
 * buffer, and frees a rejected one outside the lock. Every acquire and release moves the pool's
 * active count and the shared metrics by one.
 */
#include "quarn/common/bufferpool.h"

#include <algorithm>
#include <utility>

#include "quarn/common/metrics.h"

namespace quarn::common {

PooledBuffer::PooledBuffer(PooledBuffer&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      storage_(std::move(other.storage_)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    // Gives back the buffer this lease held before taking the other's, so assigning over a live
    // lease counts exactly one release.
    Return();
    pool_ = std::exchange(other.pool_, nullptr);
    storage_ = std::move(other.storage_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void PooledBuffer::Return() {
  // Clearing pool_ first makes a repeat call, or a call on a moved-from lease, a no-op.
  BufferPool* pool = std::exchange(pool_, nullptr);
  if (pool == nullptr) return;
  pool->Return(std::move(storage_), std::exchange(capacity_, 0));
  size_ = 0;
}

BufferPool& BufferPool::Process() {
  static BufferPool pool;
  return pool;
}

PooledBuffer BufferPool::Acquire(size_t size) {
  CountAcquire();
  std::unique_ptr<char[]> storage;
  // Every small request, including size 0, gets a kDefaultBufferSize buffer; a fresh large buffer
  // is exactly `size` bytes.
  size_t capacity = kDefaultBufferSize;
  if (size <= kDefaultBufferSize) {
    std::lock_guard lock(mu_);
    if (!small_.empty()) {
      storage = std::move(small_.back());
      small_.pop_back();
    }
  } else {
    std::lock_guard lock(mu_);
    // The smallest idle buffer that fits wastes the least memory.
    auto best = large_.end();
    for (auto it = large_.begin(); it != large_.end(); ++it) {
      // With idle capacities of 1 MiB and 2 MiB, a 100 KiB request takes the 1 MiB buffer.
      if (it->capacity >= size && (best == large_.end() || it->capacity < best->capacity)) best = it;
    }
    if (best != large_.end()) {
      storage = std::move(best->storage);
      capacity = best->capacity;
      // large_bytes_ sums only the idle large buffers, so it drops when one is lent out.
      large_bytes_ -= capacity;
      large_.erase(best);
    }
  }
  if (!storage) {
    capacity = std::max(size, kDefaultBufferSize);
    storage = std::make_unique_for_overwrite<char[]>(capacity);
  }
  return PooledBuffer(this, std::move(storage), capacity, size);
}

void BufferPool::Return(std::unique_ptr<char[]> storage, size_t capacity) {
  {
    std::lock_guard lock(mu_);
    // Only small leases have exactly this capacity, because a large lease is always bigger than
    // kDefaultBufferSize.
    if (capacity == kDefaultBufferSize) {
      if (small_.size() < kMaxIdleSmall) small_.push_back(std::move(storage));
    } else if (capacity <= kMaxPooledLargeCapacity && large_.size() < kMaxIdleLarge &&
               large_bytes_ + capacity <= kMaxIdleLargeBytes) {
      large_bytes_ += capacity;
      large_.push_back(LargeBuffer{std::move(storage), capacity});
    }
  }
  // A buffer that was not kept is freed here, outside the lock.
  storage.reset();
  CountRelease();
}

size_t BufferPool::IdleSmall() const {
  std::lock_guard lock(mu_);
  return small_.size();
}

size_t BufferPool::IdleLarge() const {
  std::lock_guard lock(mu_);
  return large_.size();
}

// The gauge moves by one per lease rather than being set from one pool's count, so it stays the
// process-wide number of lent buffers even when tests build pools of their own.
void BufferPool::CountAcquire() {
  active_.fetch_add(1, std::memory_order_relaxed);
  CacheMetrics& m = Metrics();
  m.buffer_pool_allocations.Increment();
  m.buffer_pool_size.Increment();
}

void BufferPool::CountRelease() {
  active_.fetch_sub(1, std::memory_order_relaxed);
  CacheMetrics& m = Metrics();
  m.buffer_pool_releases.Increment();
  m.buffer_pool_size.Decrement();
}

}  // namespace quarn::common
