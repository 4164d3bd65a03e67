#include "quarn/coordinator/router/router.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/log.h"
#include "base/metrics/per_thread.h"
#include "base/no_destructor.h"
#include "quarn/common/metrics.h"
#include "quarn/coordinator/router/bounded_context.h"
#include "quarn/coordinator/router/circuit_breaker.h"
#include "quarn/coordinator/router/metadata.h"
#include "quarn/coordinator/router/router_error.h"
#include "quarn/coordinator/router/rpc_status.h"

namespace quarn::router {

namespace {

common::CacheMetrics& M() { return common::Metrics(); }

enum class Routed { kLocal, kRemote, kError };

// The route counters, each made once (at its first use, so that a result never seen stays out of
// the exposition): every forwarded operation counts one, so they are per-thread stand-ins of the
// series, never destroyed (an operation may still count while the process exits).
kav::metrics::PerThreadCounter& RouteCounter(Routed result) {
  using kav::metrics::PerThreadCounter;
  switch (result) {
    case Routed::kLocal: {
      static kav::NoDestructor<PerThreadCounter> local(M().cluster_route_requests.WithLabelValues("local"));
      return *local;
    }
    case Routed::kRemote: {
      static kav::NoDestructor<PerThreadCounter> remote(M().cluster_route_requests.WithLabelValues("remote"));
      return *remote;
    }
    case Routed::kError: break;
  }
  static kav::NoDestructor<PerThreadCounter> error(M().cluster_route_requests.WithLabelValues("error"));
  return *error;
}

// An overflow of a node's kept invalidations. Nothing goes to the node before it is told, and told,
// it serves nothing it held from before: said once per overflow, the rest at debug.
void LogDropped(std::string_view node_id, const Invalidation& inv, bool first) {
  if (first) {
    kav::log::Warn("Too many invalidations kept for the node: the oldest are dropped, and the node will "
                   "be told to serve nothing it held from before",
                   {{"key", inv.key}, {"node_id", node_id}, {"kept", Router::kPendingPerNode}});
  } else {
    kav::log::Debug("Dropped an undelivered invalidation: too many kept for the node",
                    {{"key", inv.key}, {"node_id", node_id}});
  }
}

bool IsContextError(const kav::Error& err) {
  return kav::Is(err, kav::ErrCanceled()) || kav::Is(err, kav::ErrDeadlineExceeded());
}

}  // namespace

// Everything the router keeps about one remote node. Lives as long as the router knows the node or
// a task still uses it.
struct Router::NodeState {
  NodeState(const std::string& node_id, const RouterConfig& config, const kav::Clock& clock)
      : breaker(node_id, config.circuit_breaker_threshold, config.circuit_breaker_timeout, clock) {}

  CircuitBreaker breaker;

