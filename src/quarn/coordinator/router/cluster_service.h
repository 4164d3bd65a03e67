// The cluster service ("cache.ClusterService"): a node's view of the ring's members, their tokens
// and the epoch, for any caller that asks. The topology is also the answer of the cache service's
// GetTopology, so building it is a function of its own.
//
// Thread-safe: holds only its source and guard; every call reads fresh snapshots. Never fails and
// never blocks beyond the getters.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cluster.grpc.pb.h"
#include "quarn/coordinator/ring/ring.h"
#include "quarn/coordinator/router/call_guard.h"

namespace quarn::router {

// Where the answers come from. The ring must outlive every user of the source.
struct ClusterSource {
  const ring::Ring* ring = nullptr;
  // Tokens of the ACTIVE nodes with a fresh heartbeat, ascending per node.
  std::function<std::map<std::string, std::vector<uint32_t>>()> node_tokens;
  EpochGetter epoch;
  int32_t replication_factor = 1;
  std::string node_id;  // this node, for the logs
};

// Every node with a fresh heartbeat, whatever its state, and the epoch read after them.
cache::ClusterState BuildClusterState(const ClusterSource& source);

// The nodes as in BuildClusterState, the tokens of the ACTIVE ones, the replication factor and the
// epoch read last. A node joining or leaving is listed without tokens.
cache::ClusterTopology BuildClusterTopology(const ClusterSource& source);

class ClusterService final : public cache::ClusterService::Service {
 public:
  // `guard` must outlive the service.
  ClusterService(ClusterSource source, const CallGuard& guard);

  grpc::Status GetClusterState(grpc::ServerContext* ctx, const cache::Empty* req,
                               cache::ClusterState* resp) override;
  grpc::Status GetClusterTopology(grpc::ServerContext* ctx, const cache::Empty* req,
                                  cache::ClusterTopology* resp) override;

 private:
  const ClusterSource source_;
  const CallGuard& guard_;
};

}  // namespace quarn::router
