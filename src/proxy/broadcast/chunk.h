// Body bytes of a broadcast, the items of a listener's queue, and the memory they take.
//
// A producer takes a ChunkBuf from the pool (GetChunkBuf, or TakeChunkBuf under the pool's bound),
// reads body bytes into it and shares it, unchanged from then on, as a ChunkBytes that every
// listener holds a reference to: fan-out to N readers costs no copy per reader. Storage comes from
// a process-wide pool of kDefaultChunkSize buffers; the last holder of a buffer gives it back by
// dropping it (PutChunkBuf), so a buffer can be neither leaked nor returned twice. Pieces larger
// than kDefaultChunkSize get storage of their own, freed, not pooled, at release.
//
// Buffers are mapped from the system (mmap) rather than taken from the heap: a heap keeps what was
// freed in per-thread arenas, and chunks that one thread fills and others release would leave every
// arena holding its own peak, far past the bound, long after the chunks are gone. The pool counts the
// bytes its live buffers hold (their capacity), which is all the memory that broadcasts hold, and
// keeps them under a bound without ever making a producer wait for a reader: when a buffer would
// pass it, TakeChunkBuf asks the registered holders (broadcasts, as ChunkHolder) to cut off the
// readers that hold the most unread bytes, releasing what those held, until the buffer fits. The
// process's pool takes its bound from the machine (ProcessLimit). Idle pooled buffers (at most
// kMaxIdle) are not counted.
//
// Thread-safe: ChunkBytes is immutable and its references may be dropped on any thread; the pool
// takes short locks and never blocks on I/O or on a reader. The process's pool lives until the
// process ends; another pool must outlive its buffers and its holders' registrations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kav::proxy::broadcast {

// Capacity of a pooled buffer, and the piece size a producer reads by default.
inline constexpr size_t kDefaultChunkSize = 65536;

class ChunkPool;

// Pages mapped for one buffer, unmapped when dropped.
struct UnmapPages {
  size_t bytes = 0;
  void operator()(char* data) const;
};
using ChunkStorage = std::unique_ptr<char, UnmapPages>;

// A buffer of the pool that one owner writes into. Move-only; dropping it gives it back.
class ChunkBuf {
 public:
  ChunkBuf() = default;
  ChunkBuf(ChunkBuf&& other) noexcept;
  ChunkBuf& operator=(ChunkBuf&& other) noexcept;
  ChunkBuf(const ChunkBuf&) = delete;
  ChunkBuf& operator=(const ChunkBuf&) = delete;
  ~ChunkBuf() { Reset(); }

  std::span<char> Span() { return {storage_.get(), size_}; }
  std::string_view View() const { return {storage_.get(), size_}; }
  size_t Size() const { return size_; }
  // Bytes of memory the buffer holds (a pooled buffer's full capacity), counted by its pool.
  size_t Capacity() const { return capacity_; }
  // Keeps the first `n` bytes (n at most Size()); the memory held stays the same.
  void Truncate(size_t n) { size_ = n < size_ ? n : size_; }

 private:
  friend class ChunkPool;
  ChunkBuf(ChunkPool* pool, ChunkStorage storage, size_t capacity, size_t size)
      : pool_(pool), storage_(std::move(storage)), capacity_(capacity), size_(size) {}
  void Reset();

  ChunkPool* pool_ = nullptr;  // null when the buffer has no storage
  ChunkStorage storage_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// Immutable bytes of one chunk, shared as ChunkData by every listener of a broadcast.
class ChunkBytes {
 public:
  explicit ChunkBytes(ChunkBuf buf) : buf_(std::move(buf)) {}
  ChunkBytes(const ChunkBytes&) = delete;
  ChunkBytes& operator=(const ChunkBytes&) = delete;

  std::string_view View() const { return buf_.View(); }
  size_t Size() const { return buf_.Size(); }
  size_t Capacity() const { return buf_.Capacity(); }

 private:
  const ChunkBuf buf_;
};

using ChunkData = std::shared_ptr<const ChunkBytes>;

// The bytes of a filled buffer as a chunk that listeners share.
inline ChunkData ShareChunk(ChunkBuf buf) { return std::make_shared<const ChunkBytes>(std::move(buf)); }

// One item of a listener's queue: a data chunk, or the final item, which has no data and carries
// the outcome (no error for a body that ended plainly).
struct Chunk {
  ChunkData data;
  std::optional<Error> err;

  bool IsFinal() const { return data == nullptr; }
  std::string_view Bytes() const { return data ? data->View() : std::string_view(); }
  // Drops this holder's reference to the data (its buffer goes back to the pool when it was the
  // last); a final item is left as it is.
  void Release() { data.reset(); }
};

// What holds chunks on behalf of readers and can give them back by cutting a reader off: a
// broadcast, for the readers of its queues. Called by the pool with none of the pool's locks held.
class ChunkHolder {
 public:
  virtual ~ChunkHolder() = default;
  // The unread bytes held for the reader the bound would cut off first (the one holding the most of
  // those that fell behind the pace of their fetch); 0 when no reader may be cut off.
  virtual size_t LargestCuttable() = 0;
  // Cuts that reader off and releases what it held; false when there was none any more.
  virtual bool CutOffLargest() = 0;
};

class ChunkPool {
 public:
  // Idle buffers kept for reuse; beyond that released buffers are freed.
  static constexpr size_t kMaxIdle = 256;
  // Past this share of the bound (numerator / 4), the pool counts as crowded.
  static constexpr size_t kCrowdedQuarters = 3;
  // The process's bound: a fraction of the machine's physical memory, never below the floor.
  static constexpr size_t kProcessLimitFraction = 128;
  static constexpr size_t kProcessLimitFloor = size_t{64} << 20;

