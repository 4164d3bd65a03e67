// Body bytes of a broadcast and the items of a listener's queue.
//
// A broadcast copies each piece of body once, into a ChunkBytes that every listener shares (the
// bytes never change after the copy), so fan-out to N readers costs one copy per chunk, not N. The
// storage comes from a process-wide pool of kDefaultChunkSize buffers; the last holder of a chunk
// gives its buffer back by dropping its reference, so a chunk can be neither leaked nor returned
// twice. Pieces larger than kDefaultChunkSize get storage of their own, freed, not pooled, at release.
//
// Thread-safe: ChunkBytes is immutable and its references may be dropped on any thread; the pool
// takes a short lock, never blocks on I/O, and lives until the process ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kav::proxy::broadcast {

// Capacity of a pooled buffer, and the piece size a producer reads by default.
inline constexpr size_t kDefaultChunkSize = 65536;

class ChunkPool;

// Immutable bytes of one chunk. Made only by ChunkPool::Copy; shared as ChunkData.
class ChunkBytes {
  struct Passkey {};

 public:
  ChunkBytes(Passkey, ChunkPool* pool, std::unique_ptr<char[]> storage, size_t capacity,
             size_t size)
      : pool_(pool), storage_(std::move(storage)), capacity_(capacity), size_(size) {}
  ChunkBytes(const ChunkBytes&) = delete;
  ChunkBytes& operator=(const ChunkBytes&) = delete;
  ~ChunkBytes();  // gives the storage back to its pool

  std::string_view View() const { return {storage_.get(), size_}; }
  size_t Size() const { return size_; }
  // Bytes of memory this chunk holds (a pooled buffer's full capacity).
  size_t Capacity() const { return capacity_; }

 private:
  friend class ChunkPool;
  ChunkPool* const pool_;
  std::unique_ptr<char[]> storage_;
  const size_t capacity_;
  const size_t size_;
};

using ChunkData = std::shared_ptr<const ChunkBytes>;

// One item of a listener's queue: a data chunk, or the final item, which has no data and carries
// the outcome (no error for a body that ended plainly).
struct Chunk {
  ChunkData data;
  std::optional<Error> err;

  bool IsFinal() const { return data == nullptr; }
  std::string_view Bytes() const { return data ? data->View() : std::string_view(); }
};

class ChunkPool {
 public:
  // Idle buffers kept for reuse; beyond that released buffers are freed.
  static constexpr size_t kMaxIdle = 256;

  ChunkPool() = default;
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  // The pool every broadcast uses.
  static ChunkPool& Process();

  // A chunk holding a copy of `bytes`: a pooled buffer when they fit in kDefaultChunkSize, storage
  // of exactly their size otherwise, no storage at all when they are empty.
  ChunkData Copy(std::string_view bytes);

  struct Stats {
    int64_t live_chunks = 0;  // chunks made and not yet released
    int64_t live_bytes = 0;   // memory those chunks hold (Capacity)
    size_t idle = 0;          // pooled buffers waiting for reuse
  };
  Stats GetStats() const;

 private:
  friend class ChunkBytes;
  void Release(std::unique_ptr<char[]> storage, size_t capacity);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> idle_;  // each of capacity kDefaultChunkSize
  std::atomic<int64_t> live_chunks_{0};
  std::atomic<int64_t> live_bytes_{0};
};

}  // namespace kav::proxy::broadcast
