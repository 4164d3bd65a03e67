// One published immutable value that many threads read without a lock, and one thread at a time
// replaces: the ring's current snapshot.
//
// Why not std::atomic<std::shared_ptr>: libstdc++ 12 implements it with a lock bit whose release
// in load() is relaxed, so a reader's copy of the pointer is not ordered before the next store's
// write of it (a data race by the memory model, reported by ThreadSanitizer, and a real one on
// weakly ordered CPUs). This cell uses two slots instead: readers announce themselves on the
// active slot and copy it; a writer fills the other slot once its readers have left, then makes
// it the active one. Readers never wait for a writer; a writer waits only for readers that are
// copying one shared_ptr out of the slot it is about to replace.
//
// Thread-safe. Load never blocks (it retries only when a store flipped the slots under it); Store
// blocks on other stores and, briefly, on readers of the slot it replaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace quarn::ring {

template <typename T>
class SnapshotCell {
 public:
  explicit SnapshotCell(std::shared_ptr<const T> initial) { slots_[0] = std::move(initial); }
  SnapshotCell(const SnapshotCell&) = delete;
  SnapshotCell& operator=(const SnapshotCell&) = delete;

  std::shared_ptr<const T> Load() const {
    while (true) {
      const int slot = active_.load(std::memory_order_seq_cst);
      readers_[slot].fetch_add(1, std::memory_order_seq_cst);
      // Still the active slot after announcing: no store can overwrite it until we leave. Seeing
      // it active again after it was replaced means the store that refilled it has finished.
      if (active_.load(std::memory_order_seq_cst) == slot) {
        std::shared_ptr<const T> value = slots_[slot];
        readers_[slot].fetch_sub(1, std::memory_order_release);
        return value;
      }
      readers_[slot].fetch_sub(1, std::memory_order_release);
    }
  }

  void Store(std::shared_ptr<const T> value) {
    std::shared_ptr<const T> replaced;  // released after the lock, outside the readers' way
    std::lock_guard lock(store_mu_);
    const int next = 1 - active_.load(std::memory_order_relaxed);
    // Readers of `next` arrived before the last store flipped away from it, or saw it inactive
    // and are about to leave without touching it.
    while (readers_[next].load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    replaced = std::exchange(slots_[next], std::move(value));
    active_.store(next, std::memory_order_seq_cst);
  }

 private:
  std::mutex store_mu_;
  std::shared_ptr<const T> slots_[2];
  std::atomic<int> active_{0};
  mutable std::atomic<int64_t> readers_[2] = {0, 0};
};

}  // namespace quarn::ring
