// The node's part in the hash ring: registers this node's instance (through the lifecycler),
// keeps the local copy of the ring (through the ring client), and answers the cluster layer's
// questions: who owns a key, which nodes exist, which tokens each one holds, whether this node is
// ready. It also keeps the ring epoch and logs membership changes.
//
// Threads: the ring client's watch task, the lifecycler's task, the ring watcher and one short
// task that moves the instance to ACTIVE; all are started by Start and joined by Stop.
// Thread-safe. Lookups (IsLocal, GetNode, the node lists) read an immutable snapshot through one
// atomic load and never block; GetEpoch is one atomic load. Start, Stop, AnnounceLeaving and
// WaitReady block, each bounded by its context. Start once, Stop once after it.
// The replicated store must outlive the manager.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/metrics/per_thread.h"
#include "base/task_group.h"
#include "quarn/coordinator/kv/client.h"
#include "quarn/coordinator/kv/log_adapter.h"
#include "quarn/coordinator/ring/config.h"
#include "quarn/coordinator/ring/epoch.h"
#include "quarn/coordinator/ring/lifecycler.h"
#include "quarn/coordinator/ring/membership_log.h"
#include "quarn/coordinator/ring/node_info.h"
#include "quarn/coordinator/ring/ring.h"
#include "quarn/coordinator/ring/ring_client.h"

namespace quarn::ring {

// The key of the ring descriptor in the replicated store.
inline constexpr std::string_view kRingKey = "ring";

// ACTIVE is active, LEAVING leaving, PENDING and JOINING joining, anything else down.
NodeStatus NodeStatusOf(proto::InstanceState state);

struct RingManagerOptions {
  // Where the lifecycle and membership records go; must outlive the manager.
  const kv::KVLogger* logger = &kv::DefaultKVLogger();
  // Heartbeat times written and judged. Must outlive the manager.
  const kav::Clock* clock = &kav::SystemClock();
  // Seeds the draw of new tokens (for repeatable tests); a random seed when absent.
  std::optional<uint64_t> token_seed;
};

class RingManager final : public Ring {
 public:
  // Builds the ring client and the lifecycler; starts nothing. `cfg` should have its defaults
  // applied (SetupLifecyclerConfig).
  static kav::Result<std::unique_ptr<RingManager>> NewRingManager(LifecyclerConfig cfg, kv::Client& kv,
                                                                  RingManagerOptions options = {});
  ~RingManager() override;

  // Creates the tokens directory, starts the ring client and the lifecycler (which registers this
  // node's instance as JOINING; the move to ACTIVE follows on a task of its own), then the ring
  // watcher.
  kav::Result<void> Start(const kav::Context& ctx);
  // Stops the watcher, the lifecycler (which removes the instance) and the ring client. Succeeds
  // without doing anything when Start did not get as far as starting them.
  kav::Result<void> Stop(const kav::Context& ctx);
  // Sets the instance LEAVING, then waits kDefaultGossipPropagationDelay so that peers hear of it.
  kav::Result<void> AnnounceLeaving(const kav::Context& ctx);

  bool IsLocal(std::string_view key) const override;
  kav::Result<NodeInfo> GetNode(std::string_view key) const override;
  // The first live instance (any state but LEFT, fresh heartbeat) after the key's token.
  kav::Result<NodeInfo> GetPrimaryNode(std::string_view key) const;
  std::vector<NodeInfo> GetAllNodes() const override;
  std::vector<NodeInfo> GetActiveNodes() const override;
  kav::Result<NodeInfo> GetHolder(std::string_view key) const override;
  std::vector<NodeInfo> GetKnownNodes() const override;
  std::vector<NodeInfo> GetAvailableNodes() const { return GetActiveNodes(); }
  // The ascending tokens of every ACTIVE instance with a fresh heartbeat, by node ID.
  std::map<std::string, std::vector<uint32_t>> GetNodeTokens() const;
  uint64_t GetEpoch() const { return epoch_.Get(); }
  // The node's mapped state and no error; kDown together with the error "node <id> not found:
  // <cause>" when the ring does not have it.
  struct NodeStatusAnswer {
    NodeStatus status = NodeStatus::kDown;
    std::optional<kav::Error> error;
  };
  NodeStatusAnswer GetNodeStatus(std::string_view id) const;
  bool IsNodeAvailable(std::string_view id) const;
  // This node's instance state as the lifecycler last wrote it.
  proto::InstanceState GetState() const { return lifecycler_->GetState(); }
  bool IsReady() const { return GetState() == proto::ACTIVE; }
  // Returns once this node is ACTIVE (checked every 50 ms), or the context's error.
  kav::Result<void> WaitReady(const kav::Context& ctx) const;
  // Instances in the descriptor, whatever their state or heartbeat (forgotten ones left out).
  size_t HealthyInstancesCount() const;

  const LifecyclerConfig& Config() const { return cfg_; }

 private:
  class Delegate;

  RingManager(LifecyclerConfig cfg, kv::Client& kv, RingManagerOptions options);
  void WatchRing(const kav::Context& ctx);
  NodeInfo ToNodeInfo(const InstanceView& instance) const;
  // The key's owner for `op`; a failed lookup is wrapped in `failure`.
  kav::Result<NodeInfo> OwnerOf(std::string_view key, LookupOp op, std::string_view failure) const;
  // The same, judging health as `health` does.
  kav::Result<NodeInfo> OwnerOf(std::string_view key, LookupOp op, const Health& health,
                                std::string_view failure) const;

  const LifecyclerConfig cfg_;
  kv::Client& kv_;
  const kv::KVLogger& logger_;
  const kav::Clock& clock_;
  const std::string local_node_id_;
  const std::string local_addr_;
  Epoch epoch_;
  MembershipLog membership_;
  std::mt19937_64 random_;  // used on the lifecycler's task only

  // Counted on every routed key: per-thread stand-ins of the series, shared by every manager.
  kav::metrics::PerThreadCounter& key_lookups_;
  kav::metrics::PerThreadCounter& local_checks_local_;
  kav::metrics::PerThreadCounter& local_checks_remote_;
  prometheus::Gauge& nodes_active_;
  prometheus::Gauge& nodes_total_;
  prometheus::Gauge& tokens_owned_;

  std::unique_ptr<RingClient> ring_;
  std::unique_ptr<Delegate> delegate_;
  std::unique_ptr<Lifecycler> lifecycler_;
  bool services_started_ = false;  // Start and Stop run on one task
  // The ring watcher and the move to ACTIVE. Its context is the manager's stop (also cancelled by a
  // failed Start); joined before the rest goes.
  kav::TaskGroup tasks_;
};

}  // namespace quarn::ring
