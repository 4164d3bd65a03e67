/*
 * Implements the ring manager. A ring client keeps a snapshot of the ring descriptor for lookups,
 * a lifecycler registers and heartbeats this node through its delegate, and a watch task passes
 * each descriptor and its epoch to the membership log. A lookup hashes the key to a token, asks
 * the current snapshot for its owner under this moment's health rule, and converts the instance to
 * a NodeInfo. Start brings up the ring client before the lifecycler, and Stop takes them down in
 * reverse.
 */
#include "quarn/coordinator/ring/ring_manager.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/no_destructor.h"
#include "quarn/common/metrics.h"
#include "quarn/coordinator/ring/ring_delegate.h"
#include "quarn/coordinator/ring/tokens.h"
#include "quarn/coordinator/ring/tokens_file.h"

namespace quarn::ring {

using namespace std::chrono_literals;

namespace {

using kav::metrics::PerThreadCounter;

// The lookup counters of every manager of the process, made (with their series) by the first.
// Never destroyed: a lookup may still count while the process exits.
struct LookupCounters {
  PerThreadCounter key_lookups{common::Metrics().cluster_key_lookups};
  PerThreadCounter local{common::Metrics().cluster_local_key_checks.WithLabelValues("local")};
  PerThreadCounter remote{common::Metrics().cluster_local_key_checks.WithLabelValues("remote")};
};

LookupCounters& Lookups() {
  static kav::NoDestructor<LookupCounters> counters;
  return *counters;
}

}  // namespace

// PENDING and JOINING both map to joining; any other state, LEFT included, reads as down.
NodeStatus NodeStatusOf(proto::InstanceState state) {
  switch (state) {
    case proto::ACTIVE: return NodeStatus::kActive;
    case proto::LEAVING: return NodeStatus::kLeaving;
    case proto::PENDING:
    case proto::JOINING: return NodeStatus::kJoining;
    default: return NodeStatus::kDown;
  }
}

kav::Result<std::unique_ptr<RingManager>> RingManager::NewRingManager(LifecyclerConfig cfg,
                                                                      kv::Client& kv,
                                                                      RingManagerOptions options) {
  std::unique_ptr<RingManager> rm(new RingManager(std::move(cfg), kv, std::move(options)));
  if (!rm->cfg_.tokens_file_path.empty()) {
    kav::log::Info("Token persistence enabled", {{"tokens_file", rm->cfg_.tokens_file_path}});
  }
  return rm;
}

// `options.clock` is dereferenced, so it must be set. `random_` is seeded from `token_seed` when
// one is given, giving repeatable tokens, and otherwise from a random_device draw.
RingManager::RingManager(LifecyclerConfig cfg, kv::Client& kv, RingManagerOptions options)
    : cfg_(std::move(cfg)),
      kv_(kv),
      logger_(options.logger != nullptr ? *options.logger : kv::DefaultKVLogger()),
      clock_(*options.clock),
      local_node_id_(cfg_.instance_id),
      local_addr_(cfg_.instance_addr),
      membership_(logger_),
      random_(options.token_seed ? *options.token_seed : std::random_device{}()),
      key_lookups_(Lookups().key_lookups),
      local_checks_local_(Lookups().local),
      local_checks_remote_(Lookups().remote),
      nodes_active_(common::Metrics().cluster_nodes.WithLabelValues("active")),
      nodes_total_(common::Metrics().cluster_nodes.WithLabelValues("total")),
      tokens_owned_(common::Metrics().cluster_tokens_owned),
      ring_(std::make_unique<RingClient>(cfg_.ring_config.ToRingConfig(), kv, std::string(kRingKey), clock_)),
      delegate_(std::make_unique<Delegate>(*this)),
      lifecycler_(std::make_unique<Lifecycler>(cfg_.ToLifecyclerSettings(), kv, std::string(kRingKey),
                                               *delegate_, clock_)) {}

RingManager::~RingManager() {
  (void)Stop(*kav::WithTimeout(kav::Background(), 10s));
  tasks_.Stop();
}

kav::Result<void> RingManager::Start(const kav::Context& ctx) {
  // `tasks_`' context is cancelled by Stop and by every failed Start, so a manager never starts a
  // second time.
  if (services_started_ || tasks_.Ctx()->Done()) return kav::Fail("ring manager already started or stopped");
  if (!cfg_.tokens_file_path.empty()) {
    // Only the parent directory is created; a bare file name has an empty parent and needs none.
    const std::string dir = std::filesystem::path(cfg_.tokens_file_path).parent_path().string();
    if (!dir.empty()) {
      if (auto made = CreateTokensDirectory(dir); !made) {
        tasks_.Ctx()->Cancel();
        return kav::Fail(kav::Wrap(made.error(), fmt::format("failed to create tokens directory {}", dir)));
      }
      kav::log::Debug("Token persistence directory ensured", {{"tokens_dir", dir}});
    }
  }
  if (auto started = ring_->Start(ctx); !started) {
    tasks_.Ctx()->Cancel();
    return kav::Fail(kav::Wrap(started.error(), "failed to start ring services"));
  }
  // Set before the lifecycler starts, so that if the lifecycler fails, a later Stop still stops
  // the ring client.
  services_started_ = true;
  if (auto started = lifecycler_->Start(ctx); !started) {
    tasks_.Ctx()->Cancel();
    return kav::Fail(kav::Wrap(started.error(), "failed to start ring services"));
  }
  // Clears the logged membership, so the first descriptor the watch sees reports every instance as
  // joined.
  membership_.Reset();
  tasks_.Spawn([this](const kav::Context& ctx) { WatchRing(ctx); });
  kav::log::Info("Ring manager started", {{"instance_id", local_node_id_},
                                          {"instance_addr", local_addr_},
                                          {"initial_epoch", epoch_.Get()}});
  return {};
}

kav::Result<void> RingManager::Stop(const kav::Context& ctx) {
  // Cancelling first makes the watch callback end the watch at its next value, and makes any later
  // Start refuse to run.
  tasks_.Ctx()->Cancel();
  if (!services_started_) {
    // Nothing runs; this only fails state changes that wait for a lifecycler that never ran.
    (void)lifecycler_->Stop(ctx);
    return {};
  }
  // The lifecycler first: it removes the instance while the ring client still follows the ring.
  auto stopped = lifecycler_->Stop(ctx);
  ring_->Stop();
  // Joins the watch and activation tasks only after both services have stopped.
  tasks_.Stop();
  services_started_ = false;
  // The ring client and tasks are stopped even when the lifecycler failed, and its error is
  // returned afterwards.
  if (!stopped) return kav::Fail(kav::Wrap(stopped.error(), "failed to stop ring services"));
  kav::log::Info("Ring manager stopped", {{"instance_id", local_node_id_}, {"final_epoch", epoch_.Get()}});
  return {};
}

kav::Result<void> RingManager::AnnounceLeaving(const kav::Context& ctx) {
  if (auto left = lifecycler_->ChangeState(ctx, proto::LEAVING); !left) {
    return kav::Fail(kav::Wrap(left.error(), "failed to transition to LEAVING"));
  }
  kv::LogRecord(logger_, "info", "announced leaving, waiting for propagation");
  // WaitFor returns true when ctx ends first; otherwise the full delay passes so that LEAVING can
  // propagate before the caller goes on.
  if (ctx.WaitFor(kDefaultGossipPropagationDelay)) return kav::Fail(*ctx.Err());
  return {};
}

void RingManager::WatchRing(const kav::Context& ctx) {
  kv_.WatchKey(ctx, kRingKey, [this, &ctx](const kv::ValuePtr& value) {
    // Returning false ends the watch once the manager is stopping.
    if (ctx.Done()) return false;
    const auto* desc = dynamic_cast<const proto::Desc*>(value.get());
    // Null values, non-descriptor values and descriptors with no instances are skipped without
    // touching the epoch, and the watch goes on.
    if (desc == nullptr || desc->instances().empty()) return true;
    // The epoch is recorded for every descriptor, but the membership log writes only when the
    // returned epoch differs from the last one logged.
    membership_.Observe(*desc, epoch_.Set(desc));
    return true;
  });
}

NodeInfo RingManager::ToNodeInfo(const InstanceView& instance) const {
  // `address` and `listen_address` both hold the registered address, and `weight` is always 1.0.
  return NodeInfo{
      .id = instance.id,
      .address = instance.addr,
      .listen_address = instance.addr,
      .status = NodeStatusOf(instance.state),
      .joined_at = instance.registered,
      .weight = 1.0,
  };
}

bool RingManager::IsLocal(std::string_view key) const {
  // Uses the write lookup, as GetNode does; a key with no owner increments neither counter.
  const uint32_t token = TokenForKey(key);
  const auto snapshot = ring_->Snapshot();
  auto owner = snapshot->Get(token, LookupOp::kWrite, ring_->HealthNow());
  if (!owner) return false;
  const bool local = (*owner)->id == local_node_id_;
  (local ? local_checks_local_ : local_checks_remote_).Increment();
  return local;
}

kav::Result<NodeInfo> RingManager::OwnerOf(std::string_view key, LookupOp op,
                                           std::string_view failure) const {
  return OwnerOf(key, op, ring_->HealthNow(), failure);
}

kav::Result<NodeInfo> RingManager::OwnerOf(std::string_view key, LookupOp op, const Health& health,
                                           std::string_view failure) const {
  const auto snapshot = ring_->Snapshot();
  auto owner = snapshot->Get(TokenForKey(key), op, health);
  if (!owner) return kav::Fail(kav::Wrap(owner.error(), std::string(failure)));
  // An owner registered without an address is an error rather than a NodeInfo with an empty
  // address.
  if ((*owner)->addr.empty()) return kav::Fail(fmt::format("node {} has no address configured", (*owner)->id));
  return ToNodeInfo(**owner);
}

kav::Result<NodeInfo> RingManager::GetNode(std::string_view key) const {
  key_lookups_.Increment();
  return OwnerOf(key, LookupOp::kWrite, "failed to get node for key");
}

// Uses LookupOp::kAllStates where GetNode uses kWrite, and counts no lookup.
kav::Result<NodeInfo> RingManager::GetPrimaryNode(std::string_view key) const {
  return OwnerOf(key, LookupOp::kAllStates, "failed to get primary node");
}

kav::Result<NodeInfo> RingManager::GetHolder(std::string_view key) const {
  // The walk as GetNode's, with every heartbeat taken as fresh: a stale owner still answers for
  // its keys, so every node names the same holder whatever it heard last.
  Health health = ring_->HealthNow();
  // A century: as good as never, and still far from overflowing when compared in nanoseconds.
  health.heartbeat_timeout = std::chrono::hours(24 * 365 * 100);
  return OwnerOf(key, LookupOp::kWrite, health, "failed to get the holder of key");
}

std::vector<NodeInfo> RingManager::GetKnownNodes() const {
  const auto snapshot = ring_->Snapshot();
  const Health health = ring_->HealthNow();
  std::vector<NodeInfo> nodes;
  for (const InstanceView& instance : snapshot->Instances()) {
    // LEFT and forgotten instances are dropped, while stale heartbeats and every other state are
    // kept.
    if (instance.state != proto::LEFT && !health.Forgotten(instance)) nodes.push_back(ToNodeInfo(instance));
  }
  return nodes;
}

std::vector<NodeInfo> RingManager::GetAllNodes() const {
  const auto snapshot = ring_->Snapshot();
  auto healthy = snapshot->HealthyInstances(ring_->HealthNow());
  if (!healthy) {
    // Both kinds of failure return an empty list; only the debug message differs.
    if (kav::Is(healthy.error(), ErrEmptyRing())) {
      kav::log::Debug("GetAllNodes: ring is empty (no instances yet)", {{"local_node", local_node_id_}});
    } else {
      kav::log::Debug("GetAllNodes: failed to get healthy instances",
                      {{"error", healthy.error()}, {"local_node", local_node_id_}});
    }
    return {};
  }
  std::vector<NodeInfo> nodes;
  nodes.reserve(healthy->size());
  for (const InstanceView* instance : *healthy) nodes.push_back(ToNodeInfo(*instance));
  kav::log::Debug("GetAllNodes: returning nodes", {{"node_count", nodes.size()},
                                                   {"local_node", local_node_id_},
                                                   {"local_state", proto::InstanceState_Name(GetState())}});
  return nodes;
}

std::vector<NodeInfo> RingManager::GetActiveNodes() const {
  const auto snapshot = ring_->Snapshot();
  // Any failure of the whole-ring write set yields an empty list.
  auto set = snapshot->WriteSetForWholeRing(ring_->Settings().replication_factor, ring_->HealthNow());
  if (!set) return {};
  std::vector<NodeInfo> nodes;
  nodes.reserve(set->size());
  for (const InstanceView* instance : *set) nodes.push_back(ToNodeInfo(*instance));
  return nodes;
}

std::map<std::string, std::vector<uint32_t>> RingManager::GetNodeTokens() const {
  std::map<std::string, std::vector<uint32_t>> out;
  const auto snapshot = ring_->Snapshot();
  auto healthy = snapshot->HealthyInstances(ring_->HealthNow());
  if (!healthy) {
    if (kav::Is(healthy.error(), ErrEmptyRing())) {
      kav::log::Debug("GetNodeTokens: ring is empty");
    } else {
      kav::log::Warn("GetNodeTokens: failed to get healthy instances", {{"error", healthy.error()}});
    }
    return out;
  }
  for (const InstanceView* instance : *healthy) {
    // Only ACTIVE instances with a fresh heartbeat get an entry, so joining or leaving nodes are
    // absent.
    if (instance->state == proto::ACTIVE) out.emplace(instance->id, instance->tokens);  // ascending
  }
  kav::log::Debug("GetNodeTokens: returning token assignments", {{"node_count", out.size()}});
  return out;
}

RingManager::NodeStatusAnswer RingManager::GetNodeStatus(std::string_view id) const {
  const auto snapshot = ring_->Snapshot();
  const InstanceView* instance = snapshot->Find(id);
  // A forgotten instance reads as not found, the same as one missing from the descriptor; a stale
  // but unforgotten instance keeps its state.
  if (instance == nullptr || ring_->HealthNow().Forgotten(*instance)) {
    return {NodeStatus::kDown, kav::Wrap(ErrInstanceNotFound(), fmt::format("node {} not found", id))};
  }
  return {NodeStatusOf(instance->state), std::nullopt};
}

bool RingManager::IsNodeAvailable(std::string_view id) const {
  const NodeStatusAnswer answer = GetNodeStatus(id);
  // Only the state is checked, so a stale heartbeat alone does not make a node unavailable here.
  return !answer.error && answer.status == NodeStatus::kActive;
}

kav::Result<void> RingManager::WaitReady(const kav::Context& ctx) const {
  // Polls every 50ms and returns the context's error once it ends, so a context with no deadline
  // waits until the manager is ready.
  while (!IsReady()) {
    if (ctx.WaitFor(50ms)) return kav::Fail(*ctx.Err());
  }
  return {};
}

size_t RingManager::HealthyInstancesCount() const {
  // Counts by InstanceCount under this moment's health rule.
  return ring_->Snapshot()->InstanceCount(ring_->HealthNow());
}

}  // namespace quarn::ring
