// The cleaner's life cycle, its task, the opening scan and what the runs share. The expiry sweep
// is in cleaner_sweep.cc, eviction and bucket pruning in cleaner_eviction.cc.
#include "quarn/storage/cleaner.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "quarn/common/metrics.h"
#include "quarn/storage/io/files.h"
#include "quarn/storage/meta/keys.h"
#include "quarn/storage/storage.h"
#include "quarn/storage/storage_config.h"

namespace quarn::storage {

namespace {

namespace log = kav::log;
using std::chrono::steady_clock;

// How long Close waits for the task before it says so (and then waits on: the database must not
// be closed under a running step).

std::string BaseName(std::string_view path) {
  // Keeps what follows the last slash, or the whole path when there is none: "files/ab-cd" gives
  // "ab-cd", and a path ending in a slash gives an empty name.
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// A non-positive interval falls back to kDefaultTTLCleanupInterval, and a negative budget is
// stored as 0, which the checks below read as no budget.
Cleaner::Cleaner(Storage& storage, std::chrono::nanoseconds interval, int64_t max_disk_usage,
                 kav::Clock& clock)
    : storage_(storage),
      interval_(interval > std::chrono::nanoseconds::zero() ? interval
                                                            : kDefaultTTLCleanupInterval),
      max_disk_usage_(max_disk_usage > 0 ? max_disk_usage : 0),
      clock_(clock),
      tasks_(kav::TaskGroup::Options{
          .name = "cleaner", .overdue_message = "cleaner: shutdown timed out after 5 seconds"}) {}

Cleaner::~Cleaner() { Close(); }

// Under the lifecycle mutex, a second call or a call after Close does nothing. The total is
// computed on the caller before initialized_ is released, so a task woken in WaitForInitialization
// sees it. The flag is set even when the scan stopped early or failed, which leaves the total at
// what UpdateSize had added.
void Cleaner::Start() {
  std::lock_guard lock(lifecycle_mu_);
  if (started_ || closed_) return;
  started_ = true;
  CalculateTotalSize();
  initialized_.store(true, std::memory_order_release);
  initialized_.notify_all();
  tasks_.Spawn([this](const kav::Context& ctx) { CleanupLoop(ctx); });
}

// Start holds the lifecycle mutex for its whole scan, so the cancellation has to happen before
// this call takes the mutex. The kick wakes a loop that is waiting for its next sweep. A Close
// without Start spawned no task and returns once closed_ is set, and a later call returns at
// closed_.
void Cleaner::Close() {
  tasks_.Ctx()->Cancel();  // first, so that a scan of Start ends early
  kick_.Notify();
  {
    std::lock_guard lock(lifecycle_mu_);
    if (closed_) return;
    closed_ = true;
    if (!started_) return;
  }
  tasks_.Stop();  // warns with the overdue message when the loop is slow to end, and waits on
  log::Info("cleaner: shutdown completed");
}

// The two counters are read separately with relaxed loads, so the pair is not a single snapshot.
CleanerStats Cleaner::Stats() const {
  return {cleaned_keys_.load(std::memory_order_relaxed),
          evicted_keys_.load(std::memory_order_relaxed)};
}

// The acquire wait pairs with Start's release store, so the total stored before that store is
// visible once this returns.
void Cleaner::WaitForInitialization() const { initialized_.wait(false, std::memory_order_acquire); }

// A kick that comes before the sweep is due runs only the disk-limit check and keeps the schedule.
// A timeout, or a kick at or past the due time, runs the full sweep, the disk-limit check when
// there is a budget, and bucket pruning once more than kBucketCleanupInterval has passed on the
// clock. Cancellation is checked after every wake.
void Cleaner::CleanupLoop(const kav::Context& ctx) {
  log::Info("cleaner: starting background cleanup loop");
  // Pruning is timed on the injected clock from the loop's start, so the first pruning comes no
  // sooner than one kBucketCleanupInterval after it.
  kav::Clock::TimePoint last_pruning = clock_.Now();
  auto next_sweep = steady_clock::now() + interval_;
  for (;;) {
    const bool kicked = kick_.WaitFor(next_sweep - steady_clock::now());
    if (ctx.Done()) break;
    if (kicked && steady_clock::now() < next_sweep) {
      if (max_disk_usage_ > 0) EnforceDiskLimit();
      continue;
    }
    CleanupExpiredKeys();
    if (max_disk_usage_ > 0) EnforceDiskLimit();
    if (clock_.Now() - last_pruning > kBucketCleanupInterval) {
      CleanupOldBuckets(kBucketCleanupThreshold);
      last_pruning = clock_.Now();
    }
    // The next sweep is counted from the end of this run, so a run longer than interval_ does not
    // make the next one due at once.
    next_sweep = steady_clock::now() + interval_;
  }
  log::Info("cleaner: background loop stopping");
}

// One scan of the metadata database sums value_length over every record that decodes, expired or
// not. Records that do not parse add nothing and name no file.
void Cleaner::CalculateTotalSize() {
  const auto start = steady_clock::now();
  auto it = storage_.Meta().NewIterator(CreateReadOptions(false, false));
  if (!it) {
    log::Error("cleaner: failed to calculate total size", {{"error", it.error()}});
    return;
  }
  // Base names (unique ids) of the raw files that a record, a deletion row or a compaction row
  // names: any other file in the raw-file folder is left over from a crash.
  std::unordered_set<std::string> named;
  int64_t total = 0;
  for ((*it)->SeekToFirst(); (*it)->Valid(); (*it)->Next()) {
    // A scan stopped by Close stores no total and removes no file.
    if (Closing()) {
      log::Info("cleaner: size calculation interrupted by shutdown");
      return;
    }
    const std::string_view key = (*it)->key().ToStringView();
    const std::string_view value = (*it)->value().ToStringView();
    if (key.starts_with(kMetadataKeyPrefix)) {
      proto::ValueMessage record;
      if (!record.ParseFromArray(value.data(), static_cast<int>(value.size()))) continue;
      total += record.value_length();
      if (!record.raw_file_path().empty()) named.insert(BaseName(record.raw_file_path()));
    } else if (key.starts_with(kDeletionQueuePrefix)) {
      if (auto row = ParseDeletionQueueKey(key)) named.insert(BaseName(row->file_path));
    } else if (key.starts_with(kCompactionIndexPrefix)) {
      named.insert(BaseName(value));
    }
  }
  // Valid() also turns false on a read error. Only an ok status means the scan reached the end,
  // and only then is the set complete enough to judge a file unnamed.
  if (!(*it)->status().ok()) {
    log::Error("cleaner: failed to calculate total size",
               {{"error", FromRocksDB((*it)->status())}});
    return;
  }
  // Replaces the running total rather than adding to it.
  total_size_.store(total, std::memory_order_relaxed);
  common::CacheMetrics& metrics = common::Metrics();
  metrics.disk_usage_bytes.WithLabelValues("total").Set(static_cast<double>(total));
  // The ratio is set only under a budget, which also keeps the divisor above zero.
  if (max_disk_usage_ > 0) {
    metrics.disk_usage_ratio.Set(static_cast<double>(total) / static_cast<double>(max_disk_usage_));
  }
  log::Info("cleaner: calculated total storage size",
            {{"total_size", total},
             {"duration_ms", common::WholeMilliseconds(steady_clock::now() - start)}});
  RemoveUnnamedFiles(named);
}

// Removes each regular file in the raw-file folder whose name is not in `named` and whose
// modification time is at least kOrphanMinAge before the clock's now. Younger files stay, since a
// put may still be writing one that no record names yet.
void Cleaner::RemoveUnnamedFiles(const std::unordered_set<std::string>& named) {
  const kav::Clock::TimePoint now = clock_.Now();
  FileSystem& fs = storage_.Files().Fs();
  kav::Result<std::vector<std::string>> names = fs.List(storage_.Files().FilesPath());
  int64_t removed = 0;
  // A failed listing loops over nothing here and is logged after the loop.
  for (const std::string& name : names ? *names : std::vector<std::string>{}) {
    const std::string path = storage_.Files().FilesPath() + "/" + name;
    kav::Result<FileStat> st = fs.Stat(path);
    if (!st || !st->regular) continue;
    if (named.contains(name)) continue;
    // File times come from the file system but are compared with the injected clock, so moving
    // that clock ahead ages every file.
    const kav::Clock::TimePoint modified{
        std::chrono::duration_cast<kav::Clock::TimePoint::duration>(st->modified)};
    if (now - modified < kOrphanMinAge) continue;
    // A file that cannot be removed is logged, not counted, and met again by the next scan.
    if (auto gone = storage_.Files().Remove(path); !gone) {
      log::Error("cleaner: failed to remove unreferenced raw file",
                 {{"path", path}, {"error", gone.error()}});
      continue;
    }
    ++removed;
  }
  if (!names) {
    log::Error("cleaner: failed to list raw files",
               {{"path", storage_.Files().FilesPath()}, {"error", names.error()}});
  }
  if (removed > 0) log::Info("cleaner: removed unreferenced raw files", {{"count", removed}});
}

// Tells a read error (kReadFailed) apart from a missing row (kAbsent) and a row that does not
// parse (kUndecodable). Only kDecoded leaves a usable record in out.record.
Cleaner::StoredRecord Cleaner::ReadRecord(const std::string& key) {
  StoredRecord out;
  auto stored = storage_.Meta().Get(MakeMetadataKey(key), CreateReadOptions(false, false));
  if (!stored) {
    log::Error("cleaner: failed to read record", {{"key", key}, {"error", stored.error()}});
    out.kind = StoredRecord::Kind::kReadFailed;
  } else if (!*stored) {
    out.kind = StoredRecord::Kind::kAbsent;
  } else if (!out.record.ParseFromString(**stored)) {
    out.kind = StoredRecord::Kind::kUndecodable;
  } else {
    out.kind = StoredRecord::Kind::kDecoded;
  }
  return out;
}

// Both deletes go into the caller's batch, so nothing changes until that batch is written. The
// index row is deleted even when it could not be read.
void Cleaner::AddAccessEntryRemoval(rocksdb::WriteBatch& batch, const std::string& key) {
  const std::string index_key = MakeBucketedAccessIndexKey(key);
  // A failed read only leaves the access key behind; eviction drops it as an orphan later.
  if (auto current = storage_.Meta().Get(index_key, CreateReadOptions(false, false));
      current && *current) {
    batch.Delete(**current);
  }
  batch.Delete(index_key);
}

// A segment value is only counted, by its length, in the segment's delete index. A raw file is
// removed at once when asked and the removal succeeds; otherwise it is queued for deletion. Any
// other type, or an empty path, releases nothing.
void Cleaner::ReleaseRemoved(const proto::ValueMessage& record, bool remove_raw_now) {
  if (record.value_type() == proto::SEGMENT) {
    storage_.UpdateDeleteIndex(record.segment_path(), record.value_length());
    return;
  }
  const std::string& path = record.raw_file_path();
  if (record.value_type() != proto::RAW_FILE || path.empty()) return;
  if (remove_raw_now) {
    auto removed = storage_.Files().Remove(path);
    if (removed) return;
    // A reader holds it (or the removal failed): the deletion queue retries, so no file is left
    // that nothing names.
    if (!kav::Is(removed.error(), ErrFileLocked())) {
      log::Error("cleaner: failed to delete raw file during LRU eviction",
                 {{"error", removed.error()}, {"path", path}});
    }
  }
  if (auto queued = storage_.Deletions().Add(path); !queued) {
    log::Error("cleaner: failed to queue raw file for deletion",
               {{"error", queued.error()}, {"path", path}});
  }
}

// An empty batch is not written. A failed write is only logged, and the batch is cleared either
// way, so its changes are dropped and the next use starts empty.
void Cleaner::WriteAndClear(rocksdb::WriteBatch& batch, std::string_view failure_message) {
  if (batch.Count() == 0) return;
  if (auto written = storage_.Meta().Write(batch); !written) {
    log::Error(failure_message, {{"error", written.error()}});
  }
  batch.Clear();
}

}  // namespace quarn::storage
