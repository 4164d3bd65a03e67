// The router: finds the owner node of a cache key in the hash ring and hands out an RPC client for
// it, keeping one connection per remote node, retrying failed connection attempts with exponential
// back-off, and cutting a node off for a while after repeated failures (circuit breaker).
//
// Thread-safe: any number of tasks route at once. The map of nodes is guarded by a reader-writer
// lock that is never held across a connection attempt. Each node has at most one connection
// attempt in flight; other tasks that need that node wait for its outcome (or their own
// cancellation), while tasks routing to other nodes are never held up by it.
// Blocking: a routing call blocks for connection attempts (each at most `connection_timeout`) and
// the back-off between them; both end early when the caller's context ends.
// Ownership: the ring must outlive the router. The clients it hands out are shared; a client stays
// usable after the router replaced or closed its connection (the calls then fail or finish).
//
// Invalidations: Invalidate reaches an owner even while its circuit is open, and keeps what it
// cannot deliver, also for an owner whose heartbeat is stale (it may come back with what it held);
// a node's kept invalidations are delivered before any client for that node is handed out, so
// nothing this node routes there can see what they remove. Past the cap of what is kept for one
// node the oldest are dropped, and the node is told so before anything else goes there: it then
// serves nothing it held from before.
// One background task (started by the constructor, stopped by Close and the destructor) looks at
// the ring every kRingWatchInterval: a node that is ACTIVE again after it was gone or registered
// anew gets a fresh circuit breaker and a fresh connection, and kept invalidations are delivered
// as soon as their node can be reached (open circuit or not: one attempt per node and interval).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "quarn/coordinator/ring/ring.h"
#include "quarn/coordinator/router/connection.h"
#include "quarn/coordinator/router/invalidation.h"
#include "quarn/coordinator/router/router_config.h"

namespace quarn::router {

// Time as the router sees it. `clock` dates circuit openings; `wait` sleeps a back-off and returns
// false when `ctx` ended first. Tests replace both.
struct RouterTime {
  const kav::Clock* clock = &kav::SystemClock();
  std::function<bool(const kav::Context& ctx, std::chrono::nanoseconds d)> wait =
      [](const kav::Context& ctx, std::chrono::nanoseconds d) { return !ctx.WaitFor(d); };
};

class Router {
 public:
  // No configuration means DefaultRouterConfig().
  static std::unique_ptr<Router> NewRouterWithConfig(const ring::Ring& ring, std::string local_id,
                                                     std::optional<RouterConfig> config,
                                                     RouterTime time = {});
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A client for the owner of `key`, trying to obtain it up to 1 + `retries` times with back-off
  // between the attempts. Fails with the ring's error when it names no owner, ErrLocalRouting when
  // the owner is this node, ErrMaxRetriesExceeded (cause: the last failure) when no attempt
  // succeeded, and the context's error when `ctx` ended first. Only obtaining the client is
  // retried, never a call made with it.
  kav::Result<CacheClient> RouteWithRetry(const kav::Context& ctx, std::string_view key,
                                          int retries);

  // A client for `node_id`, one attempt: ErrLocalRouting for this node, ErrNodeNotFound when the
  // ring has no healthy node of that ID, ErrCircuitBreakerOpen, ErrConnectionFailed.
  kav::Result<CacheClient> GetClientForNode(const kav::Context& ctx, std::string_view node_id);

  // Delivers `inv` to the holder of its key (ring::Ring::GetHolder): the owner, also while the
  // owner's circuit is open (the breaker
  // protects reads, not the cache's correctness): at the owner (kept invalidations for it go
  // first), and when the owner does not answer, through another live node, which relays it; an
  // owner that did not answer lately (CutOff) is tried through the other nodes first. Each call
  // waits at most `call_timeout`, the whole at most `invalidation_timeout` (and the caller's
  // context). An owner known not to answer is not waited for again (Known): while what was kept
  // for it still waits and no answer came from it since, `inv` is kept with it at once; an owner
  // whose circuit is open gets one short try, through the other nodes (at the owner itself when
  // there is none) within one `call_timeout`. Only the owner's definitive answer ends it: a success, or a refusal that no other
  // moment or node can cure (the call fails with it, nothing is kept). Otherwise (the owner
  // unreachable, a relay that could not reach it, a refusal for room, the time up) `inv` is kept
  // for the owner (the newest kPendingPerNode keys per node; an overflow drops the oldest with a
  // warning, and the owner is told before anything else goes there), a warning names the key and
  // the node, and the call fails with ErrInvalidationDeferred (cause: the last failure). An owner
  // whose heartbeat is stale is not tried: `inv` is kept for it at once. Fails with the ring's
  // error when it names no holder, ErrLocalRouting when the holder is this node.
  kav::Result<void> Invalidate(const kav::Context& ctx, Invalidation inv);

