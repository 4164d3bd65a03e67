// Settings of the router's connections to other nodes, and the hook through which callers add dial
// settings of their own (the cluster RPC token, for instance).
// Plain values; copy freely. DialOption functions must be safe to call from any thread: the router
// runs them for every connection it makes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_interceptor.h>

namespace quarn::router {

// What one connection is built from. The router fills it with its own settings first, then runs
// the configured DialOptions in their order; the connection is made from the result.
struct DialSettings {
  grpc::ChannelArguments args;
  // Run on every call of the connection, in this order (e.g. to attach metadata to each call).
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
};

using DialOption = std::function<void(DialSettings&)>;

// Every size is in bytes; the defaults are those of DefaultRouterConfig().
struct RouterConfig {
  std::chrono::milliseconds connection_timeout{5000};  // one connection attempt
  // How long a cache read may wait for the owner's first answer, and one invalidation call for its
  // answer, before the owner counts as not answering (a failure towards its circuit breaker; the
  // read is then a miss). Short: a request waits for it.
  std::chrono::milliseconds call_timeout{1000};
  // How long one invalidation is tried (at its owner, then through other nodes) before it is kept.
  std::chrono::milliseconds invalidation_timeout{3000};
  int max_send_msg_size = 134217728;                   // 128 MiB
  int max_recv_msg_size = 134217728;
  int max_retries = 3;  // retries after the first connection attempt of a routing call
  std::chrono::milliseconds initial_retry_backoff{100};
  std::chrono::milliseconds max_retry_backoff{5000};
  std::chrono::milliseconds keepalive_time{30000};     // idle time before a keepalive ping
  std::chrono::milliseconds keepalive_timeout{10000};  // wait for the ping's answer
  int circuit_breaker_threshold = 5;  // consecutive failed attempts that open a node's circuit
  std::chrono::milliseconds circuit_breaker_timeout{30000};  // how long a circuit stays open
  std::vector<DialOption> grpc_dial_options;  // run after the router's own settings
};

RouterConfig DefaultRouterConfig();

}  // namespace quarn::router
