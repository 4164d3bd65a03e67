#include "quarn/storage/maintenance/compactor.h"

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
    const CompactionResult pass = CompactFiles(ctx, worker);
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
