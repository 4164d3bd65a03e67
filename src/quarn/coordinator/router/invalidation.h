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
  // None: remove the key; else store this value, unless the key holds a later one (a marker of
  // the same length that sorts after it: tombstones hold their time, which never goes back).
  std::optional<std::string> marker;
  int64_t ttl_seconds = 0;            // of the marker
  // The order in which the router took invalidations in (0 for one it never took): of two for
  // one key, the greater is the newer, whatever order their deliveries end in.
  uint64_t seq = 0;

  friend bool operator==(const Invalidation&, const Invalidation&) = default;
};

// Whether `a` must stay rather than `b`, two invalidations of one key. Of two markers of one length,
// the later-dated (the one that sorts after the other, as the store keeps them): a marker dated
// earlier may be taken in last (a refresh dates its tombstone from before its request left), and
// must not stand for the later one. Otherwise the one taken in last (the greater seq).
bool IsNewerThan(const Invalidation& a, const Invalidation& b);

// The newest invalidation per key (IsNewerThan), oldest first, at most `capacity` keys.
class PendingInvalidations {
 public:
  explicit PendingInvalidations(size_t capacity) : capacity_(capacity) {}

  // Keeps `inv`; an older invalidation of the same key is replaced (the newer one decides what the
  // key must be) and the entry moves to the end, while a newer one stays and `inv` goes. When the
  // list is full the oldest entry makes room and is returned.
  std::optional<Invalidation> Keep(Invalidation inv);

  // Everything kept, oldest first; the list is empty afterwards.
  std::vector<Invalidation> TakeAll();
  // Everything kept, oldest first; the list stays as it is.
  std::vector<Invalidation> Snapshot() const { return {order_.begin(), order_.end()}; }

  // Puts back, ahead of what was kept meanwhile, what a delivery did not get to. An entry kept
  // meanwhile for the same key stays when it is newer (not a smaller seq). Returns what no longer
  // fits.
  std::vector<Invalidation> Restore(std::vector<Invalidation> undelivered);

  // Drops what is kept for `delivered.key` when it is no newer than `delivered` (an invalidation of
  // the key that reached its node): a newer one must still go. False when nothing was dropped.
  bool Forget(const Invalidation& delivered);

  // What is kept for `key`, or nullptr; valid until the list changes.
  const Invalidation* Find(std::string_view key) const {
    auto it = by_key_.find(key);
    return it == by_key_.end() ? nullptr : &*it->second;
  }

  bool Empty() const { return order_.empty(); }
  size_t Size() const { return order_.size(); }

 private:
  const size_t capacity_;
  std::list<Invalidation> order_;  // oldest first
  std::map<std::string, std::list<Invalidation>::iterator, std::less<>> by_key_;
};

}  // namespace quarn::router
