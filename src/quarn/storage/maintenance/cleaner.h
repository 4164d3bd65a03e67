// The store's cleaner: the expiry sweep, least-recently-used eviction under a disk budget, and
// pruning of old access entries; its opening scan sets the record store's running total.
//
// Start computes the running total with a full scan of the metadata database on the calling task
// (the store's set-up waits for it) and, in the same scan, finds raw files that nothing names any
// more (what a crash, an eviction that found the file in use, or the database's own time-to-live
// left behind). Then one background task runs, every cleanup interval: the expiry sweep, which
// finds such files too; with a disk budget, eviction when the store's disk footprint nears it
// (also at once when a put Kicks it); and, at most once a day, pruning of access entries older
// than 30 days.
//
// An unnamed raw file is removed only when it was last written more than kOrphanMinAge before a
// listing taken ahead of the scan, so a file that a put is still writing (or is about to name in
// its record) is never taken for one, and only after the metadata log is synced, so the change
// that left it unnamed cannot come back after a power cut.
//
// Every record removal is a RecordChange (record_store.h): the record is read again under its
// key's stripe and removed only if it still qualifies, and what the removal implies (queueing or
// removing its raw file, counting its segment entry as deleted, lowering the total) happens only
// after its batch was written. So a put that races with a sweep or an eviction is never lost and
// the total is adjusted once.
//
// Thread-safe: TotalSize and Stats may be called from any task at any time. The run
// functions (CleanupExpiredKeys, EnforceDiskLimit, EvictLRUKeys, CleanupOldBuckets) may be called
// from any task; runs are serialised. Start and Close are called once each by the store that owns
// the cleaner; Close is idempotent and waits for the task (warning when that takes over 5 s).
// Calls block on database I/O.
#pragma once

#include <rocksdb/iterator.h>
#include <rocksdb/write_batch.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/task_group.h"
#include "quarn/storage/maintenance/wakeup.h"
#include "records.pb.h"

namespace quarn::storage {

class DiskBudget;
class RecordChange;
class RecordStore;
struct StoredRecord;

struct CleanerStats {
  int64_t cleaned_keys = 0;  // records removed by the expiry sweep
  int64_t evicted_keys = 0;  // records removed by eviction
};

class Cleaner {
 public:
  // How often access entries are pruned, and the age beyond which they go.
  static constexpr std::chrono::hours kBucketCleanupInterval{24};
  static constexpr std::chrono::hours kBucketCleanupThreshold{720};
  // Unnamed raw files written less than this ago are left alone: a put may still be naming them.
  static constexpr std::chrono::minutes kOrphanMinAge{5};
  // Database changes of one run are written in batches of about this many operations.
  static constexpr uint32_t kBatchOperations = 1000;
  // Eviction goes down to this share of the budget.
  static constexpr double kEvictionTargetRatio = 0.9;
  // Live values below this share of the budget are never evicted for bytes that only wait to be
  // reclaimed.
  static constexpr double kEvictionFloorRatio = 0.75;

  // `records` and `budget` must outlive the cleaner; a budget without a maximum turns eviction
  // off. `request_reclaim` asks for dead segment bytes to be reclaimed now (may be empty). The
  // sweep runs every `interval` (positive). `clock` decides expiry, the age of access entries and
  // unnamed files, and when pruning is due.
  Cleaner(RecordStore& records, const DiskBudget& budget, std::function<void()> request_reclaim,
          std::chrono::nanoseconds interval, kav::Clock& clock);
  Cleaner(const Cleaner&) = delete;
  Cleaner& operator=(const Cleaner&) = delete;
  ~Cleaner();

  // Computes the running total on the calling task, then starts the background task.
  void Start();
  // Stops the background task and waits for it. Idempotent.
  void Close();

  // The sum of the value lengths of all records of the store (RecordStore::TotalSize).
  int64_t TotalSize() const;
  CleanerStats Stats() const;
  // Returns once Start has computed the first total.
  void WaitForInitialization() const;

