#include "quarn/storage/cleaner.h"

namespace quarn::storage {

Cleaner::Cleaner(Storage& storage, std::chrono::nanoseconds interval, int64_t max_disk_usage,
                 kav::Clock& clock)
    : storage_(storage),
      interval_(interval),
      max_disk_usage_(max_disk_usage > 0 ? max_disk_usage : 0),
      clock_(clock) {}

Cleaner::~Cleaner() { Close(); }

void Cleaner::Start() {
  initialized_.store(true, std::memory_order_release);
  initialized_.notify_all();
}

void Cleaner::Close() { closed_.store(true, std::memory_order_release); }

CleanerStats Cleaner::Stats() const {
  return {cleaned_keys_.load(std::memory_order_relaxed),
          evicted_keys_.load(std::memory_order_relaxed)};
}

void Cleaner::WaitForInitialization() const {
  initialized_.wait(false, std::memory_order_acquire);
}

}  // namespace quarn::storage
