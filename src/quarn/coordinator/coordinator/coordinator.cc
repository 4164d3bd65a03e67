/*
 * Builds and runs a node's cluster layer. New validates the settings, creates gossip membership,
 * then the hash ring over gossip's client, then the router over the ring, and stops gossip again
 * if a later piece cannot be made. Start brings up gossip, then the ring, then the catch-up pulse
 * that asks the other nodes for what they kept. Stop undoes these in reverse, with each step
 * time-limited and its failure only logged. Route runs the router's retries under a context that
 * ends with either the caller or Stop.
 */
#include "quarn/coordinator/coordinator/coordinator.h"

#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/metrics/registry.h"
#include "quarn/coordinator/kv/log_adapter.h"

namespace quarn::coordinator {
namespace {

// The router's settings: the given ones (or the defaults) with the node's dial options after
// their own. The caller's settings stay as they are.
router::RouterConfig RouterSettings(const Config& config) {
  // value_or yields a copy, so appending here never touches config.router_config. For example,
  // default dial options [a] and node options [b] become [a, b].
  router::RouterConfig settings = config.router_config.value_or(router::DefaultRouterConfig());
  settings.grpc_dial_options.insert(settings.grpc_dial_options.end(),
                                    config.grpc_dial_options.begin(),
                                    config.grpc_dial_options.end());
  return settings;
}

// Beside the ring's tokens file, in the data directory the node keeps across restarts.
std::string MembersFilePath(const std::string& disk_path) {
  // Normalising drops dot components: a disk path of "/var/q/./" gives
  // "/var/q/coordinator/gossip-members".
  return (std::filesystem::path(disk_path) / "coordinator" / "gossip-members").lexically_normal().string();
}

// Every stop of gossip is bounded alike, whether it follows a failure or ends the node.
kav::Result<void> StopGossip(gossip::Memberlist& memberlist) {
  // A fresh background context is used, so a cancelled caller context cannot cut the stop short;
  // the stop still ends within kGossipStopTimeout.
  return memberlist.Stop(*kav::WithTimeout(kav::Background(), kGossipStopTimeout));
}

}  // namespace

kav::Result<std::unique_ptr<Coordinator>> Coordinator::New(const Config& given) {
  // A null coordinator with success, so callers must check the pointer as well as the result.
  if (!given.enabled) {
    kav::log::Debug("Coordinator disabled, returning nil");
    return std::unique_ptr<Coordinator>();
  }
  kav::log::Debug("Creating new coordinator", {{"node_id", given.my_node_id},
                                               {"cluster_addr", given.cluster_addr},
                                               {"listen_addr", given.listen_addr}});
  if (auto valid = ValidateNodeID(given.my_node_id); !valid) {
    return kav::Fail(kav::Wrap(valid.error(), "invalid node ID"));
  }
  if (auto valid = ValidateBindAddress(given.listen_addr, "listen address"); !valid)
    return kav::Fail(valid.error());
  if (given.disk_path.empty()) return kav::Fail("disk path is required in cluster mode");
  if (auto valid = ValidateBindAddress(given.cluster_addr, "cluster address"); !valid) {
    return kav::Fail(valid.error());
  }
  if (auto valid = ValidateSeedAddresses(given.seeds); !valid) return kav::Fail(valid.error());

  // A copy, so defaults and the completed lifecycler settings can be filled in without changing
  // the caller's Config.
  Config config = given;
  if (config.registerer == nullptr) config.registerer = &kav::metrics::Registry();

  gossip::MemberlistOptions gossip_options;
  gossip_options.frame_key = config.gossip_frame_key;
  // Other nodes' gossip addresses are remembered here across restarts.
  gossip_options.members_file = MembersFilePath(config.disk_path);
  auto memberlist =
      gossip::NewMemberlist(config.my_node_id, config.cluster_addr, config.seeds,
                            kv::DefaultKVLogger(), config.registerer, std::move(gossip_options));
  if (!memberlist)
    return kav::Fail(kav::Wrap(memberlist.error(), "failed to create memberlist KV"));

  // The ring publishes advertise_addr when set; an empty one falls back to the listen address.
  const std::string& registered =
      config.advertise_addr.empty() ? config.listen_addr : config.advertise_addr;
  // This fills config.lifecycler_config in place, which is why config must be a copy that is kept
  // afterwards.
  if (auto set = ring::SetupLifecyclerConfig(config.my_node_id, registered, config.disk_path,
                                             &config.lifecycler_config);
      !set) {
    (void)StopGossip(**memberlist);
    return kav::Fail(kav::Wrap(set.error(), "failed to create lifecycler config"));
  }
  ring::RingManagerOptions ring_options;
  ring_options.logger = &kv::DefaultKVLogger();  // the bridge that gossip writes through too
  auto ring = ring::RingManager::NewRingManager(config.lifecycler_config, (*memberlist)->Client(),
                                                std::move(ring_options));
  if (!ring) {
    (void)StopGossip(**memberlist);
    return kav::Fail(kav::Wrap(ring.error(), "failed to create ring manager"));
  }
  // This is computed before config is moved into the coordinator below.
  router::RouterConfig router_config = RouterSettings(config);
  return std::unique_ptr<Coordinator>(new Coordinator(std::move(config), std::move(*memberlist),
                                                      std::move(*ring), std::move(router_config)));
}

Coordinator::Coordinator(Config config, std::unique_ptr<gossip::Memberlist> memberlist,
                         std::unique_ptr<ring::RingManager> ring,
                         router::RouterConfig router_config)
    : config_(std::move(config)),
      memberlist_(std::move(memberlist)),
      ring_(std::move(ring)),
      router_(router::Router::NewRouterWithConfig(*ring_, config_.my_node_id,
                                                  std::move(router_config))),
      source_{.ring = ring_.get(),
              .node_tokens = [ring = ring_.get()] { return ring->GetNodeTokens(); },
              .epoch = [ring = ring_.get()] { return ring->GetEpoch(); },
              .replication_factor = config_.lifecycler_config.ring_config.replication_factor,
              .node_id = config_.my_node_id},
      catch_up_(kav::SystemClock(), router_->Config().call_timeout,
                [this](const kav::Context& ctx) { AskOthersForKept(ctx); }) {}

// If Stop already ran, stopped_ turns this call into a no-op.
Coordinator::~Coordinator() { (void)Stop(); }

kav::Result<void> Coordinator::Start(const kav::Context& ctx) {
  // If gossip fails to start, there is nothing started to undo.
  if (auto started = memberlist_->Start(ctx); !started) {
    return kav::Fail(kav::Wrap(started.error(), "failed to start memberlist KV"));
  }
  kav::log::Info("Memberlist KV started", {{"node_id", config_.my_node_id},
                                           {"seeds", kav::log::Value::List(config_.seeds)}});
  if (auto started = ring_->Start(ctx); !started) {
    (void)StopGossip(*memberlist_);
    return kav::Fail(kav::Wrap(started.error(), "failed to start ring manager"));
  }
  // Set only once the ring runs, so Stop skips the leave announcement after a failed Start.
  ring_started_ = true;
  // Catch-up starts last because its asks read the ring's known nodes and use the router.
  catch_up_.Start();
  kav::log::Info("Coordinator started", {{"node_id", config_.my_node_id},
                                         {"cluster_addr", config_.cluster_addr},
                                         {"listen_addr", config_.listen_addr},
                                         {"epoch", GetEpoch()}});
  return {};
}

kav::Result<void> Coordinator::Stop() {
  // exchange makes a second or concurrent call return at once, for example the destructor after an
  // explicit Stop.
  if (stopped_.exchange(true)) return {};
  // Cancelling first ends Route calls in flight before the router's connections are closed under
  // them.
  stop_ctx_->Cancel();
  catch_up_.Stop();
  router_->Close();
  // Without a running ring there is no instance to announce, and the request would only wait out
  // its time limit.
  if (ring_started_) {
    if (auto left = ring_->AnnounceLeaving(*kav::WithTimeout(kav::Background(), kLeavingTimeout));
        !left) {
      kav::log::Warn("Failed to announce leaving (continuing with shutdown)",
                     {{"error", left.error()}});
    }
  }
  // This runs even when the ring never started, because Start may have failed part-way.
  if (auto stopped = ring_->Stop(*kav::WithTimeout(kav::Background(), kRingStopTimeout));
      !stopped) {
    kav::log::Error("Error stopping ring manager", {{"error", stopped.error()}});
  }
  if (auto stopped = StopGossip(*memberlist_); !stopped) {
    kav::log::Error("Error stopping memberlist KV", {{"error", stopped.error()}});
  }
  kav::log::Debug("Coordinator stopped successfully", {{"node_id", config_.my_node_id}});
  return {};
}

kav::Result<router::CacheClient> Coordinator::Route(const kav::Context& ctx, std::string_view key) {
  // The routing call waits on a context that ends with the caller's or with the coordinator.
  const kav::ContextPtr route_ctx = kav::WithCancel(stop_ctx_);
  // follow stays alive until Route returns, so the caller's context ending cancels route_ctx for
  // the whole call.
  const kav::ContextRegistration follow = ctx.OnDone([&route_ctx] { route_ctx->Cancel(); });
  auto routed = router_->RouteWithRetry(*route_ctx, key, router_->Config().max_retries);
  // A caller whose deadline passed learns so, not the cancellation that carried it here.
  if (!routed && route_ctx->Done()) {
    if (auto err = ctx.Err()) return kav::Fail(*err);
  }
  return routed;
}

void Coordinator::AskOthersForKept(const kav::Context& ctx) {
  // Every node the ring knows, whatever its heartbeat: this node's view of theirs is as old as its
  // absence. Asked at once, so one that does not answer costs the wait once.
  std::vector<std::jthread> asking;
  // The known nodes include this node itself, which is skipped below.
  for (const ring::NodeInfo& node : ring_->GetKnownNodes()) {
    if (node.id == config_.my_node_id) continue;
    // Each jthread joins when asking goes out of scope, so this returns only after every ask ends.
    // That is also what keeps the captured &ctx valid.
    asking.emplace_back([this, &ctx, id = node.id] {
      if (kav::Result<void> asked = router_->AskForKept(ctx, id); !asked) {
        kav::log::Warn("A node did not say what it kept for this one", {{"node_id", id}, {"error", asked.error()}});
      }
    });
  }
}

std::unique_ptr<router::ClusterService> Coordinator::NewClusterService(
    const router::CallGuard& guard) const {
  return std::make_unique<router::ClusterService>(source_, guard);
}

}  // namespace quarn::coordinator
