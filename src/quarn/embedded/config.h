// The settings of an embedded cache node, as the gateway's start-up fills them. No defaults are
// filled in here; Validate names the first missing or invalid setting.
// Plain values; copy freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <prometheus/registry.h>

#include "base/error.h"
#include "quarn/coordinator/ring/config.h"
#include "quarn/coordinator/router/call_guard.h"
#include "quarn/coordinator/router/router_config.h"
#include "quarn/storage/storage_config.h"

namespace quarn::embedded {

// The gateway's credential pair, when cluster RPC authentication is on. Every node of a cluster
// holds the same pair, so every node derives the same RPC token and the same gossip frame key.
struct ClusterAuth {
  std::string access_key;
  std::string secret_key;
};

struct Config {
  std::string disk_path;               // required
  std::chrono::nanoseconds ttl{0};     // must be positive; the store gets whole seconds
  int64_t max_disk_usage = 0;          // used when not zero
  int64_t inline_threshold = 0;        // used when positive
  std::string node_id;                 // with cluster_addr: cluster mode
  std::string cluster_addr;            // gossip address
  std::string grpc_addr;               // the RPC server's listen address
  std::string advertise_addr;          // how other nodes reach the RPC server; empty: grpc_addr
  std::vector<std::string> seed_nodes;
  // Cluster RPC authentication: with it, the token is checked first on every incoming call and
  // attached to every outgoing one, and gossip frames are signed (unsigned ones are dropped).
  std::optional<ClusterAuth> cluster_auth;
  // Added to every connection the router opens to another node, before the token's option.
  std::vector<router::DialOption> grpc_dial_options;
  // A full template of the store's settings; the fields above take precedence.
  std::optional<storage::StorageConfig> storage;
  std::optional<router::RouterConfig> router;
  // Handed to the cluster layer unchanged: the ring's settings (none: its defaults), and where
  // gossip registers its metrics (nullptr: the process-wide registry).
  std::optional<ring::LifecyclerConfig> lifecycler;
  prometheus::Registry* registerer = nullptr;

  bool IsClusterMode() const { return !node_id.empty() && !cluster_addr.empty(); }
};

// "DiskPath is required", else "TTL must be positive".
kav::Result<void> Validate(const Config& config);

}  // namespace quarn::embedded
