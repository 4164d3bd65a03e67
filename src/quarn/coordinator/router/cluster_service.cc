/*
 * Builds the cluster service's answers from the ring and the source's getters, and serves them
 * through the shared guard. Both answers share the same node list. The topology adds each node's
 * tokens and the replication factor. Each builder reads the epoch after the nodes and tokens.
 */
#include "quarn/coordinator/router/cluster_service.h"

#include <utility>

#include "base/clock.h"
#include "base/log.h"

namespace quarn::router {
namespace {

constexpr char kGetClusterStateMethod[] = "/cache.ClusterService/GetClusterState";
constexpr char kGetClusterTopologyMethod[] = "/cache.ClusterService/GetClusterTopology";

void AddNodes(const ClusterSource& source,
              google::protobuf::RepeatedPtrField<cache::NodeInfo>& out) {
  // Lists the nodes in the order GetAllNodes returns them.
  for (const ring::NodeInfo& node : source.ring->GetAllNodes()) {
    cache::NodeInfo& info = *out.Add();
    info.set_id(node.id);
    info.set_address(node.address);
    info.set_listen_address(node.listen_address);
    // The numbers of the ring's states and of the protocol's enumeration are the same.
    info.set_status(static_cast<cache::NodeStatus>(node.status));
    const int64_t joined = kav::UnixSeconds(node.joined_at);
    // Unix seconds at or below 0 are sent as 0 because the field is unsigned: -5 becomes 0, while
    // 1700 stays 1700.
    info.set_joined_at(joined > 0 ? static_cast<uint64_t>(joined) : 0);
  }
}

}  // namespace

cache::ClusterState BuildClusterState(const ClusterSource& source) {
  cache::ClusterState state;
  AddNodes(source, *state.mutable_nodes());
  state.set_epoch(source.epoch());
  return state;
}

cache::ClusterTopology BuildClusterTopology(const ClusterSource& source) {
  cache::ClusterTopology topology;
  AddNodes(source, *topology.mutable_nodes());
  cache::RingConfig& ring_config = *topology.mutable_ring_config();
  ring_config.set_replication_factor(source.replication_factor);
  // One entry per key of the map, in key order; a node missing from the map, such as a joining
  // one, gets no token entry.
  for (const auto& [node_id, tokens] : source.node_tokens()) {
    cache::NodeTokens& entry = *ring_config.add_node_tokens();
    entry.set_node_id(node_id);
    // Tokens are copied in the order the getter gives them.
    entry.mutable_tokens()->Add(tokens.begin(), tokens.end());
  }
  topology.set_epoch(source.epoch());
  return topology;
}

ClusterService::ClusterService(ClusterSource source, const CallGuard& guard)
    : source_(std::move(source)), guard_(guard) {}

grpc::Status ClusterService::GetClusterState(grpc::ServerContext* ctx, const cache::Empty*,
                                             cache::ClusterState* resp) {
  // The method name labels the guard's recovery metric and log record if the body throws.
  return guard_.Unary(*ctx, kGetClusterStateMethod, [&] {
    kav::log::Debug("Received request for cluster state", {{"node_id", source_.node_id}});
    *resp = BuildClusterState(source_);
    kav::log::Debug("Returning cluster state",
                    {{"node_id", source_.node_id}, {"node_count", resp->nodes_size()}});
    return grpc::Status::OK;
  });
}

grpc::Status ClusterService::GetClusterTopology(grpc::ServerContext* ctx, const cache::Empty*,
                                                cache::ClusterTopology* resp) {
  return guard_.Unary(*ctx, kGetClusterTopologyMethod, [&] {
    kav::log::Debug("Received request for cluster topology", {{"node_id", source_.node_id}});
    *resp = BuildClusterTopology(source_);
    kav::log::Debug("Returning cluster topology",
                    {{"node_id", source_.node_id},
                     {"node_count", resp->nodes_size()},
                     {"token_node_count", resp->ring_config().node_tokens_size()}});
    return grpc::Status::OK;
  });
}

}  // namespace quarn::router
