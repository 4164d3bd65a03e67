#include "quarn/coordinator/router/keepalive.h"

#include <grpc/grpc.h>

namespace quarn::router {
namespace {

int Ms(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

}  // namespace

void AddClientKeepalive(grpc::ChannelArguments& args, std::chrono::milliseconds time,
                        std::chrono::milliseconds timeout) {
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, Ms(time));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, Ms(timeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // gRPC's own ping policy would otherwise stop an idle connection's pings after two, and space
  // them five minutes apart: a vanished peer would go unnoticed.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, Ms(time));
}

void AddServerKeepalive(grpc::ServerBuilder& builder, std::chrono::milliseconds client_time) {
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Half the clients' interval: a ping that arrives a little early (timer and network jitter) must
  // not count as a strike against the connection.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             Ms(client_time / 2));
}

}  // namespace quarn::router
