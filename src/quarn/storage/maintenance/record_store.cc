/*
 * Applies changes to stored records while keeping the accounting that depends on them consistent.
 * A RecordChange holds the key stripes for its lifetime, reads and decodes records, and collects
 * batch writes, access-index updates and the releases of the values being replaced. Commit writes
 * the batch, drops the stripes, and moves the running size by added minus released bytes. It then
 * carries out each release: a segment entry is counted dead in its delete index, and a raw file is
 * removed or queued for deletion. Nothing is released unless the batch write succeeded.
 */
#include "quarn/storage/maintenance/record_store.h"

#include "base/log.h"
#include "quarn/storage/io/files.h"
#include "quarn/storage/maintenance/deletion.h"
#include "quarn/storage/maintenance/space_freed.h"
#include "quarn/storage/meta/merge.h"
#include "quarn/storage/meta/metadata.h"

namespace quarn::storage {

namespace {

namespace log = kav::log;

// A missing key leaves kind at its default. A value that fails to parse is kUndecodable, and
// Releases skips it.
StoredRecord Decode(const std::optional<std::string>& stored) {
  StoredRecord out;
  if (!stored) return out;
  out.kind = out.record.ParseFromString(*stored) ? StoredRecord::Kind::kDecoded
                                                 : StoredRecord::Kind::kUndecodable;
  return out;
}

}  // namespace

RecordStore::RecordStore(MetaDB& meta, FileManager& files, DeletionQueue& deletions,
                         SpaceFreed* freed)
    : meta_(meta), files_(files), deletions_(deletions), freed_(freed) {}

kav::Result<std::optional<std::string>> RecordStore::ReadEncoded(std::string_view key,
                                                                 bool fill_cache) const {
  return meta_.Get(MakeMetadataKey(key), CreateReadOptions(false, fill_cache));
}

void RecordStore::CountDeadEntry(std::string_view segment_path, int64_t bytes) {
  // A record with no segment has nothing to count. A failed merge is only logged, which leaves the
  // entry dead but uncounted.
  if (segment_path.empty()) return;
  if (auto merged = meta_.Merge(MakeDeleteIndexKey(segment_path), MakeDeleteIndexOperand(1, bytes));
      !merged) {
    log::Error("storage.updateDeleteIndex: failed to merge delete index entry",
               {{"segment", segment_path}, {"error", merged.error()}});
  }
}

void RecordStore::PurgeDanglingRawFile(std::string_view key, const std::string& raw_file_path) {
  // Under the stripe, so that the length taken off the running total is that of the very record
  // the purge expires.
  RecordChange change(*this, key);
  auto stored = change.Read(key);
  if (!stored) {
    log::Error("storage.purgeDanglingRawFile: failed to read record",
               {{"key", key}, {"error", stored.error()}});
    return;
  }
  // The purge goes ahead only if the record still names this same raw file.
  if (!stored->Decoded() || stored->record.value_type() != proto::RAW_FILE ||
      stored->record.raw_file_path() != raw_file_path) {
    return;  // the record moved on: nothing to purge
  }
  auto operand = MakeRawFilePurgeOperand(raw_file_path);
  if (!operand) {
    log::Error("storage.purgeDanglingRawFile: failed to build purge operand",
               {{"key", key}, {"error", operand.error()}});
    return;
  }
  change.Batch().Merge(MakeMetadataKey(key), *operand);
  // kCountOnly takes the length off the running size at commit but removes and queues nothing.
  change.Releases(key, *stored, ReleaseMode::kCountOnly, "");
  if (auto committed = change.Commit(); !committed) {
    log::Error("storage.purgeDanglingRawFile: failed to purge dangling key",
               {{"key", key}, {"error", committed.error()}});
  }
}

void RecordStore::Release(const PendingRelease& release) {
  // kCountOnly releases do nothing here; Commit has already subtracted their length.
  if (release.mode == ReleaseMode::kCountOnly) return;
  if (release.value_type == proto::SEGMENT) {
    CountDeadEntry(release.segment_path, release.length);
    return;
  }
  const std::string& path = release.raw_file_path;
  if (release.value_type != proto::RAW_FILE || path.empty()) return;
  // Only kRemoveNow tries to remove the file at once. Every other raw-file release, and any failed
  // removal, goes to the deletion queue.
  if (release.mode == ReleaseMode::kRemoveNow) {
    auto removed = files_.Remove(path);
    if (removed) return;
    // A reader holds it (or the removal failed): the deletion queue retries, so no file is left
    // that nothing names.
    if (!kav::Is(removed.error(), ErrFileLocked())) {
      log::Error("cleaner: failed to delete raw file during LRU eviction",
                 {{"key", release.key}, {"file", path}, {"error", removed.error()}});
    }
  }
  if (auto queued = deletions_.Add(path); !queued) {
    log::Error(release.queue_failure_message,
               {{"key", release.key}, {"file", path}, {"error", queued.error()}});
  }
}

RecordChange::RecordChange(RecordStore& store, std::string_view key) : store_(store) {
  held_.push_back(store.key_locks_.Lock(key));
}

RecordChange::RecordChange(RecordStore& store, std::span<const std::string> keys)
    : store_(store), held_(store.key_locks_.LockAll(keys)) {}

kav::Result<StoredRecord> RecordChange::Read(std::string_view key) {
  KAV_ASSIGN_OR_RETURN(std::optional<std::string> stored, store_.ReadEncoded(key, false));
  return Decode(stored);
}

void RecordChange::SetAccess(std::string_view key, std::optional<AccessTime> access_time) {
  // The index key names the key's current bucketed access key. That key is deleted before the new
  // one is written, so each record keeps at most one access entry.
  const std::string index_key = MakeBucketedAccessIndexKey(key);
  // A failed read only leaves the old access key behind; eviction drops it as stale later.
  if (auto current = store_.meta_.Get(index_key, CreateReadOptions(false, false));
      current && *current) {
    batch_.Delete(**current);
  }
  if (!access_time) {
    batch_.Delete(index_key);
    return;
  }
  const std::string access_key = MakeBucketedAccessKey(key, *access_time);
  batch_.Put(access_key, "");
  batch_.Put(index_key, access_key);
}

void RecordChange::Releases(std::string_view key, const StoredRecord& previous, ReleaseMode mode,
                            std::string_view queue_failure_message) {
  if (!previous.Decoded()) return;
  const proto::ValueMessage& record = previous.record;
  releases_.push_back({.key = std::string(key),
                       .value_type = record.value_type(),
                       .raw_file_path = record.raw_file_path(),
                       .segment_path = record.segment_path(),
                       .length = record.value_length(),
                       .mode = mode,
                       .queue_failure_message = queue_failure_message});
}

kav::Result<void> RecordChange::Commit() {
  // An empty batch skips the write. A failed write returns at once, so no size change or release
  // is applied and the stripes are still held.
  if (batch_.Count() > 0) KAV_RETURN_IF_ERROR(store_.meta_.Write(batch_));
  // The stripes are dropped before the releases, so file removals and queue additions run outside
  // the lock.
  held_.clear();
  int64_t released_bytes = 0;
  for (const RecordStore::PendingRelease& release : releases_)
    released_bytes += release.length;
  // For example, 1000 bytes added and 400 released moves the size by +600.
  store_.UpdateSize(added_bytes_ - released_bytes);
  for (const RecordStore::PendingRelease& release : releases_) store_.Release(release);
  // SpaceFreed is notified only when some bytes were released.
  if (released_bytes > 0 && store_.freed_ != nullptr) store_.freed_->Notify();
  releases_.clear();
  added_bytes_ = 0;
  return {};
}

}  // namespace quarn::storage