  std::mutex mu;
  std::condition_variable dial_done;  // signalled when `dialing` turns false
  // Guarded by mu: one connection attempt, or one delivery of kept invalidations, at a time.
  bool dialing = false;
  std::optional<Connection> conn;                            // guarded by mu
  PendingInvalidations pending{Router::kPendingPerNode};     // guarded by mu
  size_t delivering = 0;  // guarded by mu: kept invalidations taken out for delivery, not done yet
  // Guarded by mu: overflows of `pending` (invalidations dropped), and how many of them the node
  // has been told of. While they differ, the node must hear of it before anything else goes there.
  uint64_t overflows = 0;
  uint64_t overflows_told = 0;
  bool LostTrack() const { return overflows != overflows_told; }
  // When a call to the node last went unanswered (the clock's ticks since its epoch; 0: never).
  std::atomic<kav::Clock::TimePoint::rep> unanswered_at{0};
  // When the last time-out that counted towards the breaker was seen (ticks; 0: never). Only a call
  // sent at or after it can count again, so each stretch of silence counts once per call bound
  // whatever the number of calls that waited it out.
  std::atomic<kav::Clock::TimePoint::rep> counted_at{0};
};

std::unique_ptr<Router> Router::NewRouterWithConfig(const ring::Ring& ring, std::string local_id,
                                                    std::optional<RouterConfig> config,
                                                    RouterTime time) {
  return std::unique_ptr<Router>(new Router(ring, std::move(local_id),
                                            config ? std::move(*config) : DefaultRouterConfig(),
                                            std::move(time)));
}

Router::Router(const ring::Ring& ring, std::string local_id, RouterConfig config, RouterTime time)
    : ring_(ring),
      local_id_(std::move(local_id)),
      config_(std::move(config)),
      time_(std::move(time)),
      tasks_(kav::TaskGroup::Options{.name = "router"}) {
  tasks_.SpawnPeriodic(kRingWatchInterval, [this](const kav::Context& ctx) { WatchRing(ctx); });
}

Router::~Router() { tasks_.Stop(); }

kav::Error Router::LocalRoutingError(std::string_view key) const {
  return NewRouterError(ErrLocalRouting(), local_id_, key, "caller should check IsLocal first");
}

kav::Result<CacheClient> Router::RouteWithRetry(const kav::Context& ctx, std::string_view key,
                                                int retries) {
  kav::Result<ring::NodeInfo> owner = ring_.GetNode(key);
  if (!owner) {
    RouteCounter(Routed::kError).Increment();
    return kav::Fail(owner.error());
  }
  const std::string& node_id = owner->id;
  if (node_id == local_id_) {
    kav::log::Warn("Received request to route to local node", {{"key", key}, {"node_id", node_id}});
    RouteCounter(Routed::kLocal).Increment();
    M().cluster_routing_errors.WithLabelValues("local_routing").Increment();
    return kav::Fail(LocalRoutingError(key));
  }

  std::chrono::nanoseconds backoff = config_.initial_retry_backoff;
  std::optional<kav::Error> last;
  int attempts = 0;
  for (int attempt = 0; attempt <= std::max(retries, 0); ++attempt) {
    if (attempt > 0) {
      if (!time_.wait(ctx, backoff)) {
        last = ctx.Err().value_or(kav::ErrCanceled());
        break;
      }
      M().cluster_retry_attempts.WithLabelValues(node_id).Increment();
      backoff = std::min<std::chrono::nanoseconds>(backoff * 2, config_.max_retry_backoff);
      kav::log::Debug(
          "Retrying connection after failure",
          {{"node_id", node_id},
           {"attempt", attempt},
           {"backoff",
            fmt::format("{}", std::chrono::duration_cast<std::chrono::milliseconds>(backoff))}});
    }
    ++attempts;
    kav::Result<CacheClient> client = GetClient(ctx, node_id);
    if (client) {
      kav::log::Debug("Successfully routed to node", {{"key", key}, {"node_id", node_id}});
      RouteCounter(Routed::kRemote).Increment();
      return client;
    }
    last = client.error();
    if (IsContextError(*last) || !IsRetryableError(*last)) break;
  }

  RouteCounter(Routed::kError).Increment();
  if (IsContextError(*last)) {
    // The caller gave up: not a routing failure, and nothing a retry could cure.
    return kav::Fail(kav::Wrap(*last, fmt::format("routing to node {}", node_id)));
  }
  M().cluster_routing_errors.WithLabelValues("max_retries_exceeded").Increment();
  return kav::Fail(NewRouterError(ErrMaxRetriesExceeded(), node_id, key,
                                  fmt::format("failed after {} attempts", attempts), &*last));
}

kav::Result<CacheClient> Router::GetClientForNode(const kav::Context& ctx,
                                                  std::string_view node_id) {
  if (node_id == local_id_) return kav::Fail(LocalRoutingError({}));
  return GetClient(ctx, std::string(node_id));
}

std::shared_ptr<Router::NodeState> Router::Find(const std::string& node_id) const {
  std::shared_lock lock(mu_);
  auto it = nodes_.find(node_id);
  return it == nodes_.end() ? nullptr : it->second;
}

std::shared_ptr<Router::NodeState> Router::FindOrAdd(const std::string& node_id) {
  std::unique_lock lock(mu_);
  auto& slot = nodes_[node_id];
  if (!slot) slot = std::make_shared<NodeState>(node_id, config_, *time_.clock);
  return slot;
}

std::optional<kav::Result<CacheClient>> Router::Usable(NodeState& state,
                                                       const std::string& node_id,
                                                       Breaker breaker) {
  if (breaker == Breaker::kHonour && state.breaker.IsOpen()) {
    kav::log::Warn("Circuit breaker open for node", {{"node_id", node_id}});
    M().cluster_routing_errors.WithLabelValues("circuit_breaker_open").Increment();
    return kav::Fail(
        NewRouterError(ErrCircuitBreakerOpen(), node_id, {}, "circuit breaker is open"));
  }
  // Nothing goes to the node while invalidations for it are kept or on their way (delivered by the
  // dialing task, or relayed through other nodes by the ring watch): what they remove may still be
  // there. The caller then waits for that task, and delivers what is left itself.
  if (!state.conn || !state.pending.Empty() || state.LostTrack() || state.dialing || state.delivering > 0) {
    return std::nullopt;
  }
  if (std::optional<kav::Error> problem = ConnectionProblem(*state.conn, node_id)) {
    kav::log::Debug("Replacing connection", {{"node_id", node_id}, {"error", *problem}});
    return std::nullopt;
  }
  return state.conn->client;
}

kav::Result<CacheClient> Router::GetClient(const kav::Context& ctx, const std::string& node_id,
                                           Breaker breaker, Heartbeat heartbeat) {
  kav::log::Debug("Checking if client exists and is healthy", {{"node_id", node_id}});
  if (std::shared_ptr<NodeState> state = Find(node_id)) {
    std::lock_guard lock(state->mu);
    if (auto usable = Usable(*state, node_id, breaker)) return std::move(*usable);
  }

  kav::log::Debug("Creating new client or reconnecting", {{"node_id", node_id}});
  std::string address;
  bool found = false;
  for (const ring::NodeInfo& node :
       heartbeat == Heartbeat::kFresh ? ring_.GetAllNodes() : ring_.GetKnownNodes()) {
    if (node.id == node_id) {
      address = node.listen_address;
      found = true;
      break;
    }
  }
  if (!found) {
    kav::log::Warn("Node not found in ring", {{"node_id", node_id}});
    M().cluster_routing_errors.WithLabelValues("node_not_found").Increment();
    return kav::Fail(NewRouterError(ErrNodeNotFound(), node_id, {}, "node not found in ring"));
  }
  std::shared_ptr<NodeState> state = FindOrAdd(node_id);
  return Connect(ctx, *state, node_id, address, breaker);
}

kav::Result<CacheClient> Router::Connect(const kav::Context& ctx, NodeState& state,
                                         const std::string& node_id, const std::string& address,
                                         Breaker breaker) {
  // Declared before the lock, so the lock is released before the registration ends (which waits
  // for a running callback, and the callback takes the lock).
  kav::ContextRegistration wake = ctx.OnDone([&state] {
    { std::lock_guard lock(state.mu); }
    state.dial_done.notify_all();
  });
  std::unique_lock lock(state.mu);
  state.dial_done.wait(lock, [&] { return !state.dialing || ctx.Done(); });
  if (state.dialing) return kav::Fail(*ctx.Err());
  // Another task may have connected (or opened the circuit) while this one waited.
  if (auto usable = Usable(state, node_id, breaker)) return std::move(*usable);

  state.dialing = true;
  std::optional<Connection> old = std::exchange(state.conn, std::nullopt);
  lock.unlock();
  // A usable connection is kept when only kept invalidations stood in the way; any other is
  // dropped (tasks that still use its client keep the channel alive until they finish).
  if (old && ConnectionProblem(*old, node_id)) old.reset();
  kav::Result<Connection> conn = old ? kav::Result<Connection>(std::move(*old))
                                     : Dial(ctx, address, config_);
  std::optional<kav::Error> undelivered;
  if (conn) undelivered = DeliverKept(ctx, state, node_id, conn->client);
  lock.lock();
  state.dialing = false;
  if (conn) state.conn = *conn;
  lock.unlock();
  state.dial_done.notify_all();

  if (!conn) {
    if (IsContextError(conn.error())) return kav::Fail(conn.error());
    state.breaker.RecordFailure();
    kav::log::Warn("Failed to create connection to node",
                   {{"node_id", node_id}, {"address", address}, {"error", conn.error()}});
    M().cluster_connection_failures.WithLabelValues(node_id, "connection_failed").Increment();
    M().cluster_routing_errors.WithLabelValues("connection_failed").Increment();
    return kav::Fail(NewRouterError(ErrConnectionFailed(), node_id, {},
                                    fmt::format("failed to connect to {}", address),
                                    &conn.error()));
  }
  if (undelivered) {
    // Nothing may reach the node before what it must remove: the node counts as unreachable.
    if (IsContextError(*undelivered)) return kav::Fail(*undelivered);
    state.breaker.RecordFailure();
    M().cluster_routing_errors.WithLabelValues("connection_failed").Increment();
    return kav::Fail(NewRouterError(ErrConnectionFailed(), node_id, {},
                                    "kept invalidations could not be delivered", &*undelivered));
  }
  // The node answers: a circuit opened before (and bypassed by an invalidation) closes too.
  state.breaker.Reset();
  M().cluster_connections_active.WithLabelValues(node_id).Set(1);
  kav::log::Debug("Created connection to node", {{"node_id", node_id}, {"address", address}});
  return conn->client;
}

// ---- invalidations ----

kav::Result<void> Router::Invalidate(const kav::Context& ctx, Invalidation inv) {
  kav::Result<ring::NodeInfo> owner = ring_.GetHolder(inv.key);
  if (!owner) return kav::Fail(owner.error());
  if (owner->id == local_id_) return kav::Fail(LocalRoutingError(inv.key));
  const std::string node_id = owner->id;
  inv.seq = next_seq_.fetch_add(1, std::memory_order_relaxed) + 1;
  // An owner whose heartbeat is stale cannot be reached by any node (every node judges it so), yet
  // it may come back with the object: kept at once, for when it answers again.
  if (!ring_.GetNode(inv.key)) {
    kav::log::Warn("Invalidation kept for an owner whose heartbeat is stale",
                   {{"key", inv.key}, {"node_id", node_id}});
    const std::string key = inv.key;
    Keep(node_id, std::move(inv));
    return kav::Fail(NewRouterError(ErrInvalidationDeferred(), node_id, key,
                                    "owner's heartbeat is stale, kept for delivery"));
  }

  // The whole is bounded, so that a write's acknowledgement never waits long for it: what is not
  // delivered by then is kept.
  const kav::ContextPtr bounded = WithBound(ctx, config_.invalidation_timeout);
  std::optional<kav::Error> last;
  // An owner known not to answer is not waited for again.
  const Reach reach = Known(node_id);
  if (reach == Reach::kUnreachable) {
    // What was kept for it reached it through no node since: this one goes with it, at once.
    last = kav::Error("earlier invalidations for the owner are still kept");
  } else if (reach == Reach::kSilent) {
    if (std::optional<kav::Result<void>> ended = ShortTry(*bounded, node_id, inv, last)) return std::move(*ended);
  }
  // An owner that did not answer lately is asked through the others first: they may reach it.
  const bool owner_first = !CutOff(node_id);
  std::chrono::nanoseconds backoff = config_.initial_retry_backoff;
  for (int round = 0; reach == Reach::kAnswering && round <= std::max(config_.max_retries, 0); ++round) {
    if (round > 0) {
      if (!time_.wait(*bounded, backoff)) break;
      backoff = std::min<std::chrono::nanoseconds>(backoff * 2, config_.max_retry_backoff);
    }
    if (owner_first || round > 0) {
      Attempt direct = DeliverTo(*bounded, node_id, inv, Breaker::kBypass);
      if (direct.outcome == Attempt::kDelivered) return {};
      if (direct.outcome == Attempt::kRefused) return kav::Fail(*direct.error);
      last = direct.error;
    }
    if (bounded->Done()) break;
    Attempt relayed = DeliverThroughOthers(*bounded, node_id, inv);
    if (std::optional<kav::Result<void>> ended = Relayed(node_id, inv, relayed)) return std::move(*ended);
    if (relayed.error) last = relayed.error;
    if (bounded->Done()) break;
  }
  if (!last) last = bounded->Err().value_or(kav::ErrDeadlineExceeded());
  kav::log::Warn("Invalidation kept until its owner can be reached",
                 {{"key", inv.key}, {"node_id", node_id}, {"error", *last}});
  const std::string key = inv.key;
  Keep(node_id, std::move(inv));
  return kav::Fail(NewRouterError(ErrInvalidationDeferred(), node_id, key,
                                  "owner unreachable, kept for delivery", &*last));
}

Router::Attempt Router::DeliverTo(const kav::Context& ctx, const std::string& node_id,
                                  const Invalidation& inv, Breaker breaker, Hop hop) {
  const kav::Clock::TimePoint began = Now();
  const kav::ContextPtr attempt = WithBound(ctx, config_.call_timeout);
  kav::Result<CacheClient> client = GetClient(*attempt, node_id, breaker);
  if (!client) {
    // A dial that did not finish within the call's bound is a node that does not answer.
    if (attempt->Done() && !ctx.Done()) RecordUnanswered(node_id, began);
    return {Attempt::kFailed, client.error()};
  }
  bool answered = false;
  kav::Result<void> delivered = Deliver(*attempt, *client, inv, answered);
  if (answered) RecordAnswered(node_id);
  if (delivered) return {Attempt::kDelivered, std::nullopt};
  if (!IsCurable(delivered.error())) return {Attempt::kRefused, delivered.error()};
  // A relay's call times out when the owner behind it does not answer: that silence is the
  // owner's, and counting it against the relay would cut off a node that answers.
  if (hop == Hop::kOwner && (StatusCodeOf(delivered.error()) == grpc::StatusCode::DEADLINE_EXCEEDED ||
                             (attempt->Done() && !ctx.Done()))) {
    RecordUnanswered(node_id, began);
  }
  return {Attempt::kFailed, delivered.error()};
}

Router::Attempt Router::DeliverThroughOthers(const kav::Context& ctx, const std::string& owner,
                                             const Invalidation& inv) {
  Attempt result{Attempt::kNotTried, std::nullopt};
  for (const ring::NodeInfo& node : ring_.GetActiveNodes()) {
    if (node.id == local_id_ || node.id == owner) continue;
    if (ctx.Done()) break;
    // The relay's own circuit is honoured: a node that does not answer this one cannot help.
    Attempt via = DeliverTo(ctx, node.id, inv, Breaker::kHonour, Hop::kRelay);
    if (via.outcome != Attempt::kFailed) return via;
    result = std::move(via);
  }
  return result;
}

std::optional<kav::Result<void>> Router::Relayed(const std::string& owner, const Invalidation& inv,
                                                  const Attempt& relayed) {
  if (relayed.outcome == Attempt::kRefused) return kav::Fail(*relayed.error);
  if (relayed.outcome != Attempt::kDelivered) return std::nullopt;
  Forget(owner, inv);
  kav::log::Debug("Invalidation delivered through another node", {{"key", inv.key}, {"node_id", owner}});
  return kav::Result<void>{};
}

std::optional<kav::Result<void>> Router::ShortTry(const kav::Context& ctx, const std::string& owner,
                                                   const Invalidation& inv, std::optional<kav::Error>& last) {
  // Through the others (a partition may let them reach it), or at the owner itself when there is no
  // other node, within one call's bound.
  const kav::ContextPtr bounded = WithBound(ctx, config_.call_timeout);
  Attempt relayed = DeliverThroughOthers(*bounded, owner, inv);
  if (relayed.outcome != Attempt::kNotTried) {
    last = relayed.error;
    return Relayed(owner, inv, relayed);
  }
  Attempt direct = DeliverTo(*bounded, owner, inv, Breaker::kBypass);
  last = direct.error;
  if (direct.outcome == Attempt::kDelivered) return kav::Result<void>{};
  if (direct.outcome == Attempt::kRefused) return kav::Fail(*direct.error);
  return std::nullopt;
}

Router::Reach Router::Known(const std::string& node_id) const {
  std::shared_ptr<NodeState> state = Find(node_id);
  if (state == nullptr) return Reach::kAnswering;
  const bool open = state->breaker.IsOpen();
  // A single failure says little of a node: a relay's call times out when the owner behind it is
  // silent. What was kept for it says more: no node delivered it since.
  if (!open && state->breaker.FailureCount() == 0) return Reach::kAnswering;
  bool kept = false;
  {
    std::lock_guard lock(state->mu);
    kept = !state->pending.Empty() || state->delivering > 0;
  }
  if (kept) return Reach::kUnreachable;
  return open ? Reach::kSilent : Reach::kAnswering;
}

void Router::RecordUnanswered(std::string_view node_id, kav::Clock::TimePoint began) {
  std::shared_ptr<NodeState> state = FindOrAdd(std::string(node_id));
  const kav::Clock::TimePoint::rep now = time_.clock->Now().time_since_epoch().count();
  const kav::Clock::TimePoint::rep sent = began.time_since_epoch().count();
  kav::Clock::TimePoint::rep last = state->unanswered_at.load(std::memory_order_relaxed);
  while (last < now &&
         !state->unanswered_at.compare_exchange_weak(last, now, std::memory_order_relaxed)) {
  }
  M().cluster_routing_errors.WithLabelValues("timeout").Increment();
  // Counts when the call was sent after the last counted time-out: it waited out a silence of its
  // own bound that began after the one already counted. The others were under way when that one
  // was seen and waited out the same silence. Of two racing, the one that moves the mark counts.
  kav::Clock::TimePoint::rep counted = state->counted_at.load(std::memory_order_relaxed);
  for (;;) {
    if (sent < counted) return;
    if (state->counted_at.compare_exchange_weak(counted, std::max(counted, now),
                                                std::memory_order_relaxed)) {
      break;
    }
  }
  state->breaker.RecordFailure();
}

void Router::RecordAnswered(std::string_view node_id) {
  if (std::shared_ptr<NodeState> state = Find(std::string(node_id))) state->breaker.RecordSuccess();
}

bool Router::CutOff(const std::string& node_id) const {
  std::shared_ptr<NodeState> state = Find(node_id);
  if (state == nullptr) return false;
  if (state->breaker.IsOpen()) return true;
  const kav::Clock::TimePoint unanswered{
      kav::Clock::TimePoint::duration(state->unanswered_at.load(std::memory_order_relaxed))};
  return unanswered.time_since_epoch().count() != 0 &&
         time_.clock->Now() - unanswered < config_.circuit_breaker_timeout;
}

void Router::Forget(const std::string& node_id, const Invalidation& delivered) {
  if (std::shared_ptr<NodeState> state = Find(node_id)) {
    std::lock_guard lock(state->mu);
    state->pending.Forget(delivered);
  }
}

void Router::Keep(const std::string& node_id, Invalidation inv) {
  std::shared_ptr<NodeState> state = FindOrAdd(node_id);
  std::optional<Invalidation> dropped;
  bool first_drop = false;
  {
    std::lock_guard lock(state->mu);
    dropped = state->pending.Keep(std::move(inv));
    if (dropped) {
      first_drop = !state->LostTrack();
      ++state->overflows;
    }
  }
  if (dropped) LogDropped(node_id, *dropped, first_drop);
}

void Router::Dropped(NodeState& state, const std::string& node_id,
                     const std::vector<Invalidation>& dropped) {
  if (dropped.empty()) return;
  bool first_drop = false;
  {
    std::lock_guard lock(state.mu);
    first_drop = !state.LostTrack();
    ++state.overflows;
  }
  for (const Invalidation& inv : dropped) {
    LogDropped(node_id, inv, first_drop);
    first_drop = false;
  }
}

kav::Result<void> Router::Deliver(const kav::Context& ctx, CacheClient& client,
                                  const Invalidation& inv, bool& answered) const {
  answered = false;
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + config_.call_timeout);
  // Declared after `call`, so it ends (and its callback can no longer run) before `call` goes.
  const kav::ContextRegistration cancel = ctx.OnDone([&call] { call.TryCancel(); });
  KAV_RETURN_IF_ERROR(IncrementHopCount(call, RequestMetadata{}, local_id_));
  grpc::Status status;
  std::string refused;
  int32_t code = 0;
  if (inv.marker) {
    cache::PutRequest req;
    req.set_key(inv.key);
    req.set_data(*inv.marker);
    req.set_ttl_seconds(inv.ttl_seconds);
    req.set_unless_later(true);  // a tombstone delivered late never moves one back in time
    cache::PutResponse resp;
    status = client->PutObject(&call, req, &resp);
    if (status.ok() && !resp.success())
      std::tie(refused, code) = std::pair(resp.error(), resp.code());
  } else {
    cache::DeleteRequest req;
    req.set_key(inv.key);
    cache::DeleteResponse resp;
    status = client->Delete(&call, req, &resp);
    if (status.ok() && !resp.success())
      std::tie(refused, code) = std::pair(resp.error(), resp.code());
  }
  if (!status.ok()) return kav::Fail(StatusError(status));
  answered = true;
  if (!refused.empty()) return kav::Fail(InBandRefusal(refused, code));
  return {};
}

