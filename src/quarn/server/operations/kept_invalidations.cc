/*
 * Keeps the invalidations the store refused, in a journal on disk and in `pending_`, applies them
 * again from a periodic task, and runs the overflow that replaces any it cannot keep. Open loads
 * the journal, rebuilds `pending_` in seq order and turns a damaged journal into an overflow. Keep
 * writes each new one to the journal under `mu_` before it returns. Retry applies a snapshot
 * outside the lock, forgets each one the store took, and then calls EndOverflow. An overflow lives
 * in `overflow_`, reaches the header through RecordOverflow, and ends in two steps on later
 * retries: the drop of every entry, then the guard's end. `count_` and `overflowed_` mirror the
 * state for reads that take no lock.
 */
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
  // Only the effect is compared, not key or seq; Keep calls it only for two invalidations of one
  // key.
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
  storage::FileSystem& fs = options.file_system ? *options.file_system : storage::SystemFileSystem();
  KAV_ASSIGN_OR_RETURN(KeptJournal journal, KeptJournal::Open(options.journal_path, options.capacity, fs));
  KeptJournal::Contents left = journal.Load();
  std::unique_ptr<KeptInvalidations> kept(
      new KeptInvalidations(std::move(apply), std::move(drop_all), std::move(options), std::move(journal)));
  // Sorted by seq so `pending_` takes them back in the order they were first kept.
  std::sort(left.kept.begin(), left.kept.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  // No other thread sees the object yet, but RecordOverflow and StartRetry require `mu_` held.
  std::lock_guard lock(kept->mu_);
  uint64_t last = 0;
  for (router::Invalidation& inv : left.kept) {
    last = std::max(last, inv.seq);
    kept->pending_.Keep(std::move(inv));
  }
  // The next Keep gets a greater seq: with loaded seqs 3 and 7, `seq_` is 7 and the next one gets
  // 8.
  kept->seq_.store(last, std::memory_order_release);
  kept->count_.store(kept->pending_.Size(), std::memory_order_release);
  kept->overflow_ = left.overflow;
  if (!left.damage.empty()) {
    kav::log::Error(
        "The journal of kept invalidations is damaged: what it kept is unknown, so this node reads it as lost "
        "track (every read a miss until its store took everything and was emptied)",
        {{"path", kept->journal_.Path()}, {"found", left.damage}});
    // This replaces any overflow the header held, with no drop done, so a drop happens again even
    // if the header said one had.
    kept->overflow_ = {NowUnixNanos(), 0};
    kept->overflow_written_ = false;
    // Written or not, the damage stays on disk until an overflow is: a restart finds it again.
    kept->RecordOverflow();
  }
  // Both an overflow read from the header and one begun for damage stop serving at once.
  if (kept->overflow_.since_unix_ns != 0) {
    kept->overflowed_.store(true, std::memory_order_release);
    LogOverflowing(kept->overflow_);
  }
  if (!kept->pending_.Empty()) {
    kav::log::Warn("Invalidations the store refused before the restart are kept until it takes them",
                   {{"count", kept->pending_.Size()}});
  }
  // The task is needed when something waits to be applied or an overflow waits to end.
  if (!kept->pending_.Empty() || kept->Overflowed()) kept->StartRetry();
  return kept;
}

KeptInvalidations::KeptInvalidations(Apply apply, DropAll drop_all, Options options, KeptJournal journal)
    : apply_(std::move(apply)),
      drop_all_(std::move(drop_all)),
      options_(std::move(options)),
      journal_(std::move(journal)) {}

KeptInvalidations::~KeptInvalidations() {
  // Stopped first, so no Retry runs while the last attempt at writing the overflow takes the lock.
  tasks_.Stop();
  {
    std::lock_guard lock(mu_);
    RecordOverflow();
  }
  if (!Empty()) {
    kav::log::Warn("Closing with invalidations the store never took: kept on disk for the next start",
                   {{"count", Size()}});
  }
}

void KeptInvalidations::StartRetry() {
  // `started_` takes what SpawnPeriodic returns, so a spawn that failed is tried again on the next
  // call. Every caller holds `mu_`.
  if (!started_) started_ = tasks_.SpawnPeriodic(kRetryInterval, [this](const kav::Context& ctx) { Retry(ctx); });
}

