// Settings of the ring and of this node's instance in it, with the defaults every node uses.
// Plain values; not synchronised.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarn::ring {

inline constexpr std::chrono::milliseconds kDefaultHeartbeatPeriod{500};
inline constexpr std::chrono::milliseconds kMinHeartbeatTimeout{60'000};
inline constexpr int kDefaultNumTokens = 512;
inline constexpr int kDefaultReplicationFactor = 1;
inline constexpr std::chrono::milliseconds kDefaultGossipPropagationDelay{500};
// An instance whose last heartbeat is older than this is dropped from the ring: a node that died
// without leaving must not hold its keys, and the full node lists, for ever.
inline constexpr std::chrono::milliseconds kForgetPeriod{600'000};

// What the ring client needs.
struct RingConfig {
  std::chrono::milliseconds heartbeat_timeout = kMinHeartbeatTimeout;
  int replication_factor = kDefaultReplicationFactor;
};

struct Config {
  std::chrono::milliseconds heartbeat_period{0};   // <= 0 becomes 500 ms
  std::chrono::milliseconds heartbeat_timeout{0};  // raised to max(2 x period, 60 s)
  int replication_factor = 0;                      // <= 0 becomes 1

  void ApplyDefaults();
  RingConfig ToRingConfig() const { return {heartbeat_timeout, replication_factor}; }
};

// What the lifecycler of this node's instance needs.
struct LifecyclerSettings {
  std::string id;
  std::string addr;  // as registered in the ring
  std::chrono::milliseconds heartbeat_period = kDefaultHeartbeatPeriod;
  bool keep_instance_on_shutdown = false;
};

struct LifecyclerConfig {
  Config ring_config;
  std::string instance_id;
  std::string instance_addr;
  int instance_port = 0;         // when positive, registered as "<instance_addr>:<port>"
  int num_tokens = 0;            // <= 0 becomes 512
  std::string disk_path;         // the cache data directory
  std::string tokens_file_path;  // empty: <disk_path>/coordinator/ring-tokens (when disk_path is set)
  bool unregister_on_shutdown = true;

  void ApplyDefaults();
  LifecyclerSettings ToLifecyclerSettings() const;
};

// Completes `cfg` for this node: its ID, registered address and data directory, removal from the
// ring on shutdown, then the defaults. Fails with "base config is required" for nullptr.
kav::Result<void> SetupLifecyclerConfig(std::string_view node_id, std::string_view addr,
                                        std::string_view disk_path, LifecyclerConfig* cfg);

}  // namespace quarn::ring