  // A call to `node_id` that began at `began` (this router's clock) got no answer within its bound
  // (a cache read's first answer, a put's next step, an invalidation): counts as a failure towards
  // the node's circuit breaker, as a failed connection attempt does, unless it began before the
  // last time-out that counted. A node that stops for a moment times out every call under way at
  // once: they waited out one silence and count once, however many there were. A call sent after
  // that count and unanswered too shows that the silence goes on, so a silence counts once per call
  // bound it lasts, whatever the number of callers and however their time-outs are spread.
  void RecordUnanswered(std::string_view node_id, kav::Clock::TimePoint began);
  // The same for a call that began now, after every call before it.
  void RecordUnanswered(std::string_view node_id) { RecordUnanswered(node_id, Now()); }
  kav::Clock::TimePoint Now() const { return time_.clock->Now(); }
  // A call to `node_id` was answered (whatever the answer said): the node's failures are no longer
  // in a row, so its breaker's count starts again from 0.
  void RecordAnswered(std::string_view node_id);

  // Delivers what this node keeps for `node_id` (and tells it first when some had to be dropped)
  // over a connection that bypasses its circuit, also while its heartbeat looks stale here: the
  // node asked for it (AskForKept) because it was away. Succeeds when nothing is kept.
  kav::Result<void> DeliverKeptTo(const kav::Context& ctx, std::string_view node_id);
  // Asks `node_id` to deliver what it keeps for this node, and waits for its answer (at most
  // `invalidation_timeout`, and the caller's context): done by a node that was away, before it
  // serves its store again.
  kav::Result<void> AskForKept(const kav::Context& ctx, std::string_view node_id);

  // Keeps `inv`, taken while this node had not joined its cluster (its ring names only itself), for
  // the key's holder in the ring it will see once it has joined: the ring watch routes it through
  // Invalidate as soon as the ring names another node. The newest kPendingPerNode keys.
  void KeepUntilJoined(Invalidation inv);
  // Invalidations taken before this node joined and not yet routed.
  size_t UnroutedInvalidationCount() const;

  // Invalidations kept for `node_id` and not yet delivered (those being delivered included).
  size_t PendingInvalidationCount(std::string_view node_id) const;

  // Drops every connection and forgets every node (breakers and kept invalidations included), and
  // stops the ring watch. Routing may go on after it and connects again.
  void Close();

  static constexpr size_t kPendingPerNode = 4096;
  static constexpr std::chrono::milliseconds kRingWatchInterval{500};

  const RouterConfig& Config() const { return config_; }

 private:
  struct NodeState;

  Router(const ring::Ring& ring, std::string local_id, RouterConfig config, RouterTime time);

  // Whether a routing call honours an open circuit (reads, writes) or not (invalidations).
  enum class Breaker { kHonour, kBypass };
  // Which nodes a routing call may dial: those whose heartbeat is fresh, or any the ring knows.
  enum class Heartbeat { kFresh, kAny };
  // How one attempt at delivering an invalidation ended.
  struct Attempt {
    enum Outcome { kDelivered, kRefused, kFailed, kNotTried } outcome;
    std::optional<kav::Error> error;  // with kRefused and kFailed
  };

