#include "quarn/server/operations/kept_invalidations.h"

#include <utility>
#include <vector>

#include "base/log.h"

namespace quarn::server {

KeptInvalidations::KeptInvalidations(Apply apply) : apply_(std::move(apply)) {}

KeptInvalidations::~KeptInvalidations() {
  tasks_.Stop();
  if (!Empty()) {
    kav::log::Warn("Closing with invalidations the store never took", {{"count", Size()}});
  }
}

void KeptInvalidations::Keep(router::Invalidation inv) {
  std::optional<router::Invalidation> dropped;
  {
    std::lock_guard lock(mu_);
    inv.seq = seq_.fetch_add(1, std::memory_order_acq_rel) + 1;
    dropped = pending_.Keep(std::move(inv));
    count_.store(pending_.Size(), std::memory_order_release);
    if (!started_) {
      started_ = tasks_.SpawnPeriodic(kRetryInterval, [this](const kav::Context& ctx) { Retry(ctx); });
    }
  }
  if (dropped) {
    kav::log::Error("Dropped an invalidation the store refused: too many kept",
                    {{"key", dropped->key}, {"kept", kCapacity}});
  }
}

void KeptInvalidations::Replaced(std::string_view key, uint64_t started) {
  if (Empty()) return;
  std::lock_guard lock(mu_);
  const router::Invalidation* kept = pending_.Find(key);
  if (kept == nullptr || kept->marker) return;  // a marker is never replaced by a plain put
  pending_.Forget(key, started);
  count_.store(pending_.Size(), std::memory_order_release);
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
  // the same key (a greater seq) is not forgotten when the older one goes in.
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
      break;
    }
    ++applied;
    std::lock_guard lock(mu_);
    pending_.Forget(inv.key, inv.seq);
    count_.store(pending_.Size(), std::memory_order_release);
  }
  if (applied > 0) kav::log::Info("The store took kept invalidations", {{"count", applied}, {"left", Size()}});
}

}  // namespace quarn::server
