// The hook through which callers extend every connection the router makes: here a client
// interceptor that attaches a token to each call, checked by the server's guard, as cluster RPC
// authentication does.
#include <gtest/gtest.h>
#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/interceptor.h>

#include <string>

#include "quarn/coordinator/router/router.h"
#include "quarn/coordinator/router/testing/router_testing.h"

namespace quarn::router {
namespace {

// The interceptor sends this value, and CheckToken accepts only this value.
constexpr char kToken[] = "secret-token";

class TokenInterceptor final : public grpc::experimental::Interceptor {
 public:
  // Runs at every hook point of a call but adds the token only before the initial metadata go out.
  // Proceed must run at each point, or the call goes no further.
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      methods->GetSendInitialMetadata()->insert({"x-cache-auth-token", kToken});
    }
    methods->Proceed();
  }
};

class TokenInterceptorFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  // gRPC takes ownership of the interceptor it asks for.
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo*) override {
    // The factory is asked once per call, so each call gets its own interceptor.
    return new TokenInterceptor();
  }
};

// Given to the guard as token_check. A missing header or a different value yields UNAUTHENTICATED,
// which the test expects the client to receive.
grpc::Status CheckToken(const grpc::ServerContextBase& ctx) {
  auto it = ctx.client_metadata().find("x-cache-auth-token");
  if (it == ctx.client_metadata().end() || it->second != kToken) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid auth token");
  }
  return grpc::Status::OK;
}

TEST(DialOptions, RunOnEveryConnectionTheRouterMakes) {
  testing::TestCacheService service(GuardOptions{.token_check = CheckToken, .epoch = nullptr});
  testing::TestServer server(service);
  testing::FixedRing ring;
  ring.AddNode("n2", server.Address());

  // One server is dialled twice, by configs that differ only in the dial option. Delete fails
  // UNAUTHENTICATED without the option and succeeds with it. This shows the option reaches the
  // connection the router makes.
  for (const bool with_token : {false, true}) {
    SCOPED_TRACE(with_token ? "with the token option" : "without options");
    RouterConfig config = DefaultRouterConfig();
    if (with_token) {
      // Dial runs each option after the router's own settings, so the factory appended here joins
      // the channel's interceptors.
      config.grpc_dial_options.push_back([](DialSettings& settings) {
        settings.interceptors.push_back(std::make_unique<TokenInterceptorFactory>());
      });
    }
    // Each pass builds its own router, which dials n2 itself.
    auto router = Router::NewRouterWithConfig(ring, "n1", config);
    auto client = router->GetClientForNode(*kav::Background(), "n2");
    ASSERT_TRUE(client) << client.error().What();

    grpc::ClientContext ctx;
    cache::DeleteRequest req;
    req.set_key("k");
    cache::DeleteResponse resp;
    const grpc::Status st = (*client)->Delete(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(),
              with_token ? grpc::StatusCode::OK : grpc::StatusCode::UNAUTHENTICATED);
  }
}

}  // namespace
}  // namespace quarn::router
