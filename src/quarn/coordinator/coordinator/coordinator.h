// A node's cluster layer in one object: gossip membership (the Memberlist), the hash ring (the
// RingManager, over the Memberlist's replicated store) and the router (over the ring), created by
// New, brought up by Start and taken down by Stop. It implements KeyRouting for the cache
// operations, answers the cluster service ("cache.ClusterService") and gives the ring epoch to the
// RPC server's call guard.
//
// Threads: the catch-up's pulse (CatchUp: a node that was away serves its cache again only once the
// others delivered what they kept for it); the gossip store and the ring manager run theirs between
// Start and Stop.
// Thread-safe: after New nothing of the coordinator's own changes; every query (IsLocal, Route,
// GetEpoch, the cluster-state answers, the accessors) may run on any number of tasks at once.
// Start and Stop are called by one owner, Stop after Start (also after a failed Start).
// Blocking: Start blocks until gossip and the ring run (bounded by its context); Stop is bounded by
// kStopBound whatever the peers do (each of its steps has its own time limit); Route blocks for
// connection attempts and back-off, and ends early when its context ends or the coordinator stops.
// Ownership: the coordinator owns its three components; the ring and router it hands out live as
// long as it does. Routing calls must have returned before it is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cluster.pb.h"
#include "quarn/coordinator/coordinator/catch_up.h"
#include "quarn/coordinator/coordinator/config.h"
#include "quarn/coordinator/gossip/memberlist.h"
#include "quarn/coordinator/ring/ring_manager.h"
#include "quarn/coordinator/router/cluster_service.h"
#include "quarn/coordinator/router/key_routing.h"
#include "quarn/coordinator/router/router.h"

namespace quarn::coordinator {

// Time limits of the steps of Stop. A step that runs out is logged and the next one runs.
// Leaving: the state change (a local write) and the 500 ms wait for gossip to spread it.
inline constexpr std::chrono::milliseconds kLeavingTimeout{2'000};
// The ring: the lifecycler removes the instance (a local write) and every ring task is joined.
inline constexpr std::chrono::milliseconds kRingStopTimeout{5'000};
// Gossip: the goodbye (at most the leave time-out, 5 s), then the store's tasks and sockets, each
// of whose waits ends within 100 ms.
inline constexpr std::chrono::milliseconds kGossipStopTimeout{7'000};
inline constexpr std::chrono::milliseconds kStopBound =
    kLeavingTimeout + kRingStopTimeout + kGossipStopTimeout;

class Coordinator final : public router::KeyRouting {
 public:
  // Validates `config` (node ID, listen address, data directory, cluster address, seeds: the first
  // failure is returned) and builds the components; nothing runs and no socket is bound yet.
  // Gives no coordinator and no error when `config.enabled` is false.
  static kav::Result<std::unique_ptr<Coordinator>> New(const Config& config);
  ~Coordinator() override;  // stops, if Stop was not called
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Gossip, then the ring (which registers this node's instance). When the ring cannot start,
  // gossip is stopped again before the error returns.
  kav::Result<void> Start(const kav::Context& ctx);
  // Closes the router's connections, announces that the node leaves, stops the ring, then gossip.
  // Every step runs whatever the one before reported; failures are logged. Never fails; a second
  // call does nothing.
  kav::Result<void> Stop();

  // KeyRouting.
  bool IsLocal(std::string_view key) const override { return ring_->IsLocal(key); }
  // The router's retries (max_retries of the router settings); fails with the context's error when
  // `ctx` ends or the coordinator stops first.
  kav::Result<router::CacheClient> Route(const kav::Context& ctx, std::string_view key) override;
  const std::string& GetLocalNodeID() const override { return config_.my_node_id; }
  bool IsReady() const override { return ring_->IsReady(); }
  // Joined, and caught up after it was away (CatchUp).
  bool IsCurrent() const override { return Joined() && catch_up_.Current(); }
  const ring::RingManager& GetRing() const override { return *ring_; }
  router::Router& GetRouter() override { return *router_; }

  kav::Result<ring::NodeInfo> GetNodeForKey(std::string_view key) const {
    return ring_->GetNode(key);
  }
  // One atomic load: the epoch getter of the RPC server's call guard.
  uint64_t GetEpoch() const { return ring_->GetEpoch(); }
  // Whether gossip has joined the cluster, or had nobody to join or wait for (gossip::Store::Joined):
  // false while the seeds or remembered members that took this node's join stay silent, so the
  // node's view of the cluster may still be its own alone. One atomic load.
  bool Joined() const override { return memberlist_->Joined(); }
  // Returns once this node's instance is ACTIVE (checked every 50 ms), or the context's error.
  kav::Result<void> WaitReady(const kav::Context& ctx) const { return ring_->WaitReady(ctx); }

  // The answers of the cluster service, built afresh on every call; they never fail.
  cache::ClusterState GetClusterState() const { return router::BuildClusterState(source_); }
  cache::ClusterTopology GetClusterTopology() const {
    return router::BuildClusterTopology(source_);
  }
  // The cluster service over this coordinator, for the node's RPC server. The coordinator and
  // `guard` must outlive it.
  std::unique_ptr<router::ClusterService> NewClusterService(const router::CallGuard& guard) const;

  // The settings as given, with the ring settings completed and the default registry filled in.
  // The router's settings in use (dial options appended) are GetRouter().Config().
  const Config& GetConfig() const { return config_; }

 private:
  Coordinator(Config config, std::unique_ptr<gossip::Memberlist> memberlist,
              std::unique_ptr<ring::RingManager> ring, router::RouterConfig router_config);
  // Asks every other node to deliver what it keeps for this one (CatchUp's Ask).
  void AskOthersForKept(const kav::Context& ctx);

  const Config config_;
  // Declared in dependency order: the ring reads gossip's store, the router reads the ring.
  const std::unique_ptr<gossip::Memberlist> memberlist_;
  const std::unique_ptr<ring::RingManager> ring_;
  const std::unique_ptr<router::Router> router_;
  const router::ClusterSource source_;
  // Runs between Start and Stop; stopped first, as it calls the router.
  CatchUp catch_up_;
  // Ended by Stop: routing calls in flight stop waiting, and later ones fail at once.
  const kav::ContextPtr stop_ctx_ = kav::WithCancel(kav::Background());
  bool ring_started_ = false;  // Start and Stop run on one task
  std::atomic<bool> stopped_{false};
};

}  // namespace quarn::coordinator