void KeptInvalidations::Keep(router::Invalidation inv) {
  std::lock_guard lock(mu_);
  // The seq is taken before the newer-than check, so even an invalidation that is dropped moves
  // `seq_` on.
  inv.seq = seq_.fetch_add(1, std::memory_order_acq_rel) + 1;
  StartRetry();
  if (const router::Invalidation* kept = pending_.Find(inv.key)) {
    // The kept one is newer: nothing is written, and `inv` goes nowhere.
    if (router::IsNewerThan(*kept, inv)) return;
    if (SameEffect(*kept, inv)) {
      // The journal's record says the same (a sender's redelivery): only the seq moves on, so a put
      // that started before this one does not end it.
      pending_.Keep(std::move(inv));
      return;
    }
  }
  if (!journal_.Fits(inv)) {
    // `inv` is not added to `pending_`; an older one kept for the key stays and is still applied.
    Overflow(inv, "every slot of the journal is taken, or the key is too long for one");
    return;
  }
  if (kav::Result<void> written = journal_.Write(inv); !written) {
    Overflow(inv, written.error().Detail());
    return;
  }
  pending_.Keep(std::move(inv));
  // Kept in step with `pending_`, since Empty, Size, Lookup, Holds and Replaced read `count_`
  // before taking the lock.
  count_.store(pending_.Size(), std::memory_order_release);
}

void KeptInvalidations::EnterOverflow() {
  // A drop of the entries already done predates this invalidation: another one must follow.
  if (overflow_.since_unix_ns == 0 || overflow_.dropped_unix_ns != 0) {
    // An overflow whose drop is still due keeps its start time, because that drop will cover this
    // loss too. `overflow_written_` is reset so that the new state reaches the header.
    overflow_ = {NowUnixNanos(), 0};
    overflow_written_ = false;
  }
  overflowed_.store(true, std::memory_order_release);
}

void KeptInvalidations::Overflow(const router::Invalidation& lost, const std::string& why) {
  // Read before EnterOverflow sets the flag, so only the loss that starts an overflow is logged as
  // an error.
  const bool entering = !Overflowed();
  EnterOverflow();
  if (entering) {
    kav::log::Error("Could not keep an invalidation the store refused", {{"key", lost.key}, {"why", why}});
    LogOverflowing(overflow_);
  } else {
    kav::log::Debug("Could not keep an invalidation the store refused", {{"key", lost.key}, {"why", why}});
  }
  RecordOverflow();
}

void KeptInvalidations::RecordOverflow() {
  // The header already holds `overflow_`.
  if (overflow_written_) return;
  kav::Result<void> written = journal_.WriteOverflow(overflow_);
  if (written) {
    overflow_written_ = true;
    // Reset so that a later failure is logged once again.
    unrecorded_said_ = false;
    if (std::exchange(cut_, false)) {
      kav::log::Info("Wrote the overflow of kept invalidations into the journal's header again",
                     {{"path", journal_.Path()}});
    }
    return;
  }
  // Already cut: Retry calls this every pass, and only the header write is tried again.
  if (cut_) return;
  // A cut header makes Load report damage, and Open turns damage into an overflow, so a restart
  // still overflows.
  if (kav::Result<void> cut = journal_.Cut(); !cut) {
    // Said once: the retry tries again every interval.
    if (!std::exchange(unrecorded_said_, true)) {
      kav::log::Error(
          "Could not write that this node lost kept invalidations, nor free the journal's header: it serves no "
          "cached entry and tries again, but a restart before it succeeds serves what they removed",
          {{"path", journal_.Path()}, {"error", written.error()}, {"cut_error", cut.error()}});
    }
    return;
  }
  cut_ = true;
  kav::log::Error(
      "Could not write that this node lost kept invalidations; freed the journal's header instead, so a restart "
      "reads the journal as damaged",
      {{"path", journal_.Path()}, {"error", written.error()}});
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
  RecordOverflow();
}

void KeptInvalidations::Forget(const router::Invalidation& done) {
  // The journal's slot is cleared only when `pending_.Forget` reports that it removed the entry.
  // Otherwise the slot stays as it is.
  if (pending_.Forget(done)) journal_.Clear(done.key);
  count_.store(pending_.Size(), std::memory_order_release);
}

void KeptInvalidations::Replaced(std::string_view key, uint64_t started) {
  // Fast path with no lock; `count_` is zero only when nothing is kept.
  if (Empty()) return;
  std::lock_guard lock(mu_);
  const router::Invalidation* kept = pending_.Find(key);
  if (kept == nullptr || kept->marker) return;  // a marker is never replaced by a plain put
  // The removal handed to Forget carries `started` as its seq, and `pending_.Forget` decides
  // whether the kept one is done.
  Forget(router::Invalidation{std::string(key), std::nullopt, 0, started});
}

