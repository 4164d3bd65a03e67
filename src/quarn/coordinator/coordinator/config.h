// The cluster settings of one node, as the embedded client fills them, and their validation.
// Plain values; the validation functions are pure (they only log at debug and info) and
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/registry.h>

#include "base/error.h"
#include "quarn/coordinator/gossip/frame.h"
#include "quarn/coordinator/ring/config.h"
#include "quarn/coordinator/router/router_config.h"

namespace quarn::coordinator {

inline constexpr size_t kMaxNodeIDLength = 256;

struct Config {
  bool enabled = false;
  std::string my_node_id;
  std::string cluster_addr;        // gossip: "host:port" or ":port" (every interface)
  std::string listen_addr;         // this node's RPC address
  std::string advertise_addr;      // the RPC address other nodes use, when it differs
  std::vector<std::string> seeds;  // gossip addresses of other nodes, "host:port"
  std::string disk_path;           // the cache data directory; holds the tokens file
  // Ring settings; the coordinator completes its copy (SetupLifecyclerConfig).
  ring::LifecyclerConfig lifecycler_config;
  // Router settings; none means DefaultRouterConfig(). Either way grpc_dial_options are appended.
  std::optional<router::RouterConfig> router_config;
  std::vector<router::DialOption> grpc_dial_options;  // for every connection to another node
  // Where the gossip store registers its metrics; nullptr means the process-wide registry.
  prometheus::Registry* registerer = nullptr;
  // Set when cluster RPC authentication is on: gossip frames are then signed with this key and
  // unsigned ones dropped (see gossip/README.md).
  std::optional<gossip::FrameKey> gossip_frame_key;
};

// "node ID is required in cluster mode", "node ID exceeds maximum length of 256 characters",
// "node ID contains control character at position <byte offset>" (a code below 32, or 127; bytes
// that are not UTF-8 pass).
kav::Result<void> ValidateNodeID(std::string_view id);

// `name` is "listen address" or "cluster address". The host is not checked and may be empty.
// "<name> is required in cluster mode", "<name> must be in format host:port or :port, got
// \"<addr>\": <cause>", "<name> port must be a number, got \"<port>\"", "<name> port must be
// between 1 and 65535, got <port>".
kav::Result<void> ValidateBindAddress(std::string_view address, std::string_view name);

// An empty list is valid. Otherwise the first bad seed fails, <i> its position from 0: "seed
// address <i> is empty", "... must be in format host:port or IP:port, got \"<seed>\": <cause>",
// "... must have a host, got \"<seed>\"", "... port must be a number, got \"<port>\"", "... port
// must be between 1 and 65535, got <port>".
kav::Result<void> ValidateSeedAddresses(const std::vector<std::string>& seeds);

}  // namespace quarn::coordinator