  // One expiry sweep: removes every record whose expiry has passed and every record that does not
  // decode, and the raw files that nothing names (see the header comment). Returns the number of
  // records removed.
  int64_t CleanupExpiredKeys();
  // Once the store's disk footprint (DiskBudget::Footprint) is above kEvictionStartRatio of the
  // budget, asks for dead bytes to be reclaimed and evicts live values until the footprint would
  // be at 90 % of the budget, and at least those above it, but never the live values below
  // kEvictionFloorRatio of the budget.
  void EnforceDiskLimit();
  // Wakes the task for a disk-limit check now. Never blocks.
  void Kick() { kick_.Notify(); }
  // Evicts records in the order of their last recorded access until at least `target_bytes` of
  // values are gone (or none are left). Returns the number of records evicted.
  int64_t EvictLRUKeys(int64_t target_bytes);
  // Deletes access entries of hours before now - `older_than`. Returns how many.
  int64_t CleanupOldBuckets(std::chrono::nanoseconds older_than);

 private:
  // What one access key of the eviction led to.
  enum class EvictionStep { kEvicted, kOrphan, kSkipped };

  void CleanupLoop(const kav::Context& ctx);
  // EvictLRUKeys without taking run_mu_. REQUIRES: run_mu_ held.
  int64_t Evict(int64_t target_bytes);
  // The full scan of Start: the running total, and the raw files that no row names.
  void CalculateTotalSize();
  // The base names of the raw files last written more than kOrphanMinAge before `now`, listed
  // before the scan that tells which of them are named: a file written after the listing is no
  // candidate.
  std::vector<std::string> ListOldRawFiles(kav::Clock::TimePoint now) const;
  // Adds the base name of the raw file that `record` names, if any, to `named`.
  static void NoteRecordFile(const proto::ValueMessage& record, std::unordered_set<std::string>& named);
  // Adds the raw file that a deletion-queue or compaction-index row names, if `key` is one.
  static void NoteQueuedFile(std::string_view key, std::string_view value,
                             std::unordered_set<std::string>& named);
  // Adds every raw file that the deletion queue's and the compaction index's rows name, read
  // through the sweep's own iterator (so from the same snapshot as its records). False when the
  // iterator failed.
  static bool NoteQueuedFiles(rocksdb::Iterator& it, std::unordered_set<std::string>& named);
  // Removes the `candidates` that are not in `named`, once the metadata log is synced.
  void RemoveUnnamedFiles(const std::vector<std::string>& candidates,
                          const std::unordered_set<std::string>& named);
  // Removes the record of `key` if it is still expired at `now` (or does not decode), with its
  // access entries. Returns the removed record's value length, or nothing when nothing went.
  std::optional<int64_t> ExpireRecord(const std::string& key, int64_t now);
  // Evicts the record that `access_key` stands for, if that is still its current access and the
  // record is live at `now`. Access keys without a record are added to `orphans` for deletion.
  // `evicted_bytes` grows by the value length of an evicted record.
  EvictionStep EvictByAccessKey(const std::string& access_key, const std::string& key, int64_t now,
                                rocksdb::WriteBatch& orphans, int64_t& evicted_bytes);
  // The record of `key` as `change` reads it, or nothing (logged) when the read failed.
  std::optional<StoredRecord> ReadRecord(RecordChange& change, const std::string& key);
  // Writes `batch` when it holds anything, logs a failure, and clears it.
  void WriteAndClear(rocksdb::WriteBatch& batch, std::string_view failure_message);
  bool Closing() const { return tasks_.Ctx()->Done(); }

  RecordStore& records_;
  const DiskBudget& budget_;
  const std::function<void()> request_reclaim_;
  const std::chrono::nanoseconds interval_;
  const int64_t max_disk_usage_;
  kav::Clock& clock_;
  std::atomic<bool> initialized_{false};
  std::atomic<int64_t> cleaned_keys_{0};
  std::atomic<int64_t> evicted_keys_{0};

  Wakeup kick_;              // a disk-limit check is wanted, or Close
  std::mutex run_mu_;        // serialises the runs
  std::mutex lifecycle_mu_;  // guards started_ and closed_
  bool started_ = false;
  bool closed_ = false;
  // The loop's task; its context is the close signal. Last: the task uses everything above.
  kav::TaskGroup tasks_;
};

}  // namespace quarn::storage
