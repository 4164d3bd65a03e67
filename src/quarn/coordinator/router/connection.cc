#include "quarn/coordinator/router/connection.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "base/log.h"
#include "quarn/coordinator/router/address.h"
#include "quarn/coordinator/router/keepalive.h"

namespace quarn::router {
namespace {

// gRPC cannot abandon a wait for a state change early, so the wait for readiness runs in slices
// this long and looks at the caller's context between them: a cancelled caller returns within
// one slice.
constexpr std::chrono::milliseconds kCancelCheckInterval{20};

// The bytes a call's answer may have in flight towards this node before the caller reads them.
constexpr int kCallReceiveWindow = 4 << 20;

DialSettings OwnSettings(const RouterConfig& config) {
  DialSettings settings;
  AddClientKeepalive(settings.args, config.keepalive_time, config.keepalive_timeout);
  settings.args.SetMaxReceiveMessageSize(config.max_recv_msg_size);
  settings.args.SetMaxSendMessageSize(config.max_send_msg_size);
  // Every connection gets sockets of its own. With the process-wide pool a replacement for a failed
  // connection would inherit the failed one's reconnect back-off and report TRANSIENT_FAILURE at
  // once, even after the peer came back.
  settings.args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A fixed receive window per call instead of one that bandwidth probing grows: a peer that sends
  // faster than the caller reads (a remote get to a slow client) could otherwise park hundreds of
  // MiB here. Four 1 MiB chunks in flight keep a loopback or LAN stream busy.
  settings.args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  settings.args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kCallReceiveWindow);
  return settings;
}

// Waits until `channel` is ready. Fails at once when the attempt fails (a refused or unreachable
// peer), at `deadline`, or when `ctx` ends.
kav::Result<void> WaitUntilReady(const kav::Context& ctx, grpc::Channel& channel,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) return {};
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return kav::Fail(
          fmt::format("connection attempt failed (state {})", ChannelStateName(state)));
    }
    if (std::optional<kav::Error> err = ctx.Err()) return kav::Fail(*err);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return kav::Fail(fmt::format("connection not ready within {} (state {})", timeout,
                                   ChannelStateName(state)));
    }
    // gRPC takes deadlines on the system clock only.
    const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                       kCancelCheckInterval);
    channel.WaitForStateChange(state, std::chrono::system_clock::now() + slice);
  }
}

}  // namespace

std::string_view ChannelStateName(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "INVALID_STATE";
}

kav::Result<Connection> Dial(const kav::Context& ctx, std::string_view address,
                             const RouterConfig& config) {
  kav::log::Debug("Creating connection", {{"address", address}});
  DialSettings settings = OwnSettings(config);
  for (const DialOption& option : config.grpc_dial_options) option(settings);
  std::shared_ptr<grpc::Channel> channel = grpc::experimental::CreateCustomChannelWithInterceptors(
      DialTarget(address), grpc::InsecureChannelCredentials(), settings.args,
      std::move(settings.interceptors));
  if (auto ready = WaitUntilReady(ctx, *channel, config.connection_timeout); !ready) {
    if (ctx.Err()) return kav::Fail(ready.error());
    return kav::Fail(kav::Wrap(ready.error(),
                               fmt::format("failed to create gRPC client for node {}", address)));
  }
  kav::log::Debug("Created connection to node", {{"address", address}});
  CacheClient client(channel);
  return Connection{std::move(channel), std::move(client)};
}

std::optional<kav::Error> ConnectionProblem(const Connection& conn, std::string_view node_id) {
  const grpc_connectivity_state state = conn.channel->GetState(/*try_to_connect=*/false);
  if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
    return kav::Error(fmt::format("connection state is {} for node {}", ChannelStateName(state),
                                  node_id));
  }
  return std::nullopt;
}

}  // namespace quarn::router
