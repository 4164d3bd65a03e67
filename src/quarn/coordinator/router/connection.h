// One connection to another node's cache RPC service: making it (a blocking, bounded, cancellable
// attempt) and judging whether an existing one may still be used.
//
// Thread-safe: a Connection is an immutable pair of shared handles; calls through its client may
// run on any number of threads, and they keep the channel alive after the connection is dropped.
// Dial blocks the calling thread for at most the configured connection timeout.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>

#include "base/context.h"
#include "base/error.h"
#include "quarn/coordinator/router/cache_client.h"
#include "quarn/coordinator/router/router_config.h"

namespace quarn::router {

struct Connection {
  std::shared_ptr<grpc::Channel> channel;
  CacheClient client;
};

// Connects to `address` (":port" dials 127.0.0.1) without TLS, with the configured keepalive and
// message limits, then the configured dial options, and waits until the connection is ready.
// Fails with "failed to create gRPC client for node <address>: <cause>" when the peer refuses or
// cannot be reached (at once, not after the timeout), or when the connection is not ready within
// `connection_timeout` (a peer that accepts and never answers). When `ctx` ends first, fails with
// the context's error, recognisable with kav::Is.
kav::Result<Connection> Dial(const kav::Context& ctx, std::string_view address,
                             const RouterConfig& config);

// Nothing when the connection may be used (idle, connecting or ready); otherwise why not:
// "connection state is <STATE> for node <node_id>".
std::optional<kav::Error> ConnectionProblem(const Connection& conn, std::string_view node_id);

// "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN".
std::string_view ChannelStateName(grpc_connectivity_state state);

}  // namespace quarn::router
