// The persistent deletion queue: files of the data directory (replaced raw files, recompacted
// segments) are removed in the background, after the record that named them has changed.
//
// Add writes one row "!del/<20-digit ns>/<path>" into the metadata database, so the queue survives
// restarts. One background task (Start) runs a processing pass soon after rows were added (passes
// at least kMinPassGap apart, back to back while passes come back full) and at least every process
// interval: it takes the oldest rows, removes each file whose per-path lock it can take for writing
// without waiting (a file being read or written is skipped and retried on a later pass), and
// deletes the rows of the files that are gone, every row of such a path among those it read, in
// one write batch. So the queue keeps up with the writers that fill it. Every hour rows older than the prune age are given up (the row
// goes, the file stays); every five minutes the queue depth is reported.
//
// Thread-safe. Add may be called from any thread, before Start and after Stop, as long as the
// metadata database is open (afterwards it fails with ErrStorageClosed). Stop cancels the task and
// joins it; rows still queued stay for the next start. The queue is not restarted after Stop.
// The MetaDB and the clock must outlive the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "quarn/storage/io/file_system.h"
#include "quarn/storage/meta/metadata.h"
#include "quarn/storage/maintenance/wakeup.h"

namespace quarn::storage {

struct DeletionConfig {
  int batch_size = 0;                          // most rows one pass takes; must be positive
  std::chrono::nanoseconds process_interval{};  // between passes; must be positive
  std::chrono::nanoseconds prune_age{};         // rows older than this are given up
  FileSystem* fs = nullptr;                     // what removes the files; null: the system's
};

// Called (on the queue's task) with each file a pass removed and the bytes it took on disk.
using RemovalObserver = std::function<void(const std::string& path, int64_t bytes)>;

class DeletionQueue {
 public:
  static constexpr std::chrono::milliseconds kMinPassGap{5};
  // Pruning and depth reports have fixed periods.
  static constexpr std::chrono::hours kPruneInterval{1};
  static constexpr std::chrono::minutes kDepthReportInterval{5};
  // Prune deletes are written in batches of this many.
  static constexpr int kPruneBatchSize = 100;

  // Builds the queue; starts nothing. `clock` stamps rows and decides their age.
  DeletionQueue(MetaDB& meta, DeletionConfig config, kav::Clock& clock = kav::SystemClock(),
                RemovalObserver on_removed = nullptr);
  DeletionQueue(const DeletionQueue&) = delete;
  DeletionQueue& operator=(const DeletionQueue&) = delete;
  ~DeletionQueue() { Stop(); }

  // Starts the background task; the first pass comes one interval later. Fails for a non-positive
  // batch size or interval, and after Stop. A second Start does nothing.
  kav::Result<void> Start();

  // Cancels the background task and waits for it to end. Idempotent.
  void Stop();

  // Queues `file_path` for removal: one row, written with default (unsynced) write options.
  // Fails with "empty filepath" (writing nothing) or the database's error.
  kav::Result<void> Add(std::string_view file_path);

  // Rows of the queue, parsable or not.
  kav::Result<int64_t> GetQueueDepth();

  // One processing pass, one pruning run and one depth report, as the background task runs them.
  // Call them directly only on a queue that is not started (passes must not overlap).
  // Returns the number of rows the pass read.
  size_t ProcessBatch();
  void PruneOldEntries();
  void ReportDepth();

  // Counted since the queue was built; a row counts once its delete was written.
  int64_t Processed() const { return processed_.load(std::memory_order_relaxed); }
  int64_t Failed() const { return failed_.load(std::memory_order_relaxed); }
  int64_t Pruned() const { return pruned_.load(std::memory_order_relaxed); }

 private:
  // The background task: waits for the earliest of the three periodic jobs, or the cancellation.
  void Run(const kav::Context& ctx);
  // Stop began: passes end early.
  bool Stopping() const { return tasks_.Ctx()->Done(); }
  // Whether the path's row may go: the file was removed now or was already gone.
  bool TryDelete(const std::string& path);

  MetaDB& meta_;
  const DeletionConfig config_;
  kav::Clock& clock_;
  const RemovalObserver on_removed_;
  Wakeup wake_;                // rows were added, or Stop

  std::atomic<int64_t> processed_{0};
  std::atomic<int64_t> failed_{0};
  std::atomic<int64_t> pruned_{0};

  std::mutex lifecycle_mu_;  // guards started_ and stopped_
  bool started_ = false;
  bool stopped_ = false;
  kav::TaskGroup tasks_;  // last: its task uses everything above; Stop cancels its context
};

}  // namespace quarn::storage
