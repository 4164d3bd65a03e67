#include "quarn/coordinator/router/keepalive.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <grpc/support/log.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "quarn/coordinator/router/connection.h"
#include "quarn/coordinator/router/testing/router_testing.h"

namespace quarn::router {
namespace {

using namespace std::chrono_literals;

// An idle connection pings the server every keepalive interval. A server that does not permit that
// drops the connection ("too_many_pings") after a few pings; one set up with AddServerKeepalive
// keeps it. The interval is shortened (gRPC still spaces pings about a second apart), so that the
// few pings that make a server without the settings give up fit into seconds.
TEST(Keepalive, IdleConnectionSurvivesItsPingsOnlyWhenBothEndsAgree) {
  constexpr auto kPing = 100ms;
  constexpr auto kIdle = 5s;  // about five pings; gRPC's default server drops after three
  // The expected GOAWAY makes gRPC log an error line of its own: keep that one out of the output.
  // gRPC cannot give back its default log function, so this one stays for the rest of the binary.
  gpr_set_log_function([](gpr_log_func_args* args) {
    if (std::strstr(args->message, "too_many_pings") != nullptr) return;
    std::fprintf(stderr, "%s %s:%d] %s\n", gpr_log_severity_string(args->severity), args->file,
                 args->line, args->message);
  });
  for (const bool agreed : {true, false}) {
    SCOPED_TRACE(agreed ? "server permits the pings" : "server with gRPC's defaults");
    testing::TestCacheService service({});
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    if (agreed) AddServerKeepalive(builder, kPing);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);

    RouterConfig config = DefaultRouterConfig();
    config.keepalive_time = kPing;
    auto conn = Dial(*kav::Background(), "127.0.0.1:" + std::to_string(port), config);
    ASSERT_TRUE(conn) << conn.error().What();

    const bool changed = conn->channel->WaitForStateChange(
        GRPC_CHANNEL_READY, std::chrono::system_clock::now() + kIdle);
    EXPECT_EQ(changed, !agreed) << "state now "
                                << ChannelStateName(conn->channel->GetState(false));
    server->Shutdown(std::chrono::system_clock::now());
  }
}

}  // namespace
}  // namespace quarn::router
