// The node-local cache store: values under string keys, kept inline in their metadata record (up
// to the inline threshold), in a raw file of their own, or, after compaction, in a segment file.
//
// NewStorageWithConfig builds the whole engine in a fixed order: data directory, metadata
// database, the process's descriptor cache, segment manager, raw-file manager, start-up recovery
// (run to its end), deletion queue, compactor, cleaner and, with a disk budget, access updater.
// Close stops them in reverse. A failed set-up step closes what the earlier steps opened.
//
// Thread-safe: any number of tasks may Put, Get, DeleteKey and list at once, for the same or
// different keys. Every change of a key's records is one atomic write batch, made under the key's
// stripe lock (read the old record, write the new), so concurrent writers of one key neither
// double-count the running total nor leak a replaced raw file; what a write implies (queueing the
// replaced raw file, the running total, the segment delete index) happens only after its batch is
// written. Calls block on disk I/O. After Close every operation fails with ErrStorageClosed();
// Close waits for the operations in flight and the background tasks; nothing is freed before the
// store itself is destroyed.
// Streams returned by Get are the caller's; they hold a descriptor reference and the file's shared
// lock until destroyed, and may outlive the store.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "quarn/storage/access_updater.h"
#include "quarn/storage/cleaner.h"
#include "quarn/storage/maintenance/compactor.h"
#include "quarn/storage/maintenance/deletion.h"
#include "quarn/storage/io/disk_space.h"
#include "quarn/storage/io/fd_cache.h"
#include "quarn/storage/io/files.h"
#include "quarn/storage/io/files_reader.h"
#include "quarn/storage/meta/keys.h"
#include "quarn/storage/meta/metadata.h"
#include "quarn/storage/segment/segment_manager.h"
#include "quarn/storage/storage_config.h"
#include "quarn/storage/meta/storage_gate.h"
#include "quarn/storage/meta/storage_key_locks.h"
#include "quarn/storage/storage_metrics.h"
#include "quarn/storage/io/storage_readers.h"
#include "records.pb.h"

namespace quarn::storage {

// One entry of a value listing.
struct KeyValue {
  std::string key;
  std::string value;
};

// One page of a listing. `next_key` is the last listed key when `more` is set (pass it back as the
// start key of the next page), else empty.
template <typename T>
struct ListPage {
  std::vector<T> entries;
  std::string next_key;
  bool more = false;
};

class Storage {
 public:
  // Builds and opens the engine. Unset fields get their defaults; those of inline_threshold,
  // compact_threshold, segment_size and fd_cache_size are also written back into `config`.
  // `clock` must outlive the store; it decides expiry, access times and row times.
  static kav::Result<std::unique_ptr<Storage>> NewStorageWithConfig(
      StorageConfig& config, kav::Clock& clock = kav::SystemClock());

  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage();

  // Stops the components in reverse order of their start, after the operations in flight have
  // ended. Idempotent. Open segments are left as they are; the next start validates them.
  void Close();

  // Stores everything `value` yields under `key`, replacing what was there; ttl_seconds > 0 makes
  // the value expire that many seconds from now. Blocks until the value is written.
  kav::Result<void> Put(std::string_view key, Reader& value, int64_t ttl_seconds);

  // A stream of the value of `key`, or of bytes start..end of it (both inclusive; end 0 means to
  // the end of the value; a range starting at or past the end yields no bytes). nullptr when the
  // key is absent or expired. When a value's file cannot be opened because the value just moved
  // (compaction, a replacing put, a deletion), the key's new record is followed.
  kav::Result<std::unique_ptr<Reader>> Get(std::string_view key, int64_t start = 0,
                                           int64_t end = 0);

  // Removes `key`; removing an absent key succeeds.
  kav::Result<void> DeleteKey(std::string_view key);

  // Keys under `prefix` after `start_key` (exclusive), in key order, skipping expired records;
  // limit <= 0 lists them all. An empty prefix means every key, an empty start the first key.
  kav::Result<ListPage<std::string>> ListKeysWithPagination(std::string_view prefix,
                                                            std::string_view start_key, int limit);
  // As ListKeysWithPagination, with each value read whole; a value that cannot be read is listed
  // empty.
  kav::Result<ListPage<KeyValue>> ListKeyValuesWithPagination(std::string_view prefix,
                                                              std::string_view start_key,
                                                              int limit);

  // Counts one deleted entry of `deleted_bytes` in the delete index of a segment; an empty path
  // does nothing. A failure is logged, not returned.
  void UpdateDeleteIndex(std::string_view segment_path, int64_t deleted_bytes);

  // What the store takes on disk as far as a disk budget is concerned: the larger of the running
  // total (the live values) and the bytes of the raw files and segments on disk, which also count
  // what is dead but not reclaimed yet (queued raw files, dead segment entries). RocksDB's own
  // files are not counted: they are sized for the volume and stay a small allowance.
  int64_t DiskFootprint() const;
  // Asks the recompactor to reclaim dead segment bytes now (the store is over its budget).
  void RequestReclaim() {
    if (compactor_) compactor_->RequestReclaim();
  }