Router::Delivery Router::DeliverPending(
    NodeState& state, const std::string& node_id,
    const std::function<Attempt(const Invalidation&)>& deliver) {
  std::vector<Invalidation> batch;
  {
    std::lock_guard lock(state.mu);
    batch = state.pending.TakeAll();
    state.delivering = batch.size();
  }
  Delivery result;
  size_t done = 0;
  for (; done < batch.size(); ++done) {
    Attempt attempt = deliver(batch[done]);
    if (attempt.outcome == Attempt::kDelivered) {
      ++result.delivered;
      continue;
    }
    if (attempt.outcome == Attempt::kRefused) {
      // The owner answered for good: keeping it would only shut the node off.
      kav::log::Warn("Kept invalidation refused by its owner, dropped",
                     {{"key", batch[done].key}, {"node_id", node_id}, {"error", *attempt.error}});
      continue;
    }
    result.failure = attempt.error.value_or(kav::Error("no other node to deliver through"));
    break;
  }
  std::vector<Invalidation> rest(std::make_move_iterator(batch.begin() + static_cast<ptrdiff_t>(done)),
                                 std::make_move_iterator(batch.end()));
  std::vector<Invalidation> dropped;
  {
    std::lock_guard lock(state.mu);
    if (!rest.empty()) dropped = state.pending.Restore(std::move(rest));
    state.delivering = 0;
  }
  Dropped(state, node_id, dropped);
  return result;
}

