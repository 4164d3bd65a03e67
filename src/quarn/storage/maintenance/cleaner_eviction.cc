// The cleaner's disk-limit check, least-recently-used eviction and access-bucket pruning.
#include <algorithm>
#include <chrono>

#include "base/duration.h"
#include "base/log.h"
#include "quarn/common/metrics.h"
#include "quarn/storage/maintenance/cleaner.h"
#include "quarn/storage/maintenance/disk_budget.h"
#include "quarn/storage/maintenance/record_store.h"
#include "quarn/storage/meta/keys.h"
#include "quarn/storage/meta/metadata.h"
#include "quarn/storage/meta/utils.h"

namespace quarn::storage {

namespace log = kav::log;
using std::chrono::steady_clock;

// run_mu_ keeps this from overlapping a sweep, an eviction or a pruning. At or below the eviction
// start nothing happens, not even a reclaim request.
void Cleaner::EnforceDiskLimit() {
  std::lock_guard run(run_mu_);
  if (max_disk_usage_ <= 0) return;
  const int64_t footprint = budget_.Footprint();
  if (footprint <= budget_.EvictionStart()) return;
  // Dead bytes on disk go by reclaiming them.
  if (request_reclaim_) request_reclaim_();
  // Live values go too, so that the footprint (what is on disk, dead bytes and values being
  // written included) comes down to the target before writers must wait for room. Values being
  // written and the metadata database's files need room beside the live values, so live values
  // make way for them; for dead bytes, which reclaiming removes, never the live values below
  // kEvictionFloorRatio of the budget.
  const auto budget = static_cast<double>(max_disk_usage_);
  // Both shares are truncated. With a budget of 1000, target is 900 and floor is 750.
  const auto target = static_cast<int64_t>(budget * kEvictionTargetRatio);
  const auto floor = static_cast<int64_t>(budget * kEvictionFloorRatio);
  const int64_t total = TotalSize();
  const int64_t beside = budget_.InFlight() + budget_.MetadataDiskUsage();
  // Worked: footprint 1000 (150 of it dead bytes), total 800, beside 50. The first term is
  // 800+50-900 = -50, and the min is min(100, 50) = 50, so need is 50. The live values needed for
  // dead bytes are thus capped at what stands above the floor, while room for in-flight values and
  // metadata files is taken even below it.
  const int64_t need =
      std::max(total + beside - target, std::min(footprint - target, total - floor));
  // A reclaim has already been requested, even when no live value has to go.
  if (need <= 0) return;
  const auto start = steady_clock::now();
  common::CacheMetrics& metrics = common::Metrics();
  metrics.cleaner_runs.WithLabelValues("lru").Increment();
  log::Info("cleaner: enforcing disk usage limit with LRU eviction",
            {{"current", footprint}, {"max", max_disk_usage_}, {"need_to_evict", need}});
  const int64_t evicted = Evict(need);
  common::ObserveMs(metrics.cleaner_duration.WithLabelValues("lru"), steady_clock::now() - start);
  metrics.lru_evictions.Increment(static_cast<double>(evicted));
  // The segment entries just evicted are dead bytes now.
  if (request_reclaim_) request_reclaim_();
}

// EnforceDiskLimit already holds run_mu_ and so calls Evict directly; std::mutex is not recursive,
// so taking it again there would deadlock.
int64_t Cleaner::EvictLRUKeys(int64_t target_bytes) {
  std::lock_guard run(run_mu_);
  return Evict(target_bytes);
}

int64_t Cleaner::Evict(int64_t target_bytes) {
  const auto start = steady_clock::now();
  log::Info("cleaner: starting LRU eviction",
            {{"target_bytes", target_bytes}, {"prefix", kAccessBucketPrefix}});
  auto it = records_.Meta().NewIterator(CreateReadOptions(true, false));
  if (!it) {
    log::Error("cleaner: failed to start LRU eviction", {{"error", it.error()}});
    return 0;
  }
  // One `now` is used for the whole scan, so a record that expires during the scan is still
  // evicted as live.
  const int64_t now = kav::UnixSeconds(clock_.Now());
  rocksdb::WriteBatch orphans;  // access keys without a live record behind them
  int64_t evicted = 0;
  int64_t evicted_bytes = 0;
  int64_t examined = 0;
  const rocksdb::Slice prefix(kAccessBucketPrefix.data(), kAccessBucketPrefix.size());
  // Access keys sort by the time of the access: the scan meets the least recently used first.
  for ((*it)->Seek(prefix); (*it)->Valid() && (*it)->key().starts_with(prefix); (*it)->Next()) {
    if (Closing()) {
      log::Info("cleaner: LRU eviction interrupted by shutdown");
      break;
    }
    // The check comes before each key, so the last record evicted may overshoot the target. A
    // target of zero or less evicts nothing, and a target above what exists scans every access
    // entry.
    if (evicted_bytes >= target_bytes) break;
    const std::string access_key = (*it)->key().ToString();
    kav::Result<BucketedAccessKey> parsed = ParseBucketedAccessKey(access_key);
    if (!parsed) {
      log::Debug("cleaner: failed to parse bucketed key",
                 {{"error", parsed.error()}, {"key", access_key}});
      // An unparseable access key is left in place and not counted as examined.
      continue;
    }
    ++examined;
    log::Debug("cleaner: processing key for LRU eviction",
               {{"key", parsed->user_key},
                {"last_access", parsed->access_time.time_since_epoch().count()},
                {"processed", examined}});
    if (EvictByAccessKey(access_key, parsed->user_key, now, orphans, evicted_bytes) !=
        EvictionStep::kEvicted) {
      // Orphan deletions collect in one shared batch and are written every kBatchOperations.
      // Evictions are committed one by one by their RecordChange.
      if (orphans.Count() >= kBatchOperations) {
        WriteAndClear(orphans, "cleaner: failed to write LRU eviction batch");
      }
      continue;
    }
    ++evicted;
    if (evicted % kBatchOperations == 0) {
      log::Info("cleaner: LRU eviction progress",
                {{"evicted_count", evicted},
                 {"evicted_bytes", evicted_bytes},
                 {"target_bytes", target_bytes},
                 {"progress_pct", target_bytes > 0 ? static_cast<double>(evicted_bytes) * 100.0 /
                                                         static_cast<double>(target_bytes)
                                                   : 100.0}});
    }
  }
  // A scan error is only logged: the orphans gathered so far are still written and the evictions
  // still counted.
  if (!(*it)->status().ok()) {
    log::Error("cleaner: LRU eviction scan failed", {{"error", FromRocksDB((*it)->status())}});
  }
  WriteAndClear(orphans, "cleaner: failed to write final LRU eviction batch");

  evicted_keys_.fetch_add(evicted, std::memory_order_relaxed);
  common::CacheMetrics& metrics = common::Metrics();
  metrics.cleaner_keys_deleted.WithLabelValues("lru", "disk_limit")
      .Increment(static_cast<double>(evicted));
  metrics.cleaner_bytes_freed.WithLabelValues("lru").Increment(static_cast<double>(evicted_bytes));
  log::Info("cleaner: LRU eviction completed",
            {{"count", evicted},
             {"bytes", evicted_bytes},
             {"target", target_bytes},
             {"keys_examined", examined},
             {"duration_ms", common::WholeMilliseconds(steady_clock::now() - start)}});
  return evicted;
}

// A failed read or an absent record makes the access key an orphan, deleted later through the
// shared batch. A record that does not decode is removed at once through the change, with its
// access cleared, and adds no bytes. Expired records are skipped and left for the expiry sweep.
Cleaner::EvictionStep Cleaner::EvictByAccessKey(const std::string& access_key,
                                                const std::string& key, int64_t now,
                                                rocksdb::WriteBatch& orphans,
                                                int64_t& evicted_bytes) {
  RecordChange change(records_, key);
  const std::optional<StoredRecord> stored = ReadRecord(change, key);
  if (!stored || !stored->Present()) {
    log::Debug("cleaner: removing orphaned access entry", {{"key", key}});
    orphans.Delete(access_key);
    return EvictionStep::kOrphan;
  }
  if (!stored->Decoded()) {
    log::Debug("cleaner: removing orphaned metadata and access entry during LRU eviction",
               {{"key", key}});
    change.Batch().Delete(MakeMetadataKey(key));
    change.Batch().Delete(access_key);
    change.SetAccess(key, std::nullopt);
    if (auto committed = change.Commit(); !committed) {
      log::Error("cleaner: failed to write LRU eviction batch", {{"error", committed.error()}});
    }
    return EvictionStep::kOrphan;
  }
  if (IsExpired(stored->record, now)) {
    log::Debug("cleaner: skipping expired key in LRU", {{"key", key}});
    return EvictionStep::kSkipped;
  }
  // A later access (or a put) wrote a newer access key: this one is stale, and the record is not
  // as old as it says.
  const std::string index_key = MakeBucketedAccessIndexKey(key);
  // Only an index row that exists and names another key marks this one as superseded. A failed Get
  // or a missing row falls through to eviction.
  if (auto current = records_.Meta().Get(index_key, CreateReadOptions(false, false));
      current && *current && **current != access_key) {
    log::Debug("cleaner: removing superseded access entry", {{"key", key}});
    orphans.Delete(access_key);
    return EvictionStep::kOrphan;
  }

  change.Batch().Delete(MakeMetadataKey(key));
  change.Batch().Delete(access_key);
  change.Batch().Delete(index_key);
  change.Releases(key, *stored, ReleaseMode::kRemoveNow,
                  "cleaner: failed to queue raw file for deletion");
  if (auto committed = change.Commit(); !committed) {
    log::Error("cleaner: failed to write LRU eviction batch",
               {{"key", key}, {"error", committed.error()}});
    return EvictionStep::kSkipped;
  }
  // Bytes count only after the commit succeeded; a failed commit returns kSkipped and the scan
  // moves on.
  evicted_bytes += stored->record.value_length();
  log::Debug(
      "cleaner: evicting key",
      {{"key", key}, {"size", stored->record.value_length()}, {"evicted_so_far", evicted_bytes}});
  return EvictionStep::kEvicted;
}

// The cut-off is the access key of now - `older_than`, truncated to AccessTime's unit. Each
// entry's bucket is compared with it as a string.
int64_t Cleaner::CleanupOldBuckets(std::chrono::nanoseconds older_than) {
  std::lock_guard run(run_mu_);
  const auto start = steady_clock::now();
  const std::string cutoff = GetBucketedAccessKey(
      std::chrono::time_point_cast<AccessTime::duration>(clock_.Now() - older_than));
  auto it = records_.Meta().NewIterator(CreateReadOptions(true, false));
  if (!it) {
    log::Error("cleaner: failed to start bucket cleanup", {{"error", it.error()}});
    return 0;
  }
  rocksdb::WriteBatch batch;
  int64_t deleted = 0;
  const rocksdb::Slice prefix(kAccessBucketPrefix.data(), kAccessBucketPrefix.size());
  for ((*it)->Seek(prefix); (*it)->Valid() && (*it)->key().starts_with(prefix); (*it)->Next()) {
    if (Closing()) break;
    const std::string_view key = (*it)->key().ToStringView();
    const std::string_view bucket = ExtractAccessBucketFromKey(key);
    // Buckets sort by hour: the first one at or after the cut-off ends the pruning.
    if (bucket.empty() || bucket >= cutoff) break;
    // Only the access entries are deleted here; index rows that still name them are not touched.
    batch.Delete((*it)->key());
    ++deleted;
    if (batch.Count() >= kBatchOperations) {
      WriteAndClear(batch, "cleaner: failed to write bucket cleanup batch");
    }
  }
  // On shutdown the loop breaks, and the deletions already gathered are still written. `deleted`
  // counts every entry put into a batch.
  WriteAndClear(batch, "cleaner: failed to write final bucket cleanup batch");
  if (deleted > 0) {
    log::Info("cleaner: cleaned up old access buckets",
              {{"deleted", deleted},
               {"older_than", kav::FormatDuration(older_than)},
               {"duration_ms", common::WholeMilliseconds(steady_clock::now() - start)}});
  }
  return deleted;
}

}  // namespace quarn::storage
