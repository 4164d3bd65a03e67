// The cleaner's life cycle, its task, the opening scan and what the runs share. The expiry sweep
// is in cleaner_sweep.cc, eviction and bucket pruning in cleaner_eviction.cc.
#include "quarn/storage/maintenance/cleaner.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "quarn/common/metrics.h"
#include "quarn/storage/io/files.h"
#include "quarn/storage/maintenance/disk_budget.h"
#include "quarn/storage/maintenance/record_store.h"
#include "quarn/storage/meta/keys.h"
#include "quarn/storage/meta/metadata.h"

namespace quarn::storage {

namespace {

namespace log = kav::log;
using std::chrono::steady_clock;

// Returns what follows the last '/', or the whole path when there is none: "a/b/f1" gives "f1".
// The folder listing yields bare names, so the full paths that rows hold must be cut down like
// this before the two can be compared.
std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// The budget's maximum is read once, here; every later disk check uses this copy, and zero or less
// turns eviction off throughout.
Cleaner::Cleaner(RecordStore& records, const DiskBudget& budget,
                 std::function<void()> request_reclaim, std::chrono::nanoseconds interval,
                 kav::Clock& clock)
    : records_(records),
      budget_(budget),
      request_reclaim_(std::move(request_reclaim)),
      // A non-positive interval must not make the loop spin.
      interval_(std::max<std::chrono::nanoseconds>(interval, std::chrono::milliseconds(1))),
      max_disk_usage_(budget.Max()),
      clock_(clock),
      tasks_(kav::TaskGroup::Options{
          .name = "cleaner", .overdue_message = "cleaner: shutdown timed out after 5 seconds"}) {}

// Close stops and waits for the task, so the loop never runs on members that are already being
// destroyed.
Cleaner::~Cleaner() { Close(); }

// The scan runs on the calling task while lifecycle_mu_ is held, so a concurrent Close waits for
// the lock. Close cancels the context first, so the scan's Closing check can end it early.
// initialized_ is set even when the scan failed or was cut short; the record store's total then
// stays as it was.
void Cleaner::Start() {
  std::lock_guard lock(lifecycle_mu_);
  if (started_ || closed_) return;
  started_ = true;
  CalculateTotalSize();
  initialized_.store(true, std::memory_order_release);
  initialized_.notify_all();
  tasks_.Spawn([this](const kav::Context& ctx) { CleanupLoop(ctx); });
}

// Notifying kick_ wakes a loop that is waiting, so it reaches its ctx.Done check without waiting
// out the interval. A second Close, or a Close before Start, returns before tasks_.Stop, because
// no task was spawned or it has already been stopped.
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

int64_t Cleaner::TotalSize() const { return records_.TotalSize(); }

CleanerStats Cleaner::Stats() const {
  return {cleaned_keys_.load(std::memory_order_relaxed),
          evicted_keys_.load(std::memory_order_relaxed)};
}

// Blocks while the flag is false. The acquire load pairs with Start's release store, so a caller
// sees the total that the scan set.
void Cleaner::WaitForInitialization() const { initialized_.wait(false, std::memory_order_acquire); }

// The sweep schedule uses steady_clock, while pruning uses clock_ so that a test clock decides
// when pruning is due. With a 60 s interval, a Kick at 10 s runs only the disk check and then
// waits the remaining 50 s. A wake at or past the deadline runs the full pass and sets a new
// deadline. Because last_pruning starts at the loop's start, the first pruning comes only after
// more than 24 h on clock_.
void Cleaner::CleanupLoop(const kav::Context& ctx) {
  log::Info("cleaner: starting background cleanup loop");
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
    next_sweep = steady_clock::now() + interval_;
  }
  log::Info("cleaner: background loop stopping");
}

void Cleaner::CalculateTotalSize() {
  const auto start = steady_clock::now();
  // No put runs yet: the store's clock ages the files (tests move it to age them).
  const std::vector<std::string> candidates = ListOldRawFiles(clock_.Now());
  // The candidates are listed before this iterator is created. A file written after the listing is
  // therefore never a candidate, even if the scan cannot see the row that names it.
  auto it = records_.Meta().NewIterator(CreateReadOptions(false, false));
  if (!it) {
    log::Error("cleaner: failed to calculate total size", {{"error", it.error()}});
    return;
  }
  // Base names (unique ids) of the raw files that a record, a deletion row or a compaction row
  // names: any other file in the raw-file folder is left over from a crash.
  std::unordered_set<std::string> named;
  int64_t total = 0;
  for ((*it)->SeekToFirst(); (*it)->Valid(); (*it)->Next()) {
    // Returning here skips both the total and the file removal. A partly built `named` set would
    // make named files look unnamed.
    if (Closing()) {
      log::Info("cleaner: size calculation interrupted by shutdown");
      return;
    }
    const std::string_view key = (*it)->key().ToStringView();
    const std::string_view value = (*it)->value().ToStringView();
    if (key.starts_with(kMetadataKeyPrefix)) {
      proto::ValueMessage record;
      // A record that does not decode adds nothing to the total and names no file; the expiry
      // sweep is what removes such records.
      if (!record.ParseFromArray(value.data(), static_cast<int>(value.size()))) continue;
      total += record.value_length();
      NoteRecordFile(record, named);
    } else {
      NoteQueuedFile(key, value, named);
    }
  }
  // As with shutdown, a failed scan may have missed names, so no total is set and no file is
  // removed.
  if (!(*it)->status().ok()) {
    log::Error("cleaner: failed to calculate total size",
               {{"error", FromRocksDB((*it)->status())}});
    return;
  }
  records_.SetTotalSize(total);
  common::CacheMetrics& metrics = common::Metrics();
  metrics.disk_usage_bytes.WithLabelValues("total").Set(static_cast<double>(total));
  // The ratio is only published with a budget, which also keeps the division away from zero.
  if (max_disk_usage_ > 0) {
    metrics.disk_usage_ratio.Set(static_cast<double>(total) / static_cast<double>(max_disk_usage_));
  }
  log::Info("cleaner: calculated total storage size",
            {{"total_size", total},
             {"duration_ms", common::WholeMilliseconds(steady_clock::now() - start)}});
  RemoveUnnamedFiles(candidates, named);
}

// A record with an empty raw-file path adds nothing.
void Cleaner::NoteRecordFile(const proto::ValueMessage& record,
                             std::unordered_set<std::string>& named) {
  if (!record.raw_file_path().empty()) named.insert(BaseName(record.raw_file_path()));
}

// A deletion-queue row carries its file in the key, which must parse (otherwise it adds nothing),
// while a compaction-index row carries it in the value. Rows of any other prefix are ignored.
void Cleaner::NoteQueuedFile(std::string_view key, std::string_view value,
                             std::unordered_set<std::string>& named) {
  if (key.starts_with(kDeletionQueuePrefix)) {
    if (auto row = ParseDeletionQueueKey(key)) named.insert(BaseName(row->file_path));
  } else if (key.starts_with(kCompactionIndexPrefix)) {
    named.insert(BaseName(value));
  }
}

// Both prefixes are read in turn on the one iterator, so they come from the same snapshot. The
// first bad status stops the walk and returns false, and the caller then knows the set may be
// incomplete.
bool Cleaner::NoteQueuedFiles(rocksdb::Iterator& it, std::unordered_set<std::string>& named) {
  for (std::string_view prefix : {kCompactionIndexPrefix, kDeletionQueuePrefix}) {
    const rocksdb::Slice start(prefix.data(), prefix.size());
    for (it.Seek(start); it.Valid() && it.key().starts_with(start); it.Next()) {
      NoteQueuedFile(it.key().ToStringView(), it.value().ToStringView(), named);
    }
    if (!it.status().ok()) return false;
  }
  return true;
}

// A listing failure returns no candidates, so nothing is removed. Names whose stat fails and
// entries that are not regular files are skipped. The age check is inclusive: with kOrphanMinAge
// at 5 minutes, a file modified exactly 5 minutes before `now` is a candidate, while one modified
// 4 minutes before is not.
std::vector<std::string> Cleaner::ListOldRawFiles(kav::Clock::TimePoint now) const {
  FileSystem& fs = records_.Files().Fs();
  kav::Result<std::vector<std::string>> names = fs.List(records_.Files().FilesPath());
  if (!names) {
    log::Error("cleaner: failed to list raw files",
               {{"path", records_.Files().FilesPath()}, {"error", names.error()}});
    return {};
  }
  std::vector<std::string> old;
  for (std::string& name : *names) {
    kav::Result<FileStat> st = fs.Stat(records_.Files().FilesPath() + "/" + name);
    if (!st || !st->regular) continue;
    const kav::Clock::TimePoint modified{
        std::chrono::duration_cast<kav::Clock::TimePoint::duration>(st->modified)};
    if (now - modified >= kOrphanMinAge) old.push_back(std::move(name));
  }
  return old;
}

void Cleaner::RemoveUnnamedFiles(const std::vector<std::string>& candidates,
                                 const std::unordered_set<std::string>& named) {
  std::vector<std::string> unnamed;
  for (const std::string& name : candidates) {
    if (!named.contains(name)) unnamed.push_back(name);
  }
  if (unnamed.empty()) return;
  // The sync happens only when there is something to remove; when it fails, every unnamed file
  // stays for a later pass.
  if (auto synced = records_.Meta().SyncLog(); !synced) {
    log::Error("cleaner: cannot sync the metadata log, unreferenced raw files stay",
               {{"error", synced.error()}});
    return;
  }
  int64_t removed = 0;
  for (const std::string& name : unnamed) {
    const std::string path = records_.Files().FilesPath() + "/" + name;
    if (auto gone = records_.Files().Remove(path); !gone) {
      // A reader may still hold it (eviction met the same): the next pass tries again.
      if (!kav::Is(gone.error(), ErrFileLocked())) {
        log::Error("cleaner: failed to remove unreferenced raw file",
                   {{"path", path}, {"error", gone.error()}});
      }
      continue;
    }
    // Only successful removals are counted; locked files are skipped quietly.
    ++removed;
  }
  if (removed > 0) log::Info("cleaner: removed unreferenced raw files", {{"count", removed}});
}

// A failed read is logged and returned as nothing; EvictByAccessKey treats that like an absent
// record.
std::optional<StoredRecord> Cleaner::ReadRecord(RecordChange& change, const std::string& key) {
  auto stored = change.Read(key);
  if (!stored) {
    log::Error("cleaner: failed to read record", {{"key", key}, {"error", stored.error()}});
    return std::nullopt;
  }
  return std::move(*stored);
}

// The batch is cleared whether or not the write succeeded, so a failed write's operations are
// logged and dropped rather than carried into the next batch.
void Cleaner::WriteAndClear(rocksdb::WriteBatch& batch, std::string_view failure_message) {
  if (batch.Count() == 0) return;
  if (auto written = records_.Meta().Write(batch); !written) {
    log::Error(failure_message, {{"error", written.error()}});
  }
  batch.Clear();
}

}  // namespace quarn::storage
