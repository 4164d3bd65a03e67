// The keepalive settings of both ends of a connection between nodes, kept in one place because they
// must agree: a server that receives pings more often than it permits (by default one every five
// minutes, and none without a call in flight) answers with GOAWAY "too_many_pings" and drops the
// connection. The router's connections ping every `keepalive_time` (30 s) also when idle, so the
// server must permit exactly that.
// Pure functions; thread-safe.
#pragma once

#include <chrono>

#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>

namespace quarn::router {

// Client side: ping after `time` without activity, also without calls in flight; close the
// connection when the answer takes longer than `timeout`.
void AddClientKeepalive(grpc::ChannelArguments& args, std::chrono::milliseconds time,
                        std::chrono::milliseconds timeout);

// Server side: accept the pings of clients whose keepalive time is `client_time`, also without
// calls in flight.
void AddServerKeepalive(grpc::ServerBuilder& builder, std::chrono::milliseconds client_time);

}  // namespace quarn::router