  // Expires the record of `key` while it still names raw file `raw_file_path` (gone or damaged),
  // taking its length off the running total. Failures are logged.
  void PurgeDanglingRawFile(std::string_view key, const std::string& raw_file_path);

  kav::Clock& GetClock() const { return clock_; }
  const StorageConfig& Config() const { return config_; }

 private:
  friend class Cleaner;
  friend class AccessUpdater;
  friend class StorageInternals;

  // The key's stripe lock: hold it across reading a record and writing its replacement or removal.
  [[nodiscard]] std::unique_lock<std::mutex> LockKey(std::string_view key) {
    return key_locks_.Lock(key);
  }
  // The stripes of several keys at once, for background writers of many records (see KeyLocks).
  [[nodiscard]] std::vector<std::unique_lock<std::mutex>> LockKeys(
      std::span<const std::string> keys) {
    return key_locks_.LockAll(keys);
  }

  // The components, for the background tasks that serve this store (cleaner, access updater) and
  // for tests (storage_internals.h); callers outside the engine never reach them. The references
  // stay valid for the life of the store; after Close their calls fail.
  MetaDB& Meta() const { return *meta_; }
  FileManager& Files() const { return *file_manager_; }
  DeletionQueue& Deletions() const { return *deletion_queue_; }
  SegmentManager& Segments() const { return *segment_manager_; }
  Cleaner& GetCleaner() const { return *cleaner_; }

  Storage(StorageConfig config, kav::Clock& clock);

  // The set-up steps after the directory exists; each failure is returned as the store's error.
  kav::Result<void> Open();

  // The record under "!meta/" + key as stored, or nothing.
  kav::Result<std::optional<std::string>> ReadRecord(std::string_view key, bool fill_cache);
  bool Expired(const proto::ValueMessage& record) const;
  // Writes the record (and, for a raw value, its compaction row and, with a disk budget, its
  // access entry) in one batch under the key's stripe. Returns the record it replaced.
  kav::Result<std::optional<proto::ValueMessage>> CommitRecord(std::string_view key,
                                                               const std::string& encoded,
                                                               const RawFileWrite* raw,
                                                               kav::Clock::TimePoint now);
  // What CommitRemoval found: whether a record was there, and the record when it decoded.
  struct Removal {
    bool found = false;
    std::optional<proto::ValueMessage> record;
  };
  // Deletes the key's record and access entries in one batch under the key's stripe, counting and
  // logging a failure on `metrics`.
  kav::Result<Removal> CommitRemoval(std::string_view key, OperationMetrics& metrics);
  // Opens `window` of a live record's value; the record's inline bytes are moved into the stream.
  kav::Result<std::unique_ptr<Reader>> OpenValue(std::string_view key, proto::ValueMessage& record,
                                                 ValueWindow window);
  // Adds to `batch` the removal of the key's current access entry and then either a new access
  // entry at `access_time` or, without one, the removal of the key's access index row.
  // REQUIRES: the key's stripe held.
  void AddAccessUpdate(rocksdb::WriteBatch& batch, std::string_view key,
                       std::optional<AccessTime> access_time);
  // What a replaced or removed record leaves behind: the running total, its raw file (queued for
  // deletion), or its segment entry (counted in the delete index). Call only after the batch that
  // removed the record was written.
  void ReleaseRecord(std::string_view key, const std::optional<proto::ValueMessage>& record,
                     std::string_view queue_failure_message);
  // The scan behind both listings: visits each live record under `prefix` after `start_key` (a
  // null record for one that does not decode), making one entry of each. `label_types` labels the
  // metrics with the type of the records met.
  template <typename Entry, typename Visit>
  kav::Result<ListPage<Entry>> ScanRecords(std::string_view operation, std::string_view op_name,
                                           std::string_view prefix, std::string_view start_key,
                                           int limit, bool label_types, Visit visit);
  // With a disk budget, holds a put while the footprint is above kBudgetHoldRatio of the budget
  // (eviction and reclaiming are asked for at once), for at most kBudgetHoldLimit: the bytes on
  // disk stay near the budget however fast puts come, as long as reclaiming can keep up.
  void WaitForBudget(std::string_view key);
  // Removes a raw file that no record names (its record's batch failed).
  void RemoveUnreferencedFile(const std::string& path);

  StorageConfig config_;
  kav::Clock& clock_;
  OperationGate gate_;
  KeyLocks key_locks_;
  std::mutex close_mu_;  // serialises Close calls

  // Components in the order of their start; destroyed (after Close) in reverse.
  std::unique_ptr<DiskSpace> disk_space_;
  std::unique_ptr<MetaDB> meta_;
  std::shared_ptr<FdCache> fd_cache_;
  std::unique_ptr<SegmentManager> segment_manager_;
  std::unique_ptr<FileManager> file_manager_;
  std::unique_ptr<DeletionQueue> deletion_queue_;
  std::unique_ptr<Compactor> compactor_;
  std::unique_ptr<Cleaner> cleaner_;
  std::unique_ptr<AccessUpdater> access_updater_;
};

}  // namespace quarn::storage