std::optional<kav::Error> Router::DeliverKept(const kav::Context& ctx, NodeState& state,
                                              const std::string& node_id, CacheClient& client) {
  if (std::optional<kav::Error> untold = TellLostTrack(ctx, state, node_id, client)) return untold;
  Delivery delivery = DeliverPending(state, node_id, [&](const Invalidation& inv) -> Attempt {
    bool answered = false;
    kav::Result<void> delivered = Deliver(ctx, client, inv, answered);
    if (delivered) return {Attempt::kDelivered, std::nullopt};
    return {IsCurable(delivered.error()) ? Attempt::kFailed : Attempt::kRefused, delivered.error()};
  });
  if (delivery.delivered > 0 && !delivery.failure) {
    kav::log::Info("Delivered kept invalidations",
                   {{"node_id", node_id}, {"count", delivery.delivered}});
  }
  return delivery.failure;
}

std::optional<kav::Error> Router::TellLostTrack(const kav::Context& ctx, NodeState& state,
                                                const std::string& node_id, CacheClient& client) {
  uint64_t overflows = 0;
  {
    std::lock_guard lock(state.mu);
    if (!state.LostTrack()) return std::nullopt;
    overflows = state.overflows;
  }
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + config_.call_timeout);
  const kav::ContextRegistration cancel = ctx.OnDone([&call] { call.TryCancel(); });
  if (auto hop = IncrementHopCount(call, RequestMetadata{}, local_id_); !hop) return hop.error();
  cache::LostTrackRequest req;
  req.set_node_id(local_id_);
  cache::LostTrackResponse resp;
  const grpc::Status status = client->LostTrack(&call, req, &resp);
  if (!status.ok()) return StatusError(status);
  if (!resp.success()) return kav::Error(fmt::format("the node did not take the notice: {}", resp.error()));
  {
    std::lock_guard lock(state.mu);
    // Overflows since the notice left are told next time.
    state.overflows_told = overflows;
  }
  kav::log::Info("Told the node that invalidations kept for it were dropped", {{"node_id", node_id}});
  return std::nullopt;
}

