#include "quarn/storage/maintenance/deletion.h"

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <utility>
#include <vector>

#include <rocksdb/write_batch.h>

#include "base/duration.h"
#include "base/log.h"
#include "quarn/common/metrics.h"
#include "quarn/storage/meta/keys.h"
#include "quarn/storage/io/lock_registry.h"

namespace quarn::storage {
namespace {

using std::chrono::steady_clock;

int64_t UnixNanos(kav::Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t ElapsedMs(steady_clock::time_point start) {
  return common::WholeMilliseconds(steady_clock::now() - start);
}

// A periodic job of the background task. Missed periods are skipped, never caught up: after an
// overrun the job runs once, at the next period boundary.
struct Ticker {
  steady_clock::duration period;
  steady_clock::time_point next;

  Ticker(steady_clock::duration p, steady_clock::time_point start) : period(p), next(start + p) {}
  bool Due(steady_clock::time_point now) const { return now >= next; }
  void Advance(steady_clock::time_point now) {
    while (next <= now) next += period;
  }
};

rocksdb::Slice QueuePrefix() {
  return rocksdb::Slice(kDeletionQueuePrefix.data(), kDeletionQueuePrefix.size());
}

struct Collected {
  std::string path;
  std::string row_key;
};

}  // namespace

DeletionQueue::DeletionQueue(MetaDB& meta, DeletionConfig config, kav::Clock& clock,
                             RemovalObserver on_removed)
    : meta_(meta),
      config_(config),
      clock_(clock),
      on_removed_(std::move(on_removed)),
      tasks_(kav::TaskGroup::Options{.name = "deletion queue"}) {}

kav::Result<void> DeletionQueue::Start() {
  if (config_.batch_size <= 0) return kav::Fail("deletion queue: batch size must be positive");
  if (config_.process_interval <= std::chrono::nanoseconds::zero()) {
    return kav::Fail("deletion queue: process interval must be positive");
  }
  {
    std::lock_guard lock(lifecycle_mu_);
    if (stopped_) return kav::Fail("deletion queue: stopped");
    if (started_) return {};
    started_ = true;
    tasks_.Spawn([this](const kav::Context& ctx) { Run(ctx); });
  }
  kav::log::Info("deletion queue: started",
                 {{"batch_size", config_.batch_size},
                  {"interval", kav::FormatDuration(config_.process_interval)},
                  {"prune_age", kav::FormatDuration(config_.prune_age)}});
  return {};
}

void DeletionQueue::Stop() {
  {
    std::lock_guard lock(lifecycle_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  kav::log::Info("deletion queue: stopping");
  tasks_.Ctx()->Cancel();  // before the wake-up, so that the woken task sees it
  wake_.Notify();
  tasks_.Stop();
  kav::log::Info("deletion queue: stopped",
                 {{"processed", Processed()}, {"failed", Failed()}, {"pruned", Pruned()}});
}

void DeletionQueue::Run(const kav::Context& ctx) {
  const auto start = steady_clock::now();
  Ticker depth(kDepthReportInterval, start);
  Ticker prune(kPruneInterval, start);
  Ticker process(config_.process_interval, start);
  while (!ctx.Done()) {
    const auto wake = std::min({depth.next, prune.next, process.next});
    const bool added = wake_.WaitFor(wake - steady_clock::now());
    if (ctx.Done()) break;
    const auto now = steady_clock::now();
    if (depth.Due(now)) {
      ReportDepth();
      depth.Advance(steady_clock::now());
    } else if (prune.Due(now)) {
      PruneOldEntries();
      prune.Advance(steady_clock::now());
    } else if (added || process.Due(now)) {
      // Full passes follow each other at once: the queue must drain as fast as it fills.
      while (ProcessBatch() >= static_cast<size_t>(config_.batch_size) && !ctx.Done()) {
      }
      process.Advance(steady_clock::now());
      ctx.WaitFor(kMinPassGap);
    }
  }
}

kav::Result<void> DeletionQueue::Add(std::string_view file_path) {
  if (file_path.empty()) return kav::Fail("empty filepath");
  const std::string key = MakeDeletionQueueKey(UnixNanos(clock_.Now()), file_path);
  if (auto written = meta_.Put(key, "\x01"); !written) {
    kav::log::Error("deletion queue: failed to add entry",
                    {{"filepath", file_path}, {"error", written.error()}});
    return written;
  }
  common::Metrics().deletion_queue_added.Increment();
  wake_.Notify();
  kav::log::Debug("deletion queue: added entry", {{"filepath", file_path}});
  return {};
}

kav::Result<int64_t> DeletionQueue::GetQueueDepth() {
  KAV_ASSIGN_OR_RETURN(MetaIterator it, meta_.NewIterator(CreateReadOptions(true, false)));
  int64_t count = 0;
  for (it->Seek(QueuePrefix()); it->Valid() && it->key().starts_with(QueuePrefix()); it->Next()) {
    ++count;
  }
  if (!it->status().ok()) return kav::Fail(FromRocksDB(it->status()));
  return count;
}

size_t DeletionQueue::ProcessBatch() {
  const auto start = steady_clock::now();
  struct ObserveOnExit {
    steady_clock::time_point start;
    ~ObserveOnExit() {
      common::ObserveMs(common::Metrics().deletion_queue_batch_duration, steady_clock::now() - start);
    }
  } observe{start};

  std::vector<Collected> collected;
  {
    auto it = meta_.NewIterator(CreateReadOptions(true, false));
    if (!it) return 0;  // the database is closed: nothing to do
    for ((*it)->Seek(QueuePrefix());
         (*it)->Valid() && (*it)->key().starts_with(QueuePrefix()) &&
         std::cmp_less(collected.size(), config_.batch_size);
         (*it)->Next()) {
      if (Stopping()) return 0;
      const std::string_view key((*it)->key().data(), (*it)->key().size());
      auto row = ParseDeletionQueueKey(key);
      if (!row) continue;
      collected.push_back({std::move(row->file_path), std::string(key)});
    }
    // A read error ends the scan early; the rows gathered so far are still handled.
    if (!(*it)->status().ok()) {
      kav::log::Error("deletion queue: failed to scan queue",
                      {{"error", FromRocksDB((*it)->status())}});
    }
  }
  if (collected.empty()) return 0;
  // A row was written with the change that left its file unnamed (a record replaced, moved or
  // deleted). Writes are not synced one by one, so that change could still be lost with the
  // power while the file's removal is not: the change is made durable before any file goes.
  if (kav::Result<void> synced = meta_.SyncLog(); !synced) {
    kav::log::Error("deletion queue: failed to sync the metadata log, removing nothing",
                    {{"error", synced.error()}});
    return 0;
  }

  rocksdb::WriteBatch batch;
  int64_t deleted = 0;
  int64_t failed = 0;
  // A path queued twice is removed once, and all its rows go with it.
  std::unordered_map<std::string, bool> outcome;
  for (const Collected& c : collected) {
    auto [it, first] = outcome.try_emplace(c.path, false);
    if (first) it->second = TryDelete(c.path);
    if (it->second) {
      batch.Delete(c.row_key);
      ++deleted;
    } else {
      ++failed;
    }
  }
  failed_ += failed;
  common::Metrics().deletion_queue_failed.Increment(static_cast<double>(failed));
  if (deleted > 0) {
    // A row counts as processed once its delete is written; if the write fails, a later pass
    // finds the file gone and counts it then, once.
    if (auto written = meta_.Write(batch); written) {
      processed_ += deleted;
      common::Metrics().deletion_queue_processed.Increment(static_cast<double>(deleted));
    } else {
      kav::log::Error("deletion queue: failed to commit batch", {{"error", written.error()}});
    }
  }
  kav::log::Debug("deletion queue: processed batch",
                  {{"successful", deleted}, {"failed", failed}, {"duration_ms", ElapsedMs(start)}});
  return collected.size();
}

bool DeletionQueue::TryDelete(const std::string& path) {
  FileLockManager& locks = FileLockManager::Process();
  FileLockHold hold = FileLockHold::TryExclusive(locks.GetFileLock(path));
  if (!hold) {
    kav::log::Debug("deletion queue: file locked, will retry", {{"filepath", path}});
    return false;
  }
  FileSystem& fs = config_.fs != nullptr ? *config_.fs : SystemFileSystem();
  const kav::Result<FileStat> st = fs.Stat(path);
  const int64_t bytes = st ? st->allocated : 0;
  if (kav::Result<void> removed = fs.Remove(path); !removed) {
    if (kav::ErrnoOf(removed.error()) == ENOENT) {
      kav::log::Debug("deletion queue: file already deleted", {{"filepath", path}});
      return true;
    }
    kav::log::Error("deletion queue: failed to delete file",
                    {{"filepath", path}, {"error", removed.error()}});
    return false;
  }
  // Dropping the lock entry while others may look the path up is safe only because raw-file
  // names are fresh UUIDs and never reused once deleted.
  locks.RemoveFileLock(path);
  if (on_removed_) on_removed_(path, bytes);
  kav::log::Debug("deletion queue: deleted file", {{"filepath", path}});
  return true;
}

void DeletionQueue::PruneOldEntries() {
  const auto start = steady_clock::now();
  const int64_t now_ns = UnixNanos(clock_.Now());
  const int64_t cutoff = now_ns - config_.prune_age.count();

  auto it = meta_.NewIterator(CreateReadOptions(true, false));
  if (!it) return;
  rocksdb::WriteBatch batch;
  int64_t in_batch = 0;
  int64_t pruned = 0;
  // Rows count as pruned once their deletes are written.
  auto write = [&](const char* failure) {
    if (auto written = meta_.Write(batch); written) {
      pruned += in_batch;
      pruned_ += in_batch;
      common::Metrics().deletion_queue_pruned.Increment(static_cast<double>(in_batch));
    } else {
      kav::log::Error(failure, {{"error", written.error()}});
    }
    batch.Clear();
    in_batch = 0;
  };

  for ((*it)->Seek(QueuePrefix()); (*it)->Valid() && (*it)->key().starts_with(QueuePrefix());
       (*it)->Next()) {
    if (Stopping()) return;  // gathered deletes are dropped; the rows stay
    const std::string_view key((*it)->key().data(), (*it)->key().size());
    auto row = ParseDeletionQueueKey(key);
    if (!row || row->time_ns <= 0 || row->time_ns >= cutoff) continue;
    batch.Delete(rocksdb::Slice(key.data(), key.size()));
    ++in_batch;
    kav::log::Warn("deletion queue: pruning old entry",
                   {{"filepath", row->file_path},
                    {"age", kav::FormatDuration(std::chrono::nanoseconds(now_ns - row->time_ns))}});
    if (in_batch >= kPruneBatchSize) write("deletion queue: failed to prune batch");
  }
  if (!(*it)->status().ok()) {
    kav::log::Error("deletion queue: failed to scan queue for pruning",
                    {{"error", FromRocksDB((*it)->status())}});
  }
  if (in_batch > 0) write("deletion queue: failed to prune final batch");
  if (pruned > 0) {
    kav::log::Info("deletion queue: pruned old entries",
                   {{"pruned", pruned}, {"duration_ms", ElapsedMs(start)}});
  }
}

void DeletionQueue::ReportDepth() {
  auto depth = GetQueueDepth();
  if (!depth) {
    kav::log::Error("deletion queue: failed to count entries", {{"error", depth.error()}});
    return;
  }
  common::Metrics().deletion_queue_depth.Set(static_cast<double>(*depth));
  const kav::log::Level level = *depth <= 0 ? kav::log::Level::kDebug : kav::log::Level::kInfo;
  kav::log::Log(level, *depth <= 0 ? "deletion queue: status (empty)" : "deletion queue: status",
                {{"queue_depth", *depth},
                 {"total_processed", Processed()},
                 {"total_failed", Failed()},
                 {"total_pruned", Pruned()}});
}

}  // namespace quarn::storage
