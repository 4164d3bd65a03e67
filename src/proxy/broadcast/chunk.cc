#include "proxy/broadcast/chunk.h"

#include <cstring>
#include <utility>

namespace kav::proxy::broadcast {

ChunkBytes::~ChunkBytes() {
  if (pool_ != nullptr) pool_->Release(std::move(storage_), capacity_);
}

ChunkPool& ChunkPool::Process() {
  static ChunkPool pool;
  return pool;
}

ChunkData ChunkPool::Copy(std::string_view bytes) {
  if (bytes.empty()) {
    return std::make_shared<const ChunkBytes>(ChunkBytes::Passkey{}, nullptr, nullptr, 0, 0);
  }
  std::unique_ptr<char[]> storage;
  // Only buffers of exactly the pooled capacity are ever reused, so a pooled buffer always fits.
  size_t capacity = bytes.size() <= kDefaultChunkSize ? kDefaultChunkSize : bytes.size();
  if (capacity == kDefaultChunkSize) {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      storage = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!storage) storage = std::make_unique_for_overwrite<char[]>(capacity);
  std::memcpy(storage.get(), bytes.data(), bytes.size());
  live_chunks_.fetch_add(1, std::memory_order_relaxed);
  live_bytes_.fetch_add(static_cast<int64_t>(capacity), std::memory_order_relaxed);
  return std::make_shared<const ChunkBytes>(ChunkBytes::Passkey{}, this, std::move(storage),
                                            capacity, bytes.size());
}

void ChunkPool::Release(std::unique_ptr<char[]> storage, size_t capacity) {
  live_chunks_.fetch_sub(1, std::memory_order_relaxed);
  live_bytes_.fetch_sub(static_cast<int64_t>(capacity), std::memory_order_relaxed);
  if (capacity != kDefaultChunkSize) return;  // an oversized buffer is freed, never pooled
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(storage));
}

ChunkPool::Stats ChunkPool::GetStats() const {
  Stats stats;
  stats.live_chunks = live_chunks_.load(std::memory_order_relaxed);
  stats.live_bytes = live_bytes_.load(std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  stats.idle = idle_.size();
  return stats;
}

}  // namespace kav::proxy::broadcast