  // Live buffers together stay within `limit_bytes` as far as cutting readers off keeps them there
  // when they are taken with TakeChunkBuf.
  explicit ChunkPool(size_t limit_bytes = SIZE_MAX)
      : limit_(limit_bytes), crowded_at_(limit_bytes / 4 * kCrowdedQuarters) {}
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  // The pool every broadcast of the process uses, bounded by ProcessLimit().
  static ChunkPool& Process();
  // Physical memory / kProcessLimitFraction, at least kProcessLimitFloor.
  static size_t ProcessLimit();

  // A buffer of `size` bytes: pooled (capacity kDefaultChunkSize) when they fit, storage of exactly
  // `size` otherwise, no storage at all for 0. Never waits: its bytes count toward the bound, which
  // it may pass.
  ChunkBuf GetChunkBuf(size_t size);
  // As GetChunkBuf, but first, while the buffer would take the live bytes past the bound, cuts off
  // the reader of the registered holders that holds the most unread bytes (ChunkHolder). Never
  // waits: when no reader may be cut off, the buffer is taken past the bound.
  ChunkBuf TakeChunkBuf(size_t size);
  // Whether the live bytes have reached the share of the bound past which paced fetches read only
  // into empty queues (kCrowdedShare of the limit).
  bool Crowded() const { return live_bytes_now_.load(std::memory_order_relaxed) >= crowded_at_; }

  // A holder's place among those TakeChunkBuf may cut readers off from; removed when dropped.
  class HolderRegistration {
   public:
    HolderRegistration() = default;
    HolderRegistration(HolderRegistration&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), place_(other.place_) {}
    HolderRegistration& operator=(HolderRegistration&&) = delete;
    HolderRegistration(const HolderRegistration&) = delete;
    HolderRegistration& operator=(const HolderRegistration&) = delete;
    ~HolderRegistration();

   private:
    friend class ChunkPool;
    HolderRegistration(ChunkPool* pool, std::list<std::weak_ptr<ChunkHolder>>::iterator place)
        : pool_(pool), place_(place) {}
    ChunkPool* pool_ = nullptr;
    std::list<std::weak_ptr<ChunkHolder>>::iterator place_;
  };
  HolderRegistration Register(std::weak_ptr<ChunkHolder> holder);

  // A chunk holding a copy of `bytes` (GetChunkBuf, then the copy).
  ChunkData Copy(std::string_view bytes);

  size_t Limit() const { return limit_; }

  struct Stats {
    int64_t live_chunks = 0;  // buffers handed out and not yet given back
    int64_t live_bytes = 0;   // memory those buffers hold (Capacity)
    int64_t peak_bytes = 0;   // the most live_bytes ever was
    size_t idle = 0;          // pooled buffers waiting for reuse
    int64_t cut_offs = 0;     // readers cut off to keep the bound
  };
  Stats GetStats() const;

 private:
  friend class ChunkBuf;

  static size_t CapacityFor(size_t size) { return size <= kDefaultChunkSize ? kDefaultChunkSize : size; }
  // REQUIRES: mu_ held.
  bool Fits(size_t capacity) const { return live_bytes_ == 0 || live_bytes_ + capacity <= limit_; }
  // Counts a buffer of `capacity` as live. REQUIRES: mu_ held.
  void Count(size_t capacity);
  // Idle storage for a buffer of `capacity`, or null when it must be allocated. REQUIRES: mu_ held.
  ChunkStorage TakeIdle(size_t capacity);
  // Asks the holders to cut off the reader with the most unread bytes that may be cut; false when
  // none may be. REQUIRES: no lock of the pool held.
  bool CutOffLargestReader();
  ChunkBuf Make(ChunkStorage storage, size_t capacity, size_t size);
  // Gives a buffer's storage back: pooled when it has the pooled capacity and the pool has room.
  void PutChunkBuf(ChunkStorage storage, size_t capacity);

  const size_t limit_;
  const size_t crowded_at_;
  std::atomic<size_t> live_bytes_now_{0};  // live_bytes_, for Crowded without the lock
  std::atomic<int64_t> cut_offs_{0};
  mutable std::mutex mu_;
  // REQUIRES for every field below: mu_ held.
  std::vector<ChunkStorage> idle_;  // each of capacity kDefaultChunkSize
  int64_t live_chunks_ = 0;
  size_t live_bytes_ = 0;
  size_t peak_bytes_ = 0;

  // Taken alone: a holder is asked with neither lock held.
  std::mutex holders_mu_;
  std::list<std::weak_ptr<ChunkHolder>> holders_;  // REQUIRES: holders_mu_ held
};

}  // namespace kav::proxy::broadcast