std::optional<router::Invalidation> KeptInvalidations::Lookup(std::string_view key) const {
  if (Empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  const router::Invalidation* kept = pending_.Find(key);
  if (kept == nullptr) return std::nullopt;
  // Returned as a copy, so the caller applies it after the lock is released.
  return *kept;
}

void KeptInvalidations::Overlay(const router::Invalidation& kept, std::optional<std::string>& stored) {
  if (!kept.marker) {
    stored.reset();
  } else if (!stored || stored->size() != kept.marker->size() || *stored < *kept.marker) {
    stored = *kept.marker;
  }
}

bool KeptInvalidations::Holds(std::string_view key) const {
  if (Empty()) return false;
  std::lock_guard lock(mu_);
  return pending_.Find(key) != nullptr;
}

void KeptInvalidations::Retry(const kav::Context& ctx) {
  // Applied while still kept, and forgotten only once the store took them: a read that looked one
  // up before its store read applies it whatever this pass does meanwhile, one that finds it gone
  // reads a store that holds it (Lookup). One kept again meanwhile for the same key (a newer one)
  // is not forgotten when the older one goes in.
  std::vector<router::Invalidation> batch;
  {
    std::lock_guard lock(mu_);
    RecordOverflow();
    // The store is called outside the lock, on this snapshot, so Keep and reads never wait on it.
    batch = pending_.Snapshot();
  }
  size_t applied = 0;
  for (const router::Invalidation& inv : batch) {
    if (ctx.Done()) return;
    if (kav::Result<void> done = apply_(inv); !done) {
      kav::log::Debug("The store still refuses a kept invalidation", {{"key", inv.key}, {"error", done.error()}});
      // Stops at the first refusal, so nothing later in the batch goes in before it.
      return;
    }
    ++applied;
    // The lock is taken for each item, so Keep and Lookup run between two applies.
    std::lock_guard lock(mu_);
    Forget(inv);
  }
  if (applied > 0) kav::log::Info("The store took kept invalidations", {{"count", applied}, {"left", Size()}});
  // EndOverflow goes on only if this pass left nothing in `pending_`.
  if (Overflowed() && !ctx.Done()) EndOverflow(ctx);
}

void KeptInvalidations::EndOverflow(const kav::Context& ctx) {
  KeptJournal::Overflow seen;
  {
    std::lock_guard lock(mu_);
    // An overflow the header does not hold yet may not end: a restart would not know of it.
    if (!pending_.Empty() || !overflow_written_) return;
    seen = overflow_;
  }
  // First step: nothing has been dropped for this overflow yet.
  if (seen.dropped_unix_ns == 0) {
    // Everything kept went in, so the store takes writes: what a lost invalidation left goes now.
    if (kav::Result<void> dropped = drop_all_(ctx); !dropped) {
      kav::log::Debug("Could not drop the entries of an overflow yet", {{"error", dropped.error()}});
      return;
    }
    std::lock_guard lock(mu_);
    // Any change, such as a new since time after another loss, means this drop does not count.
    if (overflow_ != seen) return;  // overflowed again meanwhile: another drop must follow
    overflow_.dropped_unix_ns = NowUnixNanos();
    if (auto written = journal_.WriteOverflow(overflow_); !written) {
      // `dropped_unix_ns` goes back to 0, so the drop is done again on a later pass.
      overflow_ = seen;
      kav::log::Warn("Could not write the state of kept invalidations", {{"error", written.error()}});
      return;
    }
    kav::log::Warn("Dropped every cached entry after kept invalidations were lost; serving again after the guard",
                   {{"guard_seconds", std::chrono::duration_cast<std::chrono::seconds>(options_.guard).count()}});
    return;
  }
  // Both values are nanoseconds: with a guard of 900 s, serving resumes 900e9 ns after the drop.
  if (NowUnixNanos() - seen.dropped_unix_ns < options_.guard.count()) return;
  std::lock_guard lock(mu_);
  if (overflow_ != seen) return;
  // An empty overflow clears the header; `overflowed_` goes false only after that write succeeds.
  if (auto written = journal_.WriteOverflow({}); !written) {
    kav::log::Warn("Could not write the state of kept invalidations", {{"error", written.error()}});
    return;
  }
  overflow_ = {};
  overflowed_.store(false, std::memory_order_release);
  kav::log::Info("This node serves cached entries again after an overflow of kept invalidations");
}

}  // namespace quarn::server
