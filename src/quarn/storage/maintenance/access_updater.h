// Records when each key was last read, so that eviction under a disk budget goes oldest first.
//
// Reads only offer a note {key, Unix second} to a bounded queue and never wait: a full queue drops
// the note (and counts it). The updater's own task passes each note through a gate, which keeps
// the last recorded time of up to `buffer_size` keys and lets a note through only when it lies
// more than `delay` after that time (so a hot key costs one database rewrite per delay), and writes
// the notes let through once every `interval`, in batches: for each key the access key its index
// row names is deleted, and a new access key of the note's hour and second and the index row
// pointing at it are put, under the key's stripe and only while the key has a record.
//
// Thread-safe: Update, UpdateNow and Flush may be called from any task; Update and UpdateNow never
// block. Flush blocks until every note queued before it is written. Start and Stop are called once
// each by the owning store; Stop writes everything still queued before it returns, and is
// idempotent. The record store and the clock must outlive the updater.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "base/channel.h"
#include "base/clock.h"
#include "base/lru.h"
#include "base/sync.h"
#include "base/task_group.h"

namespace quarn::storage {

class RecordStore;

class AccessUpdater {
 public:
  // Pending writes are flushed once they reach this many database operations.
  static constexpr uint32_t kBatchOperations = 1000;
  // Keys written per batch (three operations each), under their stripes.
  static constexpr size_t kKeysPerBatch = kBatchOperations / 3;

  // `records` must outlive the updater. `delay` is the least time between two recorded accesses
  // of one key; `interval` the time between batch writes; `buffer_size` the queue's capacity and
  // the number of keys the gate remembers (at least 1).
  AccessUpdater(RecordStore& records, size_t buffer_size, std::chrono::nanoseconds interval,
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
  // Returns once every note queued before the call is written (at once when not running).
  void Flush();

 private:
  struct Note {
    std::string key;
    int64_t unix_seconds = 0;
  };
  struct FlushRequest {
    std::shared_ptr<kav::Event> done;
  };
  // One queue carries both, so a flush request is served after every note queued before it.
  using Message = std::variant<Note, FlushRequest>;

  void Run();
  // Lets the note into the pending batch when the key's last recorded access is more than `delay_`
  // older (or unknown). Runs on the task only.
  void Gate(Note note);
  // Writes the pending batch. Runs on the task only.
  void FlushBatch();

  RecordStore& records_;
  const std::chrono::nanoseconds interval_;
  const std::chrono::nanoseconds delay_;
  kav::Clock& clock_;
  kav::Channel<Message> queue_;
  kav::LruCache<std::string, int64_t> last_recorded_;  // the gate; used by the task only
  std::unordered_map<std::string, int64_t> pending_;   // key -> access second; the task only

  std::mutex lifecycle_mu_;  // guards started_ and stopped_
  bool started_ = false;
  bool stopped_ = false;
  kav::TaskGroup tasks_;  // last: its task uses everything above
};

}  // namespace quarn::storage