kav::Result<void> Router::DeliverKeptTo(const kav::Context& ctx, std::string_view node_id) {
  if (node_id == local_id_) return kav::Fail(LocalRoutingError({}));
  // The node asks because it just came back: its heartbeat may not have reached this node yet.
  KAV_ASSIGN_OR_RETURN(CacheClient client [[maybe_unused]],
                       GetClient(ctx, std::string(node_id), Breaker::kBypass, Heartbeat::kAny));
  return {};
}

kav::Result<void> Router::AskForKept(const kav::Context& ctx, std::string_view node_id) {
  if (node_id == local_id_) return kav::Fail(LocalRoutingError({}));
  // This node may be the one that was away: its view of the others' heartbeats is old.
  KAV_ASSIGN_OR_RETURN(CacheClient client,
                       GetClient(ctx, std::string(node_id), Breaker::kBypass, Heartbeat::kAny));
  grpc::ClientContext call;
  // The peer delivers one invalidation after another within its own bound; the caller's context
  // ends the wait sooner.
  call.set_deadline(std::chrono::system_clock::now() + config_.invalidation_timeout);
  const kav::ContextRegistration cancel = ctx.OnDone([&call] { call.TryCancel(); });
  KAV_RETURN_IF_ERROR(IncrementHopCount(call, RequestMetadata{}, local_id_));
  cache::DeliverKeptRequest req;
  req.set_node_id(local_id_);
  cache::DeliverKeptResponse resp;
  const grpc::Status status = client->DeliverKept(&call, req, &resp);
  if (!status.ok()) return kav::Fail(StatusError(status));
  if (!resp.success()) return kav::Fail(kav::Error(resp.error()));
  return {};
}

