/*
 * Fills in missing or too-small ring and lifecycler settings and turns them into the smaller
 * settings structs the ring client and the lifecycler take. LifecyclerConfig::ApplyDefaults first
 * completes its nested ring Config, then the token count and the token file path.
 * SetupLifecyclerConfig writes the node's ID, address and data directory before applying defaults,
 * so the token file path can be derived from the directory it has just set.
 */
#include "quarn/coordinator/ring/config.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

namespace quarn::ring {

void Config::ApplyDefaults() {
  // The period is settled first because the timeout floor is computed from it.
  if (heartbeat_period <= std::chrono::milliseconds::zero()) heartbeat_period = kDefaultHeartbeatPeriod;
  // Example: a period of 40 s gives max(80 s, 60 s) = 80 s, so a 61 s timeout is raised to 80 s; a
  // 500 ms period leaves the floor at 60 s.
  const auto min_timeout = std::max(2 * heartbeat_period, kMinHeartbeatTimeout);
  if (heartbeat_timeout < min_timeout) heartbeat_timeout = min_timeout;
  if (replication_factor <= 0) replication_factor = kDefaultReplicationFactor;
}

void LifecyclerConfig::ApplyDefaults() {
  ring_config.ApplyDefaults();
  if (num_tokens <= 0) num_tokens = kDefaultNumTokens;
  // A path the caller already set is kept; with no data directory the path stays empty. Example:
  // "/var/cache/kav/" becomes "/var/cache/kav/coordinator/ring-tokens".
  if (tokens_file_path.empty() && !disk_path.empty()) {
    tokens_file_path =
        (std::filesystem::path(disk_path) / "coordinator" / "ring-tokens").lexically_normal().string();
  }
}

LifecyclerSettings LifecyclerConfig::ToLifecyclerSettings() const {
  return LifecyclerSettings{
      .id = instance_id,
      .addr = instance_port > 0 ? fmt::format("{}:{}", instance_addr, instance_port) : instance_addr,
      .heartbeat_period = ring_config.heartbeat_period,
      .keep_instance_on_shutdown = !unregister_on_shutdown,
  };
}

kav::Result<void> SetupLifecyclerConfig(std::string_view node_id, std::string_view addr,
                                        std::string_view disk_path, LifecyclerConfig* cfg) {
  if (cfg == nullptr) return kav::Fail("base config is required");
  cfg->instance_id = node_id;
  cfg->instance_addr = addr;
  // Overrides whatever the caller had set, so every node set up here leaves the ring when it
  // stops.
  cfg->unregister_on_shutdown = true;
  cfg->disk_path = disk_path;
  // Must come after disk_path is written, or the token file path could not be derived from it.
  cfg->ApplyDefaults();
  return {};
}

}  // namespace quarn::ring
