// Records when each key was last read, so that eviction under a disk budget goes oldest first.
//
// TO BE COMPLETED: this is the interface the store opens, feeds and closes the updater through.
// Notes are accepted and dropped; no task runs and nothing is written yet. The gate, the queue and
// the batched writes of access keys come with the updater's own change, behind this same interface.
//
// Thread-safe: Update, UpdateNow and Flush may be called from any task; Update and UpdateNow never
// block. Start and Stop are called once each by the owning store; Stop is idempotent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/clock.h"

namespace quarn::storage {

class Storage;

class AccessUpdater {
 public:
  // `storage` must outlive the updater. `delay` is the least time between two recorded accesses
  // of one key; `interval` the time between batch writes; `buffer_size` the queue's capacity.
  AccessUpdater(Storage& storage, size_t buffer_size, std::chrono::nanoseconds interval,
                std::chrono::nanoseconds delay, kav::Clock& clock);
  AccessUpdater(const AccessUpdater&) = delete;
  AccessUpdater& operator=(const AccessUpdater&) = delete;
  ~AccessUpdater();

  void Start();
  // Writes every pending note, then stops the task. Idempotent.
  void Stop();

  // Queues an access of `key` at `unix_seconds` without waiting; a full queue drops the note.
  void Update(std::string_view key, int64_t unix_seconds);
  // Update at the current second.
  void UpdateNow(std::string_view key);
  // Returns once every note queued before the call is written (at once when stopped).
  void Flush();

 private:
  Storage& storage_;
  const size_t buffer_size_;
  const std::chrono::nanoseconds interval_;
  const std::chrono::nanoseconds delay_;
  kav::Clock& clock_;
};

}  // namespace quarn::storage
