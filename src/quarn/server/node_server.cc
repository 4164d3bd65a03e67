/*
 * Starts and stops the node's gRPC server. Start checks the address, builds the node, then
 * configures and starts a ServerBuilder. If the bind fails, it asks ListenFailureCause for the
 * system's reason. The constructor initialises guard_ before the services, which receive a
 * reference to it; this relies on the members' declaration order. A node that failed to start is
 * marked stopped, so that Stop, which the destructor calls, never touches the null server_.
 */
#include "quarn/server/node_server.h"

#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <fmt/format.h>

#include "base/log.h"
#include "quarn/coordinator/router/address.h"
#include "quarn/coordinator/router/keepalive.h"
#include "quarn/server/listen_failure.h"

namespace quarn::server {

NodeServer::NodeServer(ServerOptions options, Operations& ops)
    : options_(std::move(options)),
      guard_(router::GuardOptions{options_.token_check, options_.epoch}),
      cache_service_(std::make_unique<CacheService>(ops, guard_, options_.topology)) {
  // The cluster service is created only when a factory was given, and it is handed the same guard
  // as the cache service.
  if (options_.cluster_service) cluster_service_ = options_.cluster_service(guard_);
}

kav::Result<std::unique_ptr<NodeServer>> NodeServer::Start(ServerOptions options, Operations& ops) {
  if (options.grpc_addr.empty()) return kav::Fail("GRPCAddr not configured");
  if (auto valid = CheckListenAddress(options.grpc_addr); !valid) {
    return kav::Fail(kav::Wrap(valid.error(), fmt::format("failed to listen on {}", options.grpc_addr)));
  }
  // Built with `new` because the constructor is private, which make_unique could not reach.
  std::unique_ptr<NodeServer> node(new NodeServer(std::move(options), ops));
  // A reference into the node's own options, since `options` was moved from.
  const std::string& addr = node->options_.grpc_addr;

  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(kMaxMessageSize);
  builder.SetMaxSendMessageSize(kMaxMessageSize);
  router::AddServerKeepalive(builder, node->options_.client_keepalive_time);
  // gRPC binds with SO_REUSEPORT by default: a second node on a busy port would start and share
  // the first one's calls instead of failing.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterService(node->cache_service_.get());
  if (node->cluster_service_) builder.RegisterService(node->cluster_service_.get());
  // gRPC writes the bound port into port_ during BuildAndStart; it stays 0 when the bind did not
  // happen.
  builder.AddListeningPort(router::ListenTarget(addr), grpc::InsecureServerCredentials(),
                           &node->port_);
  node->server_ = builder.BuildAndStart();
  // Either sign means no listener; the server object is dropped so nothing is left half-started.
  if (node->server_ == nullptr || node->port_ == 0) {
    node->server_.reset();
    // Keeps the destructor's Stop from calling Shutdown on the null server_.
    node->stopped_ = true;
    // The diagnosis binds the same target string that gRPC was given.
    return kav::Fail(kav::Wrap(ListenFailureCause(router::ListenTarget(addr)),
                               fmt::format("failed to listen on {}", addr)));
  }
  kav::log::Info("Starting embedded gRPC server", {{"addr", addr}});
  return node;
}

void NodeServer::Stop() {
  // A second call, including the destructor's after an explicit Stop, returns here.
  if (stopped_) return;
  stopped_ = true;
  // Graceful first; calls still running at the deadline are cancelled, so a stuck peer cannot
  // hold the shutdown.
  server_->Shutdown(std::chrono::system_clock::now() + options_.stop_grace);
  // Returns once every call has finished or been cancelled at the grace deadline.
  server_->Wait();
}

}  // namespace quarn::server
