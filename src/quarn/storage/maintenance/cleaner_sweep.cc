// The cleaner's expiry sweep.
#include <chrono>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "quarn/common/metrics.h"
#include "quarn/storage/maintenance/cleaner.h"
#include "quarn/storage/maintenance/record_store.h"
#include "quarn/storage/meta/keys.h"
#include "quarn/storage/meta/metadata.h"
#include "quarn/storage/meta/utils.h"

namespace quarn::storage {

namespace log = kav::log;
using std::chrono::steady_clock;

int64_t Cleaner::CleanupExpiredKeys() {
  std::lock_guard run(run_mu_);
  const auto start = steady_clock::now();
  common::CacheMetrics& metrics = common::Metrics();
  metrics.cleaner_runs.WithLabelValues("ttl").Increment();
  // One current time for the whole sweep.
  const int64_t now = kav::UnixSeconds(clock_.Now());

  // Listed before the iterator takes its snapshot: see RemoveUnnamedFiles. Puts run meanwhile, and
  // only the system's clock, which stamps the files they write, tells theirs apart.
  const std::vector<std::string> old_files = ListOldRawFiles(kav::SystemClock().Now());
  auto it = records_.Meta().NewIterator(CreateReadOptions(false, false));
  if (!it) {
    log::Error("cleaner: failed to start TTL cleanup", {{"error", it.error()}});
    return 0;
  }
  std::unordered_set<std::string> named;
  const bool queued_read = NoteQueuedFiles(**it, named);
  int64_t cleaned = 0;
  int64_t bytes_freed = 0;
  bool interrupted = false;
  const rocksdb::Slice prefix(kMetadataKeyPrefix.data(), kMetadataKeyPrefix.size());
  for ((*it)->Seek(prefix); (*it)->Valid() && (*it)->key().starts_with(prefix); (*it)->Next()) {
    if (Closing()) {
      log::Info("cleaner: cleanup interrupted by shutdown");
      interrupted = true;
      break;
    }
    const std::string_view value = (*it)->value().ToStringView();
    proto::ValueMessage record;
    const bool decoded = record.ParseFromArray(value.data(), static_cast<int>(value.size()));
    if (decoded) {
      NoteRecordFile(record, named);
      if (record.expiry() <= 0) continue;
      const bool expired = IsExpired(record, now);
      log::Debug("cleaner: checking expiry", {{"key", ExtractUserKey((*it)->key().ToStringView())},
                                              {"expiry", record.expiry()},
                                              {"now", now},
                                              {"expired", expired}});
      if (!expired) continue;
    }
    // The scan only spotted a candidate; the removal decides again under the key's stripe.
    if (std::optional<int64_t> freed =
            ExpireRecord(std::string(ExtractUserKey((*it)->key().ToStringView())), now)) {
      ++cleaned;
      bytes_freed += *freed;
    }
  }
  const bool scanned = !interrupted && (*it)->status().ok();
  if (!interrupted && !scanned) {
    log::Error("cleaner: TTL cleanup scan failed", {{"error", FromRocksDB((*it)->status())}});
  }
  // Only a whole scan tells which files nothing names.
  if (scanned && queued_read) RemoveUnnamedFiles(old_files, named);
  // Every removal counted here was written (and taken off the total), interrupted or not.
  cleaned_keys_.fetch_add(cleaned, std::memory_order_relaxed);
  if (interrupted) return cleaned;

  const auto elapsed = steady_clock::now() - start;
  common::ObserveMs(metrics.cleaner_duration.WithLabelValues("ttl"), elapsed);
  metrics.cleaner_keys_deleted.WithLabelValues("ttl", "expired")
      .Increment(static_cast<double>(cleaned));
  metrics.cleaner_bytes_freed.WithLabelValues("ttl").Increment(static_cast<double>(bytes_freed));
  log::Info("cleaner: TTL cleanup completed",
            {{"cleaned", cleaned},
             {"bytes_freed", bytes_freed},
             {"duration_ms", common::WholeMilliseconds(elapsed)}});
  return cleaned;
}

std::optional<int64_t> Cleaner::ExpireRecord(const std::string& key, int64_t now) {
  RecordChange change(records_, key);
  const std::optional<StoredRecord> stored = ReadRecord(change, key);
  if (!stored || !stored->Present()) return std::nullopt;
  // A put since the scan replaced the record with one that has not expired.
  if (stored->Decoded() && !IsExpired(stored->record, now)) return std::nullopt;
  if (stored->Decoded()) {
    log::Debug("cleaner: deleting expired key",
               {{"key", key}, {"expiry", stored->record.expiry()}, {"now", now}});
  }
  change.Batch().Delete(MakeMetadataKey(key));
  change.SetAccess(key, std::nullopt);
  // A record that did not decode was never counted in the total and names nothing to release.
  change.Releases(key, *stored, ReleaseMode::kQueue,
                  "cleaner: failed to queue raw file for deletion");
  if (auto committed = change.Commit(); !committed) {
    log::Error("cleaner: failed to write deletion batch",
               {{"key", key}, {"error", committed.error()}});
    return std::nullopt;
  }
  return stored->Decoded() ? stored->record.value_length() : 0;
}

}  // namespace quarn::storage
