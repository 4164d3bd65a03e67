// The node's RPC server: "cache.CacheService" always (other processes may use a lone node's cache
// too) and, in cluster mode, "cache.ClusterService", both behind one call guard: the cluster token
// check first, then recovery, then (cluster mode) the hop check and the epoch header. Messages up
// to 128 MiB each way; the keepalive policy accepts the router's idle pings.
//
// Thread-safe: gRPC serves every call on a thread of its own. Start binds the port and returns
// once the server accepts calls; Stop is graceful (no new calls, the running ones finish) and
// bounded: calls still running after the grace period are cancelled.
// Ownership: the node's operations (over its storage and routing) are borrowed and must outlive
// the server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <grpcpp/server.h>

#include "base/error.h"
#include "quarn/coordinator/router/call_guard.h"
#include "quarn/coordinator/router/key_routing.h"
#include "quarn/server/service/cache_service.h"
#include "quarn/storage/storage.h"

namespace quarn::server {

// Each way.
inline constexpr int kMaxMessageSize = 134217728;

struct ServerOptions {
  std::string grpc_addr;           // ":9000" listens on every interface
  router::TokenCheck token_check;  // none: calls are served without a token
  // Cluster mode only (all three set, or none).
  router::EpochGetter epoch;
  TopologySource topology;
  std::function<std::unique_ptr<grpc::Service>(const router::CallGuard&)> cluster_service;
  std::chrono::milliseconds client_keepalive_time{30000};  // the router's ping interval
  std::chrono::milliseconds stop_grace{5000};
};

class NodeServer {
 public:
  // "GRPCAddr not configured" for an empty address; "failed to listen on <addr>: <cause>" when
  // the address cannot be bound.
  static kav::Result<std::unique_ptr<NodeServer>> Start(ServerOptions options, Operations& ops);
  ~NodeServer() { Stop(); }
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  // The port bound (the chosen one for port 0).
  int Port() const { return port_; }

  // Idempotent; called by the owner (the destructor calls it too), not from several threads.
  void Stop();

 private:
  NodeServer(ServerOptions options, Operations& ops);

  const ServerOptions options_;
  const router::CallGuard guard_;
  std::unique_ptr<CacheService> cache_service_;
  std::unique_ptr<grpc::Service> cluster_service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  bool stopped_ = false;
};

}  // namespace quarn::server
