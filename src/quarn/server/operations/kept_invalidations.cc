#include "quarn/server/operations/kept_invalidations.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.h"

namespace quarn::server {
namespace {

int64_t NowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The same invalidation again (a sender's redelivery): nothing to write.
bool SameEffect(const router::Invalidation& a, const router::Invalidation& b) {
  return a.marker == b.marker && a.ttl_seconds == b.ttl_seconds;
}

void LogOverflowing(const KeptJournal::Overflow& overflow) {
  kav::log::Error(
      "Past the cap of kept invalidations: this node serves no cached entry and stores no value until its "
      "store takes writes again, its entries are dropped and the guard period passed",
      {{"since_unix_ns", overflow.since_unix_ns}, {"entries_dropped_unix_ns", overflow.dropped_unix_ns}});
}

}  // namespace

kav::Result<std::unique_ptr<KeptInvalidations>> KeptInvalidations::Open(Apply apply, DropAll drop_all,
                                                                        Options options) {
  KAV_ASSIGN_OR_RETURN(KeptJournal journal, KeptJournal::Open(options.journal_path, options.capacity));
  KeptJournal::Contents left = journal.Load();
  std::unique_ptr<KeptInvalidations> kept(
      new KeptInvalidations(std::move(apply), std::move(drop_all), std::move(options), std::move(journal)));
  std::sort(left.kept.begin(), left.kept.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  std::lock_guard lock(kept->mu_);
  uint64_t last = 0;
  for (router::Invalidation& inv : left.kept) {
    last = std::max(last, inv.seq);
    kept->pending_.Keep(std::move(inv));
  }
  kept->seq_.store(last, std::memory_order_release);
  kept->count_.store(kept->pending_.Size(), std::memory_order_release);
  kept->overflow_ = left.overflow;
  if (left.overflow_unknown) {
    kept->overflow_ = {NowUnixNanos(), 0};
    if (auto written = kept->journal_.WriteOverflow(kept->overflow_); !written) {
      kav::log::Error("Could not write the state of kept invalidations", {{"error", written.error()}});
    }
  }
  if (kept->overflow_.since_unix_ns != 0) {
    kept->overflowed_.store(true, std::memory_order_release);
    LogOverflowing(kept->overflow_);
  }
  if (!kept->pending_.Empty()) {
    kav::log::Warn("Invalidations the store refused before the restart are kept until it takes them",
                   {{"count", kept->pending_.Size()}});
  }
  if (!kept->pending_.Empty() || kept->Overflowed()) kept->StartRetry();
  return kept;
}

KeptInvalidations::KeptInvalidations(Apply apply, DropAll drop_all, Options options, KeptJournal journal)
    : apply_(std::move(apply)),
      drop_all_(std::move(drop_all)),
      options_(std::move(options)),
      journal_(std::move(journal)) {}

KeptInvalidations::~KeptInvalidations() {
  tasks_.Stop();
  if (!Empty()) {
    kav::log::Warn("Closing with invalidations the store never took: kept on disk for the next start",
                   {{"count", Size()}});
  }
}

void KeptInvalidations::StartRetry() {
  if (!started_) started_ = tasks_.SpawnPeriodic(kRetryInterval, [this](const kav::Context& ctx) { Retry(ctx); });
}

void KeptInvalidations::Keep(router::Invalidation inv) {
  std::lock_guard lock(mu_);
  inv.seq = seq_.fetch_add(1, std::memory_order_acq_rel) + 1;
  StartRetry();
  if (const router::Invalidation* kept = pending_.Find(inv.key)) {
    if (router::IsNewerThan(*kept, inv)) return;
    if (SameEffect(*kept, inv)) {
      // The journal's record says the same (a sender's redelivery): only the seq moves on, so a put
      // that started before this one does not end it.
      pending_.Keep(std::move(inv));
      return;
    }
  }
  if (!journal_.Fits(inv)) {
    Overflow(inv, "every slot of the journal is taken, or the key is too long for one");
    return;
  }
  if (kav::Result<void> written = journal_.Write(inv); !written) {
    Overflow(inv, written.error().Detail());
    return;
  }
  pending_.Keep(std::move(inv));
  count_.store(pending_.Size(), std::memory_order_release);
}

void KeptInvalidations::EnterOverflow() {
  // A drop of the entries already done predates this invalidation: another one must follow.
  if (overflow_.since_unix_ns == 0 || overflow_.dropped_unix_ns != 0) {
    overflow_ = {NowUnixNanos(), 0};
    if (auto written = journal_.WriteOverflow(overflow_); !written) {
      kav::log::Error("Could not write the state of kept invalidations", {{"error", written.error()}});
    }
  }
  overflowed_.store(true, std::memory_order_release);
}

void KeptInvalidations::Overflow(const router::Invalidation& lost, const std::string& why) {
  const bool entering = !Overflowed();
  EnterOverflow();
  if (entering) {
    kav::log::Error("Could not keep an invalidation the store refused", {{"key", lost.key}, {"why", why}});
    LogOverflowing(overflow_);
  } else {
    kav::log::Debug("Could not keep an invalidation the store refused", {{"key", lost.key}, {"why", why}});
  }
}

void KeptInvalidations::LoseTrack(std::string_view peer) {
  std::lock_guard lock(mu_);
  StartRetry();
  const bool entering = !Overflowed();
  EnterOverflow();
  if (entering) {
    kav::log::Error("A peer dropped invalidations it kept for this node: whatever this node holds may be "
                    "what they would remove",
                    {{"peer", peer}});
    LogOverflowing(overflow_);
  }
}

void KeptInvalidations::Forget(const router::Invalidation& done) {
  if (pending_.Forget(done)) journal_.Clear(done.key);
  count_.store(pending_.Size(), std::memory_order_release);
}

void KeptInvalidations::Replaced(std::string_view key, uint64_t started) {
  if (Empty()) return;
  std::lock_guard lock(mu_);
  const router::Invalidation* kept = pending_.Find(key);
  if (kept == nullptr || kept->marker) return;  // a marker is never replaced by a plain put
  Forget(router::Invalidation{std::string(key), std::nullopt, 0, started});
}

bool KeptInvalidations::Overlay(std::string_view key, std::optional<std::string>& stored) const {
  if (Empty()) return false;
  std::lock_guard lock(mu_);
  const router::Invalidation* kept = pending_.Find(key);
  if (kept == nullptr) return false;
  if (!kept->marker) {
    stored.reset();
  } else if (!stored || stored->size() != kept->marker->size() || *stored < *kept->marker) {
    stored = *kept->marker;
  }
  return true;
}

bool KeptInvalidations::Holds(std::string_view key) const {
  if (Empty()) return false;
  std::lock_guard lock(mu_);
  return pending_.Find(key) != nullptr;
}

bool KeptInvalidations::HoldsRemoval(std::string_view key) const {
  if (Empty()) return false;
  std::lock_guard lock(mu_);
  const router::Invalidation* kept = pending_.Find(key);
  return kept != nullptr && !kept->marker;
}

void KeptInvalidations::Retry(const kav::Context& ctx) {
  // Applied while still kept: a read meanwhile still finds them, and one kept again meanwhile for
  // the same key (a newer one) is not forgotten when the older one goes in.
  std::vector<router::Invalidation> batch;
  {
    std::lock_guard lock(mu_);
    batch = pending_.Snapshot();
  }
  size_t applied = 0;
  for (const router::Invalidation& inv : batch) {
    if (ctx.Done()) return;
    if (kav::Result<void> done = apply_(inv); !done) {
      kav::log::Debug("The store still refuses a kept invalidation", {{"key", inv.key}, {"error", done.error()}});
      return;
    }
    ++applied;
    std::lock_guard lock(mu_);
    Forget(inv);
  }
  if (applied > 0) kav::log::Info("The store took kept invalidations", {{"count", applied}, {"left", Size()}});
  if (Overflowed() && !ctx.Done()) EndOverflow(ctx);
}

void KeptInvalidations::EndOverflow(const kav::Context& ctx) {
  KeptJournal::Overflow seen;
  {
    std::lock_guard lock(mu_);
    if (!pending_.Empty()) return;
    seen = overflow_;
  }
  if (seen.dropped_unix_ns == 0) {
    // Everything kept went in, so the store takes writes: what a lost invalidation left goes now.
    if (kav::Result<void> dropped = drop_all_(ctx); !dropped) {
      kav::log::Debug("Could not drop the entries of an overflow yet", {{"error", dropped.error()}});
      return;
    }
    std::lock_guard lock(mu_);
    if (overflow_ != seen) return;  // overflowed again meanwhile: another drop must follow
    overflow_.dropped_unix_ns = NowUnixNanos();
    if (auto written = journal_.WriteOverflow(overflow_); !written) {
      overflow_ = seen;
      kav::log::Warn("Could not write the state of kept invalidations", {{"error", written.error()}});
      return;
    }
    kav::log::Warn("Dropped every cached entry after kept invalidations were lost; serving again after the guard",
                   {{"guard_seconds", std::chrono::duration_cast<std::chrono::seconds>(options_.guard).count()}});
    return;
  }
  if (NowUnixNanos() - seen.dropped_unix_ns < options_.guard.count()) return;
  std::lock_guard lock(mu_);
  if (overflow_ != seen) return;
  if (auto written = journal_.WriteOverflow({}); !written) {
    kav::log::Warn("Could not write the state of kept invalidations", {{"error", written.error()}});
    return;
  }
  overflow_ = {};
  overflowed_.store(false, std::memory_order_release);
  kav::log::Info("This node serves cached entries again after an overflow of kept invalidations");
}

}  // namespace quarn::server
