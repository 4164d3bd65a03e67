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
#pragma once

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
#include "quarn/coordinator/ring/ring.h"
#include "quarn/coordinator/router/connection.h"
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

  // Drops every connection and forgets every node (breakers included). Routing may go on after it
  // and connects again.
  void Close();

  const RouterConfig& Config() const { return config_; }

 private:
  struct NodeState;

  Router(const ring::Ring& ring, std::string local_id, RouterConfig config, RouterTime time);

  kav::Result<CacheClient> GetClient(const kav::Context& ctx, const std::string& node_id);
  // The client of a usable connection; an error when the circuit is open; nothing when a new
  // connection is needed. REQUIRES: state.mu held.
  std::optional<kav::Result<CacheClient>> Usable(NodeState& state, const std::string& node_id);
  kav::Result<CacheClient> Connect(const kav::Context& ctx, NodeState& state,
                                   const std::string& node_id, const std::string& address);
  std::shared_ptr<NodeState> Find(const std::string& node_id) const;
  std::shared_ptr<NodeState> FindOrAdd(const std::string& node_id);
  kav::Error LocalRoutingError(std::string_view key) const;

  const ring::Ring& ring_;
  const std::string local_id_;
  const RouterConfig config_;
  const RouterTime time_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<NodeState>, std::less<>> nodes_;  // guarded by mu_
};

}  // namespace quarn::router
