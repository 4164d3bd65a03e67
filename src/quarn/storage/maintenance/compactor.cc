#include "quarn/storage/maintenance/compactor.h"

#include <algorithm>

#include "base/log.h"
#include "quarn/storage/meta/keys.h"
#include "quarn/storage/maintenance/recompaction.h"

namespace quarn::storage {

namespace {

namespace log = kav::log;

// An idle worker looks at the index this often.
constexpr std::chrono::milliseconds kIdlePassInterval(100);
// A busy worker reports what it copied this often.
constexpr std::chrono::seconds kProgressInterval(30);

// A worker whose commits fail waits this long before the next pass, twice as long after each
// further failure, up to kMaxCommitBackoff. The cap is short because a waiting worker's pass copies
// one file only, and because it bounds how late compaction resumes once the database takes writes
// again (RocksDB itself finds a freed volume some 10 s after the room came back).
constexpr std::chrono::milliseconds kFirstCommitBackoff(1000);
constexpr std::chrono::milliseconds kMaxCommitBackoff(8000);
// What a pass of a waiting worker copies: it ends after its first file.
constexpr int64_t kProbePassBytes = 1;

// A worker's run of passes that kept nothing, because their commits failed or they met a full
// volume: the wait before each next pass, and the two records of the run, one when it begins (with
// the cause) and one when a commit goes through, whatever the number of passes and queued files.
class FailedCommits {
 public:
  explicit FailedCommits(int worker) : worker_(worker) {}

  bool Ongoing() const { return failed_passes_ > 0; }

  // Returns how long to wait before the next pass.
  std::chrono::milliseconds Failed(const CompactionResult& pass) {
    if (failed_passes_++ == 0) {
      since_ = std::chrono::steady_clock::now();
      if (pass.full_volume) {
        log::Error("compactor: volume full, passes wait and copy one file until one goes through",
                   {{"error", *pass.full_volume}, {"worker", worker_}});
      } else {
        log::Error("compactor: commits fail, passes wait and copy one file until one goes through",
                   {{"error", *pass.commit_error}, {"worker", worker_}});
      }
    }
    const std::chrono::milliseconds wait = backoff_;
    backoff_ = std::min(backoff_ * 2, kMaxCommitBackoff);
    return wait;
  }

  void Committed() {
    if (failed_passes_ == 0) return;
    const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - since_);
    log::Info("compactor: commits go through again", {{"worker", worker_},
                                                      {"failedPasses", failed_passes_},
                                                      {"duration_ms", lasted.count()}});
    failed_passes_ = 0;
    backoff_ = kFirstCommitBackoff;
  }

 private:
  const int worker_;
  int64_t failed_passes_ = 0;
  std::chrono::milliseconds backoff_ = kFirstCommitBackoff;
  std::chrono::steady_clock::time_point since_;
};

}  // namespace

std::unique_ptr<Compactor> Compactor::NewCompactorWithConfig(const CompactorConfig& config) {
  return std::unique_ptr<Compactor>(new Compactor(config));
}

Compactor::Compactor(const CompactorConfig& config)
    : config_(config),
      compaction_threads_(config.compaction_threads > 0 ? config.compaction_threads : 1),
      recompaction_interval_(config.recompaction_interval > std::chrono::nanoseconds::zero()
                                 ? config.recompaction_interval
                                 : kDefaultRecompactionInterval),
      targets_{*config.meta_db, *config.segment_manager, *config.deletion_queue,
               config.disk_space, config.purge, config.key_locks, config.under_pressure},
      tasks_(kav::TaskGroup::Options{.name = "compactor"}) {
  if (config.enable_recompaction && config.frag_threshold > 0) {
    recompactor_ =
        NewSegmentRecompactor(*config.segment_manager, *config.meta_db, *config.deletion_queue,
                              config.frag_threshold, config.min_segment_age, config.min_segments,
                              config.clock != nullptr ? *config.clock : kav::SystemClock(),
                              config.disk_space, config.key_locks);
  }
}

Compactor::~Compactor() { Close(); }

