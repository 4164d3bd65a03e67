// The one place where the store's "!meta/" records change, and the rules every change follows.
//
// A RecordChange holds the stripes of the keys it changes from its construction to its Commit:
// whoever reads a key's record to decide what to write holds the stripe across the read and the
// write, so two writers of one key never both act on the same old record. Many keys' stripes are
// taken at once in ascending stripe order (KeyLocks::LockAll), and nobody waits for a stripe while
// holding one taken otherwise. Commit writes the change's batch atomically and only then, after
// letting the stripes go, applies what the change implies: the running total of live value bytes,
// and the release of each replaced or removed record's value (its raw file queued for deletion or,
// during eviction, removed at once when no reader holds it; its segment entry counted in the
// segment's delete index). A batch that fails to write implies nothing, so no value is released
// while a record still names it and no total counts a change that did not happen.
//
// The put, delete and purge of the store, the cleaner's expiry sweep and eviction, and the access
// updater all change records through here. Compaction and recompaction commit under the same
// stripes (Locks) with compare-and-swap merges of their own.
//
// Thread-safe: any number of changes may run at once, for the same or different keys. Calls block
// on database I/O, and a RecordChange's construction on the stripes it takes. The metadata
// database, the raw-file manager, the deletion queue and the freed-space signal must outlive the
// store; after the database closed every read and commit fails.
#pragma once

#include <rocksdb/write_batch.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarn/storage/meta/keys.h"
#include "quarn/storage/meta/storage_key_locks.h"
#include "records.pb.h"

namespace quarn::storage {

class DeletionQueue;
class FileManager;
class MetaDB;
class SpaceFreed;

// A key's record as stored at one moment.
struct StoredRecord {
  enum class Kind { kAbsent, kUndecodable, kDecoded };
  Kind kind = Kind::kAbsent;
  proto::ValueMessage record;  // for kDecoded

  bool Present() const { return kind != Kind::kAbsent; }
  bool Decoded() const { return kind == Kind::kDecoded; }
};

// How a replaced or removed record lets its value go once its change was committed.
enum class ReleaseMode {
  kQueue,      // a raw file is queued for deletion; a segment entry is counted dead
  kRemoveNow,  // a raw file is removed at once unless a reader holds it (then queued)
  kCountOnly,  // only the running total: the value's file is gone or damaged already
};

class RecordStore {
 public:
  // `freed`, when set, is notified whenever a commit released value bytes.
  RecordStore(MetaDB& meta, FileManager& files, DeletionQueue& deletions, SpaceFreed* freed);
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // The record of `key` as stored, read without a stripe: it may change at once.
  kav::Result<std::optional<std::string>> ReadEncoded(std::string_view key, bool fill_cache) const;

  // The sum of the value lengths of all records, as far as commits and SetTotalSize reported it.
  int64_t TotalSize() const { return total_size_.load(std::memory_order_relaxed); }
  // Sets the total from a full scan (at start, before any change runs).
  void SetTotalSize(int64_t total) { total_size_.store(total, std::memory_order_relaxed); }
  // Adds `delta` (negative to lower) for a record written outside a RecordChange (tests).
  void UpdateSize(int64_t delta) { total_size_.fetch_add(delta, std::memory_order_relaxed); }

  // Expires the record of `key` while it still names raw file `raw_file_path` (gone or damaged),
  // taking its length off the running total. Failures are logged.
  void PurgeDanglingRawFile(std::string_view key, const std::string& raw_file_path);

  // The stripes, for the compaction and recompaction commits.
  KeyLocks& Locks() { return key_locks_; }
  MetaDB& Meta() const { return meta_; }
  FileManager& Files() const { return files_; }

 private:
  friend class RecordChange;

  // What one committed change implies for a record it replaced or removed: where its value is
  // (not the value itself, which an inline record carries) and how to let it go.
  struct PendingRelease {
    std::string key;
    int value_type = 0;
    std::string raw_file_path;
    std::string segment_path;
    int64_t length = 0;
    ReleaseMode mode = ReleaseMode::kQueue;
    std::string_view queue_failure_message;
  };
  void Release(const PendingRelease& release);
  // Counts one dead entry of `bytes` in the delete index of a segment; an empty path does
  // nothing. A failure is logged, not returned.
  void CountDeadEntry(std::string_view segment_path, int64_t bytes);

  MetaDB& meta_;
  FileManager& files_;
  DeletionQueue& deletions_;
  SpaceFreed* const freed_;
  KeyLocks key_locks_;
  std::atomic<int64_t> total_size_{0};
};

// One atomic change of the records of one or more keys, under their stripes (see above). Used by
// one task; the stripes are let go by Commit or, when the change is dropped, by the destructor.
class RecordChange {
 public:
  // Takes the stripe of `key`.
  RecordChange(RecordStore& store, std::string_view key);
  // Takes the stripes of all `keys` at once, in ascending stripe order.
  RecordChange(RecordStore& store, std::span<const std::string> keys);
  RecordChange(const RecordChange&) = delete;
  RecordChange& operator=(const RecordChange&) = delete;

  // The record of `key` as stored now; it stays so until Commit. REQUIRES: `key`'s stripe held.
  kav::Result<StoredRecord> Read(std::string_view key);

  // The batch that Commit writes.
  rocksdb::WriteBatch& Batch() { return batch_; }
  // Adds to the batch the removal of the key's current access entry and then either a new access
  // entry at `access_time` or, without one, the removal of the key's access index row.
  void SetAccess(std::string_view key, std::optional<AccessTime> access_time);

  // Once committed: the running total grows by `bytes` (a new record's value length).
  void Adds(int64_t bytes) { added_bytes_ += bytes; }
  // Once committed: `previous` (the record this change replaces or removes) lets its value go as
  // `mode` says, and its length leaves the running total. A record that is absent or does not
  // decode was never counted and names nothing to release. `queue_failure_message` is logged
  // when the deletion queue refuses its raw file.
  void Releases(std::string_view key, const StoredRecord& previous, ReleaseMode mode,
                std::string_view queue_failure_message);

  // Writes the batch (nothing to write succeeds), lets the stripes go and then applies what was
  // announced by Adds and Releases. A failed write applies nothing. Call once.
  kav::Result<void> Commit();

 private:
  RecordStore& store_;
  std::vector<std::unique_lock<std::mutex>> held_;
  rocksdb::WriteBatch batch_;
  int64_t added_bytes_ = 0;
  std::vector<RecordStore::PendingRelease> releases_;
};

}  // namespace quarn::storage
