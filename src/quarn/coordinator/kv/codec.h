// How the replicated store reads, merges and forgets one kind of value. The store never looks inside
// a value; everything it knows about one comes through its codec.
// Implementations are stateless and thread-safe.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "quarn/coordinator/kv/client.h"

namespace quarn::kv {

class Codec {
 public:
  virtual ~Codec() = default;

  // The codec's ID as it travels in gossip frames ("ringDesc").
  virtual std::string_view Id() const = 0;

  // Parses the wire form (Value::SerializeAsString of a value of this codec).
  virtual kav::Result<ValuePtr> Decode(std::string_view bytes) const = 0;

  struct MergeResult {
    ValuePtr merged;  // the new whole value; the current one unchanged when nothing changed
    ValuePtr change;  // only what changed (to gossip on), or nullptr when nothing changed
  };
  // Combines `incoming` (a whole value or a change) into `current` (nullptr when the key has no
  // value yet). On whole values it is commutative, associative and idempotent, so that every node
  // converges whatever order updates arrive in: a stale or replayed update never wins. A change may
  // be a delta that only applies on top of content the receiver holds; a receiver without that
  // content drops it and gets there with the next exchange of whole values. `local_cas` is true
  // for a CAS on this node: an entry that `incoming` lacks is then a removal (written as a
  // tombstone), not merely unknown to the sender.
  virtual MergeResult Merge(const ValuePtr& current, const Value& incoming, bool local_cas) const = 0;

  // Combines two changes still waiting to be gossiped into one that carries what both carry
  // (`pending` is nullptr when nothing waits). Unlike Merge, a delta is kept even when nothing it
  // applies to is pending: it is meant for the receivers' values, not for `pending`.
  virtual ValuePtr Fold(const ValuePtr& pending, const Value& change) const = 0;

  // The value as readers see it: tombstones left out. nullptr when nothing visible is left.
  virtual ValuePtr Visible(const ValuePtr& value) const = 0;

  // The value without tombstones written before `cutoff`, or `value` itself when none is that old.
  virtual ValuePtr PurgeTombstones(const ValuePtr& value,
                                   std::chrono::system_clock::time_point cutoff) const = 0;
};

}  // namespace quarn::kv
