// The store's cleaner: the running total of stored bytes, the expiry sweep, and least-recently-used
// eviction under a disk budget.
//
// TO BE COMPLETED: this is the interface the store opens and closes the cleaner through. Only the
// running total and the counters are live; Start computes no total yet (it starts from 0) and no
// background task runs. The sweep, the disk-limit check, eviction and bucket pruning come with the
// cleaner's own change, behind this same interface.
//
// Thread-safe: UpdateSize, TotalSize and Stats may be called from any task at any time. Start and
// Close are called once each by the store that owns the cleaner; Close is idempotent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace quarn::storage {

class Storage;

struct CleanerStats {
  int64_t cleaned_keys = 0;  // records removed by the expiry sweep
  int64_t evicted_keys = 0;  // records removed by eviction
};

class Cleaner {
 public:
  // `storage` must outlive the cleaner; max_disk_usage <= 0 means no budget.
  Cleaner(Storage& storage, std::chrono::nanoseconds interval, int64_t max_disk_usage,
          kav::Clock& clock);
  Cleaner(const Cleaner&) = delete;
  Cleaner& operator=(const Cleaner&) = delete;
  ~Cleaner();

  // Computes the running total on the calling task, then starts the background task.
  void Start();
  // Stops the background task and waits for it. Idempotent.
  void Close();

  // Adds `delta` (negative to lower) to the running total.
  void UpdateSize(int64_t delta) { total_size_.fetch_add(delta, std::memory_order_relaxed); }
  // The sum of the value lengths of all records of the store, as far as the writers reported it.
  int64_t TotalSize() const { return total_size_.load(std::memory_order_relaxed); }
  int64_t MaxDiskUsage() const { return max_disk_usage_; }
  CleanerStats Stats() const;
  // Returns once Start has computed the first total.
  void WaitForInitialization() const;

 private:
  Storage& storage_;
  const std::chrono::nanoseconds interval_;
  const int64_t max_disk_usage_;
  kav::Clock& clock_;
  std::atomic<bool> initialized_{false};
  std::atomic<int64_t> total_size_{0};
  std::atomic<int64_t> cleaned_keys_{0};
  std::atomic<int64_t> evicted_keys_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace quarn::storage
