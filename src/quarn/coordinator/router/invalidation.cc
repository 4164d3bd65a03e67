#include "quarn/coordinator/router/invalidation.h"

#include <utility>

namespace quarn::router {

bool IsNewerThan(const Invalidation& a, const Invalidation& b) {
  if (a.marker && b.marker && a.marker->size() == b.marker->size() && *a.marker != *b.marker) {
    return *a.marker > *b.marker;
  }
  return a.seq > b.seq;
}

std::optional<Invalidation> PendingInvalidations::Keep(Invalidation inv) {
  if (auto it = by_key_.find(inv.key); it != by_key_.end()) {
    if (IsNewerThan(*it->second, inv)) return std::nullopt;  // superseded already
    order_.erase(it->second);
    by_key_.erase(it);
  }
  std::optional<Invalidation> dropped;
  if (capacity_ > 0 && order_.size() >= capacity_) {
    by_key_.erase(order_.front().key);
    dropped = std::move(order_.front());
    order_.pop_front();
  }
  order_.push_back(std::move(inv));
  by_key_.emplace(order_.back().key, std::prev(order_.end()));
  return dropped;
}

bool PendingInvalidations::Forget(const Invalidation& delivered) {
  auto it = by_key_.find(delivered.key);
  if (it == by_key_.end() || IsNewerThan(*it->second, delivered)) return false;
  order_.erase(it->second);
  by_key_.erase(it);
  return true;
}

std::vector<Invalidation> PendingInvalidations::TakeAll() {
  std::vector<Invalidation> out;
  out.reserve(order_.size());
  for (Invalidation& inv : order_) out.push_back(std::move(inv));
  order_.clear();
  by_key_.clear();
  return out;
}

std::vector<Invalidation> PendingInvalidations::Restore(std::vector<Invalidation> undelivered) {
  std::vector<Invalidation> dropped;
  // Walked newest first, each put at the front, so the oldest ends up first.
  for (auto it = undelivered.rbegin(); it != undelivered.rend(); ++it) {
    if (auto kept = by_key_.find(it->key); kept != by_key_.end()) {
      if (!IsNewerThan(*it, *kept->second)) continue;  // superseded by a newer one
      // An older one of the key, kept meanwhile by a call that took longer: this one replaces it.
      order_.erase(kept->second);
      by_key_.erase(kept);
    }
    if (capacity_ > 0 && order_.size() >= capacity_) {
      dropped.push_back(std::move(*it));  // older than everything kept: it goes first
      continue;
    }
    order_.push_front(std::move(*it));
    by_key_.emplace(order_.front().key, order_.begin());
  }
  return dropped;
}

}  // namespace quarn::router