size_t Router::PendingInvalidationCount(std::string_view node_id) const {
  std::shared_ptr<NodeState> state = Find(std::string(node_id));
  if (!state) return 0;
  std::lock_guard lock(state->mu);
  return state->pending.Size() + state->delivering;
}

// ---- invalidations taken before this node joined ----

void Router::KeepUntilJoined(Invalidation inv) {
  std::optional<Invalidation> dropped;
  {
    std::lock_guard lock(unrouted_mu_);
    dropped = unrouted_.Keep(std::move(inv));
  }
  if (dropped) {
    kav::log::Error("Dropped an invalidation taken before this node joined its cluster: too many kept",
                    {{"key", dropped->key}, {"kept", kPendingPerNode}});
  }
}

size_t Router::UnroutedInvalidationCount() const {
  std::lock_guard lock(unrouted_mu_);
  return unrouted_.Size();
}

void Router::RouteUnrouted(const kav::Context& ctx) {
  std::vector<Invalidation> batch;
  {
    std::lock_guard lock(unrouted_mu_);
    if (unrouted_.Empty()) return;
    const std::vector<ring::NodeInfo> nodes = ring_.GetAllNodes();
    // Alone in its ring, the node has not heard of its cluster yet: the holders are not known.
    if (std::none_of(nodes.begin(), nodes.end(), [&](const ring::NodeInfo& n) { return n.id != local_id_; })) {
      return;
    }
    batch = unrouted_.TakeAll();
  }
  std::vector<Invalidation> rest;
  for (Invalidation& inv : batch) {
    if (ctx.Done()) {
      rest.push_back(std::move(inv));
      continue;
    }
    kav::Result<void> routed = Invalidate(ctx, inv);
    // Delivered, kept for its holder (deferred), or this node's own (applied here when it was taken):
    // done. Only a ring that names no holder yet leaves it for the next tick.
    if (routed || kav::Is(routed.error(), ErrInvalidationDeferred()) || kav::Is(routed.error(), ErrLocalRouting())) {
      continue;
    }
    rest.push_back(std::move(inv));
  }
  if (rest.size() < batch.size()) {
    kav::log::Info("Routed invalidations taken before this node joined its cluster",
                   {{"count", batch.size() - rest.size()}, {"left", rest.size()}});
  }
  if (rest.empty()) return;
  std::vector<Invalidation> dropped;
  {
    std::lock_guard lock(unrouted_mu_);
    dropped = unrouted_.Restore(std::move(rest));
  }
  for (const Invalidation& inv : dropped) {
    kav::log::Error("Dropped an invalidation taken before this node joined its cluster: too many kept",
                    {{"key", inv.key}, {"kept", kPendingPerNode}});
  }
}

