// The ring's view of one node, as the router, the coordinator and the cluster service see it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::ring {

// The numbers are those of the NodeStatus enumeration of the cluster protocol.
enum class NodeStatus : int32_t {
  kActive = 0,
  kJoining = 1,
  kLeaving = 2,
  kDown = 3,
};

// "active", "joining", "leaving", "down"; "unknown" for any other number.
constexpr std::string_view NodeStatusText(NodeStatus status) {
  switch (status) {
    case NodeStatus::kActive: return "active";
    case NodeStatus::kJoining: return "joining";
    case NodeStatus::kLeaving: return "leaving";
    case NodeStatus::kDown: return "down";
  }
  return "unknown";
}

struct NodeInfo {
  std::string id;              // the instance ID (the node ID)
  std::string address;         // the registered address of the node's cache RPC service
  std::string listen_address;  // the same registered address
  NodeStatus status = NodeStatus::kDown;
  std::chrono::system_clock::time_point joined_at;  // whole Unix seconds, as the ring records it
  double weight = 1.0;

  // Whether the node takes keys: exactly when it is ACTIVE.
  bool Available() const { return status == NodeStatus::kActive; }

  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

}  // namespace quarn::ring