  kav::Result<CacheClient> GetClient(const kav::Context& ctx, const std::string& node_id,
                                     Breaker breaker = Breaker::kHonour,
                                     Heartbeat heartbeat = Heartbeat::kFresh);
  // The client of a usable connection; an error when the circuit is open (and honoured); nothing
  // when a new connection is needed or kept invalidations must go first. REQUIRES: state.mu held.
  std::optional<kav::Result<CacheClient>> Usable(NodeState& state, const std::string& node_id,
                                                 Breaker breaker);
  kav::Result<CacheClient> Connect(const kav::Context& ctx, NodeState& state,
                                   const std::string& node_id, const std::string& address,
                                   Breaker breaker);
  // Takes the node's kept invalidations and hands them to `deliver`, oldest first, until one fails
  // (one refused for good is dropped with a warning); what was not delivered is kept again.
  // REQUIRES: this task set state.dialing (so no other task delivers or dials for the node).
  struct Delivery {
    size_t delivered = 0;
    std::optional<kav::Error> failure;  // what stopped it
  };
  Delivery DeliverPending(NodeState& state, const std::string& node_id,
                          const std::function<Attempt(const Invalidation&)>& deliver);
  // Delivers the node's kept invalidations over `client`, oldest first; what could not be
  // delivered is kept again. The failure that stopped the delivery, if one did.
  // REQUIRES: this task set state.dialing (so no other task delivers or dials for the node).
  std::optional<kav::Error> DeliverKept(const kav::Context& ctx, NodeState& state,
                                        const std::string& node_id, CacheClient& client);
  // One call that applies `inv` at the node behind `client`, answered within `call_timeout`. A
  // refusal in the answer fails it with the refusal's code as a status error (see IsCurable).
  // `answered` tells whether the node answered at all (a refusal in the answer is an answer).
  kav::Result<void> Deliver(const kav::Context& ctx, CacheClient& client, const Invalidation& inv,
                            bool& answered) const;
  // Whether an attempt goes to the owner itself or to a node that relays it to the owner.
  enum class Hop { kOwner, kRelay };
  // One attempt at `node_id` (a client, then one call), within `call_timeout`; a dial that did not
  // finish in time counts towards the node's breaker, and so does a call that timed out at the
  // owner itself (a relay's waits for the owner behind it).
  Attempt DeliverTo(const kav::Context& ctx, const std::string& node_id, const Invalidation& inv,
                    Breaker breaker, Hop hop = Hop::kOwner);
  // Attempts through each live node but this one and `owner`, in the ring's order, until one
  // delivers or refuses for good; kNotTried when there is no such node.
  Attempt DeliverThroughOthers(const kav::Context& ctx, const std::string& owner,
                               const Invalidation& inv);
  // How `relayed`, an attempt through other nodes, ends the invalidation: delivered (what was kept
  // for the key at `owner` and is no newer is forgotten), refused for good, or nothing when the
  // invalidation is still due.
  std::optional<kav::Result<void>> Relayed(const std::string& owner, const Invalidation& inv,
                                           const Attempt& relayed);
  // One try of `inv` for an owner whose circuit is open, within one `call_timeout` of `ctx`: the
  // invalidation's result when it ended it (delivered, or refused for good), else nothing and
  // `last` says why.
  std::optional<kav::Result<void>> ShortTry(const kav::Context& ctx, const std::string& owner,
                                            const Invalidation& inv, std::optional<kav::Error>& last);
  // What is known of `node_id` when an invalidation for it is taken in.
  enum class Reach {
    kAnswering,    // nothing says it does not answer
    kSilent,       // its circuit is open
    kUnreachable,  // its circuit is open, or the last word from it was a failure (a call it let
                   // pass, a dial that failed), and what was kept for it reached it through no
                   // node since
  };
  Reach Known(const std::string& node_id) const;
  // Keeps `inv` for `node_id`; an overflow drops the oldest, and the node is told (TellLostTrack).
  void Keep(const std::string& node_id, Invalidation inv);
  // Counts what no longer fitted among the node's kept invalidations as an overflow.
  void Dropped(NodeState& state, const std::string& node_id, const std::vector<Invalidation>& dropped);
  // Tells the node, when invalidations kept for it were dropped, that it must serve nothing it held
  // from before; the failure of the notice, if it failed (nothing else may go to the node then).
  // REQUIRES: this task set state.dialing.
  std::optional<kav::Error> TellLostTrack(const kav::Context& ctx, NodeState& state,
                                          const std::string& node_id, CacheClient& client);
  // Drops what was kept for the key of `delivered` at `node_id` unless it is newer than `delivered`,
  // an invalidation of the key that reached the node (IsNewerThan).
  void Forget(const std::string& node_id, const Invalidation& delivered);
  // Whether `node_id` did not answer lately: its circuit is open, or a call to it went unanswered
  // within the circuit's open period.
  bool CutOff(const std::string& node_id) const;
  // Delivers the node's kept invalidations through other nodes, oldest first, until one cannot be
  // delivered; what was not is kept again. Does nothing while another task dials the node.
  void RelayKept(const kav::Context& ctx, NodeState& state, const std::string& node_id);
  // The ring watch (one tick): fresh breakers and connections for nodes that came back, then
  // delivery of kept invalidations to the nodes that can be reached.
  void WatchRing(const kav::Context& ctx);
  // Routes what KeepUntilJoined kept, once the ring names another node.
  void RouteUnrouted(const kav::Context& ctx);
  void StartAfresh(const std::string& node_id);
  std::shared_ptr<NodeState> Find(const std::string& node_id) const;
  std::shared_ptr<NodeState> FindOrAdd(const std::string& node_id);
  kav::Error LocalRoutingError(std::string_view key) const;

  const ring::Ring& ring_;
  const std::string local_id_;
  const RouterConfig config_;
  const RouterTime time_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<NodeState>, std::less<>> nodes_;  // guarded by mu_
  std::atomic<uint64_t> next_seq_{0};  // the seq of the last invalidation taken in
  mutable std::mutex unrouted_mu_;
  PendingInvalidations unrouted_{kPendingPerNode};  // guarded by unrouted_mu_

  // The ring as the watch last saw it: node ID to its view, or nothing once it left the list of
  // live nodes. Used by the watch's task only.
  std::map<std::string, std::optional<ring::NodeInfo>> seen_;
  // Last member: its task stops before the rest goes.
  kav::TaskGroup tasks_;
};

}  // namespace quarn::router