// ---- the ring watch ----

void Router::WatchRing(const kav::Context& ctx) {
  std::map<std::string, std::optional<ring::NodeInfo>> now;
  for (ring::NodeInfo& node : ring_.GetAllNodes()) {
    if (node.id != local_id_) now.emplace(node.id, std::move(node));
  }
  for (auto& [id, before] : seen_) {
    if (now.contains(id)) continue;
    if (before) kav::log::Debug("Node gone from the ring's live nodes", {{"node_id", id}});
    now.emplace(id, std::nullopt);
  }
  std::vector<std::string> returned;
  for (const auto& [id, view] : now) {
    auto before = seen_.find(id);
    if (view && (before == seen_.end() || !before->second)) {
      kav::log::Debug("Node live in the ring", {{"node_id", id}});
    }
    if (before == seen_.end() || !view || !view->Available()) continue;
    const std::optional<ring::NodeInfo>& was = before->second;
    // Back after it was gone, not ACTIVE, or registered anew (a restart).
    if (!was || !was->Available() || was->joined_at != view->joined_at) returned.push_back(id);
  }
  seen_ = std::move(now);
  for (const std::string& id : returned) StartAfresh(id);
  RouteUnrouted(ctx);

  std::vector<std::string> waiting;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, state] : nodes_) {
      std::lock_guard node_lock(state->mu);
      // A node whose heartbeat is stale is out of every node's reach: kept for when it is back.
      if ((!state->pending.Empty() || state->LostTrack()) && seen_.contains(id) && seen_.at(id)) {
        waiting.push_back(id);
      }
    }
  }
  // Routing to a node delivers what was kept for it first; nothing else needs to go there. The
  // circuit does not hold it back: while the node is cut off, other nodes may read what these
  // invalidations remove.
  for (const std::string& id : waiting) {
    if (ctx.Done()) return;
    if (GetClient(ctx, id, Breaker::kBypass)) continue;
    // Cut off from this node only, the owner may still be reached through the others.
    if (std::shared_ptr<NodeState> state = Find(id)) RelayKept(ctx, *state, id);
  }
}

