// What the router and the cache operations need to know of the hash ring. Implemented by the ring
// manager; tests give a fixed ring of their own.
// Thread-safe; no call blocks (lookups read an immutable snapshot of the ring).
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarn/coordinator/ring/node_info.h"

namespace quarn::ring {

class Ring {
 public:
  virtual ~Ring() = default;

  // Every ACTIVE node, when every instance of the ring is ACTIVE with a fresh heartbeat; otherwise
  // (a node joining or leaving, a stale heartbeat, an empty ring) an empty list.
  virtual std::vector<NodeInfo> GetActiveNodes() const = 0;
  // Every node whose heartbeat is fresh, whatever its state.
  virtual std::vector<NodeInfo> GetAllNodes() const = 0;
  // The owner of `key`, or an error when the ring names none at the moment.
  virtual kav::Result<NodeInfo> GetNode(std::string_view key) const = 0;
  // Whether this node owns `key`; false when the ring names no owner.
  virtual bool IsLocal(std::string_view key) const = 0;
  // The node that may hold what the cache keeps of `key`: its owner, or, where the ring names none
  // because the owner's heartbeat is stale (a stopped or cut-off node), that owner all the same. An
  // invalidation goes there, or is kept for it: a node whose heartbeat is late may come back with
  // everything it held.
  virtual kav::Result<NodeInfo> GetHolder(std::string_view key) const { return GetNode(key); }
  // Every node of the ring but those that left or were forgotten, whatever their heartbeat.
  virtual std::vector<NodeInfo> GetKnownNodes() const { return GetAllNodes(); }
};

}  // namespace quarn::ring