void Compactor::Start() {
  std::lock_guard lock(lifecycle_mu_);
  if (started_ || closed_) return;
  started_ = true;
  for (int worker = 0; worker < compaction_threads_; ++worker) {
    tasks_.Spawn([this, worker](const kav::Context& ctx) { RunWorker(ctx, worker); });
  }
  log::Info("compactor: started file compaction workers", {{"threads", compaction_threads_}});
  if (recompactor_) {
    tasks_.Spawn([this](const kav::Context& ctx) { RunRecompactionLoop(ctx); });
  }
}

void Compactor::Close() {
  {
    std::lock_guard lock(lifecycle_mu_);
    if (closed_) return;
    closed_ = true;
  }
  tasks_.Ctx()->Cancel();  // before the wake-up, so that the woken loop sees it
  reclaim_.Notify();
  tasks_.Stop();
  log::Info("compactor: shutdown completed");
}

CompactionResult Compactor::CompactFiles(const kav::Context& ctx, int worker) {
  return quarn::storage::CompactFiles(targets_, ctx, worker, compaction_threads_);
}

void Compactor::RunWorker(const kav::Context& ctx, int worker) {
  log::Info("compactor: starting file compaction worker", {{"worker", worker}});
  auto next_report = std::chrono::steady_clock::now() + kProgressInterval;
  int64_t processed = 0;
  int64_t bytes = 0;
  FailedCommits failed_commits(worker);
  for (;;) {
    if (ctx.Done()) {
      log::Info("compactor: file compaction worker stopping", {{"worker", worker}});
      return;
    }
    if (std::chrono::steady_clock::now() >= next_report) {
      if (processed > 0 && bytes > 0) {
        log::Info("compactor: file compaction worker progress",
                  {{"worker", worker}, {"processed", processed}, {"bytesCopied", bytes}});
        processed = 0;
        bytes = 0;
      }
      next_report = std::chrono::steady_clock::now() + kProgressInterval;
      continue;
    }
    const CompactionResult pass = quarn::storage::CompactFiles(
        targets_, ctx, worker, compaction_threads_,
        failed_commits.Ongoing() ? kProbePassBytes : kMaxPassBytes);
    if (pass.commit_error || pass.full_volume) {
      // Another pass at once would only copy the same files again.
      if (ctx.WaitFor(failed_commits.Failed(pass))) return;
      continue;
    }
    // A pass held back for room before its first copy does not show that copies go through.
    if (pass.committed && (pass.files > 0 || !pass.held_back)) failed_commits.Committed();
    processed += pass.files;
    bytes += pass.bytes;
    if (pass.files > 0) continue;
    if (ctx.WaitFor(kIdlePassInterval)) return;
  }
}

void Compactor::RunRecompactionLoop(const kav::Context& ctx) {
  log::Info("compactor: starting segment recompaction loop");
  // Scans never overlap: the next wait starts only once a scan has ended.
  auto next_scan = std::chrono::steady_clock::now() + recompaction_interval_;
  for (;;) {
    const bool reclaim = reclaim_.WaitFor(next_scan - std::chrono::steady_clock::now());
    if (ctx.Done()) break;
    kav::Result<void> scanned;
    bool ran = true;
    if (reclaim && config_.under_pressure) {
      scanned = recompactor_->ReclaimUnderPressure(ctx, config_.under_pressure);
    } else if (std::chrono::steady_clock::now() >= next_scan) {
      scanned = recompactor_->RecompactFragmentedSegments(ctx);
      next_scan = std::chrono::steady_clock::now() + recompaction_interval_;
    } else {
      ran = false;
    }
    if (!scanned && !kav::Is(scanned.error(), kav::ErrCanceled())) {
      log::Error("compactor: segment recompaction failed", {{"error", scanned.error()}});
    }
    if (ran && config_.on_freed) config_.on_freed();
  }
  log::Info("compactor: segment recompaction loop stopping");
}

CompactionRowEntry PrepareEntryForCompaction(std::string_view user_key,
                                             std::string_view raw_file_path, int64_t now_ns) {
  return {MakeCompactionKey(now_ns, user_key), std::string(raw_file_path)};
}

}  // namespace quarn::storage
