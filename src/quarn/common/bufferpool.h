// Reusable byte buffers for every copy of value bytes (raw-file and segment writes, puts, RPC
// streams), so that a copy costs no allocation in the steady state.
//
// Acquire(size) lends a buffer of exactly `size` bytes (contents unspecified) as a PooledBuffer,
// a move-only lease whose destructor gives the buffer back: the one release, which cannot be
// forgotten or run twice. Sizes up to kDefaultBufferSize share buffers of that capacity; larger
// sizes reuse large buffers of at least their size. The pool keeps a bounded number of idle
// buffers, so a burst of large requests does not pin its memory for the life of the process.
//
// Thread-safe. Acquire never blocks on I/O. A pool must outlive every lease it handed out; the
// process pool (Process(), used by AcquireBuffer) lives until the process ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace quarn::common {

inline constexpr size_t kDefaultBufferSize = 65536;

class BufferPool;

class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& other) noexcept;
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { Return(); }

  char* data() const { return storage_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::span<char> span() const { return {storage_.get(), size_}; }

 private:
  friend class BufferPool;
  PooledBuffer(BufferPool* pool, std::unique_ptr<char[]> storage, size_t capacity, size_t size)
      : pool_(pool), storage_(std::move(storage)), capacity_(capacity), size_(size) {}
  void Return();

  BufferPool* pool_ = nullptr;
  std::unique_ptr<char[]> storage_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

class BufferPool {
 public:
  // Idle buffers kept: small ones by count, large ones by count and total bytes; a large buffer
  // above kMaxPooledLargeCapacity is freed on release instead of kept.
  static constexpr size_t kMaxIdleSmall = 256;
  static constexpr size_t kMaxIdleLarge = 16;
  static constexpr size_t kMaxIdleLargeBytes = 64u << 20;
  static constexpr size_t kMaxPooledLargeCapacity = 16u << 20;

  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // The process-wide pool; it also keeps the quarn_buffer_pool_* metrics.
  static BufferPool& Process();

  PooledBuffer Acquire(size_t size);

  // Buffers lent and not yet returned.
  int64_t ActiveBuffers() const { return active_.load(std::memory_order_relaxed); }
  // Idle buffers held for reuse (for tests).
  size_t IdleSmall() const;
  size_t IdleLarge() const;

 private:
  friend class PooledBuffer;
  void Return(std::unique_ptr<char[]> storage, size_t capacity);
  void CountAcquire();
  void CountRelease();

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> small_;  // each of capacity kDefaultBufferSize
  struct LargeBuffer {
    std::unique_ptr<char[]> storage;
    size_t capacity;
  };
  std::vector<LargeBuffer> large_;
  size_t large_bytes_ = 0;
  std::atomic<int64_t> active_{0};
};

// A buffer of `size` bytes from the process pool.
inline PooledBuffer AcquireBuffer(size_t size) { return BufferPool::Process().Acquire(size); }

}  // namespace quarn::common
