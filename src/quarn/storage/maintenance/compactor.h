// The compactor: its workers copy raw files of at most the compaction threshold into segment files
// (see compaction.h), and, when recompaction is enabled, its recompaction loop rewrites fragmented
// segments (see recompaction.h).
//
// NewCompactorWithConfig builds it without starting anything. Start starts `compaction_threads`
// workers, numbered from 0; each runs a pass, then another at once when the pass copied something,
// else after 100 ms. A pass whose commit failed (the database refuses writes), or that met a full
// volume on a copy and stopped there, copied nothing that stays: its worker waits 1 s before the
// next, doubling up to 8 s while passes keep failing, and its passes meanwhile copy one file each;
// it logs the run once as an error with the cause, and once more when a commit that kept a copy (or
// found nothing to copy) goes through again, from which on it works as before. With a recompactor,
// Start also starts the recompaction loop, which scans once every recompaction interval (the first
// scan one interval after Start). Close cancels them all and
// waits for them: a pass or scan in progress ends at its next cancellation check and commits
// nothing, and the segments the workers held are released (left open, not finalised).
//
// Thread-safe: Start and Close may be called from any task; Close is idempotent, and a compactor
// is not started again after it. CompactFiles may be called directly (tests do) on a compactor
// whose workers are not running. The components named in the configuration are the store's and
// must outlive the compactor.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/task_group.h"
#include "quarn/storage/maintenance/compaction.h"
#include "quarn/storage/maintenance/wakeup.h"

namespace quarn::storage {

// How often the recompaction loop looks for fragmented segments when the config leaves it unset.
inline constexpr std::chrono::nanoseconds kDefaultRecompactionInterval = std::chrono::seconds(60);

class DeletionQueue;
class FileManager;
class MetaDB;
class SegmentManager;
class SegmentRecompactor;

// The compactor's settings; the store fills them from its own. The components are the store's
// and outlive the compactor; all four must be set.
struct CompactorConfig {
  MetaDB* meta_db = nullptr;
  FileManager* file_manager = nullptr;
  SegmentManager* segment_manager = nullptr;
  DeletionQueue* deletion_queue = nullptr;
  DiskSpace* disk_space = nullptr;  // optional: the volume's free-space reserve
  // Optional: purges a record whose raw file is gone or damaged (see CompactionTargets::purge).
  std::function<void(const std::string& key, const std::string& path)> purge;
  KeyLocks* key_locks = nullptr;  // optional: the store's stripes (see CompactionTargets)
  // Optional: whether the store is short of room (near its disk budget, or its volume at the
  // free-space reserve). While it is, a reclaim scan (see RequestReclaim) rewrites segments
  // regardless of age and threshold, most dead first, and compaction copies wait.
  std::function<bool()> under_pressure;
  // Optional: called after each recompaction scan, which may have retired segments (freed bytes).
  std::function<void()> on_freed;
  kav::Clock* clock = nullptr;  // decides segment ages; the system clock when null
  int compaction_threads = 0;   // file-compaction workers; <= 0 means 1
  bool enable_recompaction = false;
  double frag_threshold = 0;  // a recompactor exists only when this is above 0
  std::chrono::nanoseconds min_segment_age{0};
  int min_segments = 0;
  std::chrono::nanoseconds recompaction_interval{0};  // <= 0 means 60 s
};

class Compactor {
 public:
  static std::unique_ptr<Compactor> NewCompactorWithConfig(const CompactorConfig& config);

  Compactor(const Compactor&) = delete;
  Compactor& operator=(const Compactor&) = delete;
  ~Compactor();

  void Start();
  // Cancels the workers and the recompaction loop and waits for them. Idempotent.
  void Close();

  // Wakes the recompaction loop for a reclaim scan now (the store is short of room).
  // Does nothing without a recompactor or an under_pressure check. Never blocks.
  void RequestReclaim() { reclaim_.Notify(); }

  // One compaction pass of worker `worker` (see compaction.h), cancelled through `ctx`.
  CompactionResult CompactFiles(const kav::Context& ctx, int worker);

  int CompactionThreads() const { return compaction_threads_; }
  // The recompactor, or nullptr when recompaction is off. Owned by the compactor.
  SegmentRecompactor* Recompactor() const { return recompactor_.get(); }

 private:
  explicit Compactor(const CompactorConfig& config);

  void RunWorker(const kav::Context& ctx, int worker);
  void RunRecompactionLoop(const kav::Context& ctx);

  const CompactorConfig config_;
  const int compaction_threads_;
  const std::chrono::nanoseconds recompaction_interval_;
  const CompactionTargets targets_;
  std::unique_ptr<SegmentRecompactor> recompactor_;
  Wakeup reclaim_;  // a reclaim scan is wanted, or Close

  std::mutex lifecycle_mu_;  // guards started_ and closed_, and orders Start against Close
  bool started_ = false;
  bool closed_ = false;
  kav::TaskGroup tasks_;  // last: its threads use everything above; Close cancels its context
};

// The key and value of a compaction index row.
struct CompactionRowEntry {
  std::string key;
  std::string value;
};

// The index row that asks the compactor to copy `raw_file_path` of `user_key`, made at `now_ns`
// (Unix nanoseconds). The store writes it in the same batch as the record.
CompactionRowEntry PrepareEntryForCompaction(std::string_view user_key,
                                             std::string_view raw_file_path, int64_t now_ns);

}  // namespace quarn::storage
