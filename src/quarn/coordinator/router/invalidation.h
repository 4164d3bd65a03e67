// An invalidation of one cache key at its owner, and the bounded list of those that could not be
// delivered to one node yet.
//
// Invalidations are what keep a cache from serving what an acknowledged write replaced: the
// removal of a key, or the store of a small marker value (a tombstone). They are small, so a node
// that cannot reach an owner keeps them and delivers them before anything else goes to that owner.
//
// PendingInvalidations is not thread-safe: its owner guards it (the router, under the node's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarn/common/invalidation_error.h"

namespace quarn::router {

// "invalidation kept for later delivery": the owner of the key could not be reached, and the
// invalidation waits to be delivered before anything else is routed to it. Recognised with kav::Is
// through any number of wraps.
using common::ErrInvalidationDeferred;

struct Invalidation {
  std::string key;
  std::optional<std::string> marker;  // none: remove the key; else store this value
  int64_t ttl_seconds = 0;            // of the marker

  friend bool operator==(const Invalidation&, const Invalidation&) = default;
};

// The newest invalidation per key, oldest first, at most `capacity` keys.
class PendingInvalidations {
 public:
  explicit PendingInvalidations(size_t capacity) : capacity_(capacity) {}

  // Keeps `inv`; an older invalidation of the same key is replaced (the newer one decides what the
  // key must be) and the entry moves to the end. When the list is full the oldest entry makes room
  // and is returned.
  std::optional<Invalidation> Keep(Invalidation inv);

  // Everything kept, oldest first; the list is empty afterwards.
  std::vector<Invalidation> TakeAll();

  // Puts back, ahead of what was kept meanwhile, what a delivery did not get to. An entry kept
  // meanwhile for the same key is newer and stays. Returns what no longer fits.
  std::vector<Invalidation> Restore(std::vector<Invalidation> undelivered);

  // Drops what is kept for `key`; false when nothing was.
  bool Forget(std::string_view key);

  bool Empty() const { return order_.empty(); }
  size_t Size() const { return order_.size(); }

 private:
  const size_t capacity_;
  std::list<Invalidation> order_;  // oldest first
  std::map<std::string, std::list<Invalidation>::iterator, std::less<>> by_key_;
};

}  // namespace quarn::router