void Router::RelayKept(const kav::Context& ctx, NodeState& state, const std::string& node_id) {
  {
    std::lock_guard lock(state.mu);
    // Whoever dials the node delivers its kept invalidations itself.
    if (state.dialing) return;
    state.dialing = true;
  }
  // Stops at the first that no other node delivers: they cannot reach the owner either, and the
  // rest waits for the next tick.
  const Delivery delivery = DeliverPending(state, node_id, [&](const Invalidation& inv) {
    return DeliverThroughOthers(ctx, node_id, inv);
  });
  {
    std::lock_guard lock(state.mu);
    state.dialing = false;
  }
  state.dial_done.notify_all();
  if (delivery.delivered > 0) {
    kav::log::Info("Delivered kept invalidations through other nodes",
                   {{"node_id", node_id}, {"count", delivery.delivered}});
  }
}

void Router::StartAfresh(const std::string& node_id) {
  std::shared_ptr<NodeState> state = Find(node_id);
  if (!state) return;
  kav::log::Info("Node is back in the ring: its circuit breaker and connection start afresh",
                 {{"node_id", node_id}});
  state->breaker.Reset();
  std::optional<Connection> old;
  {
    std::lock_guard lock(state->mu);
    // A dial in flight is already a fresh attempt; any other connection may carry the reconnect
    // back-off of the node's absence.
    if (!state->dialing) old = std::exchange(state->conn, std::nullopt);
  }
}

void Router::Close() {
  tasks_.Stop();
  std::map<std::string, std::shared_ptr<NodeState>, std::less<>> nodes;
  {
    std::unique_lock lock(mu_);
    nodes.swap(nodes_);
  }
  for (auto& [node_id, state] : nodes) {
    std::optional<Connection> conn;
    size_t undelivered = 0;
    {
      std::lock_guard lock(state->mu);
      conn = std::exchange(state->conn, std::nullopt);
      undelivered = state->pending.Size();
    }
    if (conn) M().cluster_connections_active.WithLabelValues(node_id).Set(0);
    if (undelivered > 0) {
      kav::log::Warn("Closing with undelivered invalidations",
                     {{"node_id", node_id}, {"count", undelivered}});
    }
  }
  kav::log::Debug("Closed all client connections");
}

}  // namespace quarn::router
