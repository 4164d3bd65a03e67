/*
 * Runs a real server with the test cache service behind a CallGuard and calls it through a
 * generated stub, so each check is seen as a client sees it: status codes, messages, the
 * "x-ring-epoch" response header, the recovery metric and log, and how many times the handler ran.
 * Each test must call Serve or ServeClusterMode before any call, since the stub exists only after
 * that. The fixture keeps the service, server and stub alive until the test ends.
 */
#include "quarn/coordinator/router/call_guard.h"

#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <atomic>
#include <string>

#include "quarn/common/metrics.h"
#include "quarn/coordinator/router/testing/router_testing.h"
#include "support/log_capture.h"

namespace quarn::router {
namespace {

using testing::TestCacheService;
using testing::TestServer;

// The value the cluster-mode epoch getter returns on every call; the header checks expect its
// decimal text, "42".
constexpr uint64_t kEpoch = 42;

// One server per test: a guard in cluster mode (or simple mode) in front of the test service.
class CallGuardTest : public ::testing::Test {
 protected:
  // Replaces any earlier service, server and stub; the stub dials the test server's own address
  // without TLS.
  void Serve(GuardOptions options) {
    service_ = std::make_unique<TestCacheService>(std::move(options));
    server_ = std::make_unique<TestServer>(*service_);
    stub_ = cache::CacheService::NewStub(
        grpc::CreateChannel(server_->Address(), grpc::InsecureChannelCredentials()));
  }
  void ServeClusterMode() {
    // Cluster mode with no token check: every caller is admitted, so only the hop check can refuse
    // a call.
    Serve({.token_check = nullptr, .epoch = [] { return kEpoch; }});
  }

  // A unary call that sets only the key; any metadata comes from what the caller already put on
  // `ctx`.
  grpc::Status PutObject(grpc::ClientContext& ctx, std::string key) {
    cache::PutRequest req;
    req.set_key(std::move(key));
    cache::PutResponse resp;
    return stub_->PutObject(&ctx, req, &resp);
  }

  // Reads the whole streamed value.
  grpc::Status Get(grpc::ClientContext& ctx, std::string key, std::string& value) {
    cache::GetRequest req;
    req.set_key(std::move(key));
    // Reads chunks until the stream ends, and Finish gives the final status; after that the
    // server's initial metadata can be read from `ctx`.
    auto reader = stub_->Get(&ctx, req);
    cache::GetResponse chunk;
    while (reader->Read(&chunk)) value += chunk.data();
    return reader->Finish();
  }

  // Counts the headers instead of finding one, so a header set twice would show as 2.
  static size_t EpochHeaders(const grpc::ClientContext& ctx) {
    return ctx.GetServerInitialMetadata().count("x-ring-epoch");
  }
  static std::string EpochHeader(const grpc::ClientContext& ctx) {
    auto it = ctx.GetServerInitialMetadata().find("x-ring-epoch");
    if (it == ctx.GetServerInitialMetadata().end()) return "<none>";
    return std::string(it->second.data(), it->second.size());
  }

  std::unique_ptr<TestCacheService> service_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<cache::CacheService::Stub> stub_;
};

TEST_F(CallGuardTest, HopCheckRunsBeforeTheHandler) {
  ServeClusterMode();
  struct Case {
    const char* hop;  // nullptr: no "x-hop" at all
    bool served;
  };
  // Only counts above 3 are refused, here "4" and "17"; an absent header, the unparsable "abc" and
  // the negative "-1" are all expected to be served.
  const Case cases[] = {
      {nullptr, true}, {"0", true}, {"3", true}, {"abc", true},  // unparsable counts as 0
      {"-1", true},    {"4", false}, {"17", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hop ? c.hop : "absent");
    // Runs counts handler executions, so comparing it before and after the call proves a refusal
    // came before the handler.
    const int runs_before = service_->Runs();
    grpc::ClientContext ctx;
    if (c.hop) ctx.AddMetadata("x-hop", c.hop);
    const grpc::Status st = PutObject(ctx, "k");
    if (c.served) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(service_->Runs(), runs_before + 1);
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_EQ(st.error_message(),
                "max hop count exceeded (" + std::string(c.hop) + " hops, max 3)");
      EXPECT_EQ(service_->Runs(), runs_before) << "the handler ran for a refused call";
    }
  }
}

TEST_F(CallGuardTest, EpochHeaderOnUnaryAndStreamedAnswers) {
  ServeClusterMode();
  {
    SCOPED_TRACE("unary");
    grpc::ClientContext ctx;
    ASSERT_TRUE(PutObject(ctx, "k").ok());
    EXPECT_EQ(EpochHeader(ctx), "42");
  }
  {
    SCOPED_TRACE("server stream of two chunks: one header");
    grpc::ClientContext ctx;
    std::string value;
    // Key "k" streams as two chunks, so the wrapper sees two writes and must still set the header
    // only once.
    ASSERT_TRUE(Get(ctx, "k", value).ok());
    EXPECT_EQ(value, "abcd");
    EXPECT_EQ(EpochHeaders(ctx), 1u);
    EXPECT_EQ(EpochHeader(ctx), "42");
  }
  {
    SCOPED_TRACE("server stream without a message: no header");
    grpc::ClientContext ctx;
    std::string value;
    // Key "empty" streams no message, so the wrapper never writes and the answer carries no epoch.
    ASSERT_TRUE(Get(ctx, "empty", value).ok());
    EXPECT_EQ(value, "");
    EXPECT_EQ(EpochHeaders(ctx), 0u);
  }
  {
    SCOPED_TRACE("client stream");
    grpc::ClientContext ctx;
    cache::PutResponse resp;
    auto writer = stub_->Put(&ctx, &resp);
    cache::PutRequest req;
    req.set_key("k");
    req.set_data("v");
    ASSERT_TRUE(writer->Write(req));
    ASSERT_TRUE(writer->WritesDone());
    ASSERT_TRUE(writer->Finish().ok());
    EXPECT_TRUE(resp.success());
    // For a client stream the guard sets the header after a successful handler.
    EXPECT_EQ(EpochHeader(ctx), "42");
  }
}

TEST_F(CallGuardTest, ThrowingHandlerAnswersInternalAndTheServerGoesOn) {
  ServeClusterMode();
  kav::testing::LogCapture logs;
  // The counter is process-wide, so each check compares against the values read before the calls.
  auto& panics = common::Metrics().grpc_panics_recovered;
  const double unary_before = panics.WithLabelValues(testing::kPutObjectMethod).Value();
  // The counter is labelled by method, so the unary throw and the streamed throw are counted
  // apart.
  const double stream_before = panics.WithLabelValues(testing::kGetMethod).Value();

  grpc::ClientContext ctx;
  const grpc::Status st = PutObject(ctx, "throw");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "internal error");

  grpc::ClientContext stream_ctx;
  std::string value;
  // A throw in a server-stream handler goes through the same recovery path.
  const grpc::Status stream_st = Get(stream_ctx, "throw", value);
  EXPECT_EQ(stream_st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(stream_st.error_message(), "internal error");

  EXPECT_EQ(panics.WithLabelValues(testing::kPutObjectMethod).Value(), unary_before + 1);
  EXPECT_EQ(panics.WithLabelValues(testing::kGetMethod).Value(), stream_before + 1);
  const auto records = logs.WithMessage("grpc: recovered from panic in handler");
  // One record per throw; the unary call's record comes first and carries the exception's message
  // as "panic".
  ASSERT_EQ(records.size(), 2u) << logs.All();
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_EQ(records[0]["method"], testing::kPutObjectMethod);
  EXPECT_EQ(records[0]["panic"], "handler blew up");

  grpc::ClientContext after;
  // A later call must succeed, which shows the recovered throw did not stop the server.
  EXPECT_TRUE(PutObject(after, "k").ok()) << "the server stopped serving after a throw";
}

TEST_F(CallGuardTest, SimpleModeHasNoHopCheckAndNoEpoch) {
  // Empty options select simple mode: a hop count of 9, far over the limit, is still served and no
  // epoch header is set.
  Serve({});
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-hop", "9");
  ASSERT_TRUE(PutObject(ctx, "k").ok());
  EXPECT_EQ(EpochHeaders(ctx), 0u);
}

TEST_F(CallGuardTest, TokenCheckRefusesFirst) {
  std::atomic<int> checks{0};
  Serve({.token_check =
             [&](const grpc::ServerContextBase& ctx) {
               checks.fetch_add(1);
               if (ctx.client_metadata().count("x-cache-auth-token") == 0) {
                 return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing auth token");
               }
               return grpc::Status::OK;
             },
         .epoch = [] { return kEpoch; }});

  grpc::ClientContext refused;
  refused.AddMetadata("x-hop", "4");  // also over the hop limit: the token check answers first
  const grpc::Status st = PutObject(refused, "k");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(), "missing auth token");
  // The refused call never reached the handler.
  EXPECT_EQ(service_->Runs(), 0);

  grpc::ClientContext admitted;
  admitted.AddMetadata("x-cache-auth-token", "t");
  EXPECT_TRUE(PutObject(admitted, "k").ok());
  EXPECT_EQ(service_->Runs(), 1);
  // The check ran for both calls, the refused one and the admitted one.
  EXPECT_EQ(checks.load(), 2);
}

TEST_F(CallGuardTest, ForwardedCallsCarryTheirMetadataAndTheLimitHolds) {
  ServeClusterMode();
  {
    SCOPED_TRACE("a call that starts here, from a node with a non-ASCII ID");
    grpc::ClientContext ctx;
    // IncrementHopCount fills an outgoing call's metadata from the received metadata and this
    // node's ID. Starting from an empty RequestMetadata gives hop 1 with the ID as origin, and an
    // ID with non-ASCII bytes and a percent sign must reach the receiver unchanged.
    ASSERT_TRUE(IncrementHopCount(ctx, RequestMetadata{}, "n\xc3\xb6" "de-%1"));
    ASSERT_TRUE(PutObject(ctx, "k").ok());
    EXPECT_EQ(service_->LastMetadata(), (RequestMetadata{0, 1, true, "n\xc3\xb6" "de-%1"}));
  }
  {
    SCOPED_TRACE("relayed: epoch and origin kept");
    grpc::ClientContext ctx;
    ASSERT_TRUE(IncrementHopCount(ctx, RequestMetadata{7, 2, true, "n1"}, "n2"));
    ASSERT_TRUE(PutObject(ctx, "k").ok());
    // The hop count goes from 2 to 3, while epoch 7 and origin "n1" are kept.
    EXPECT_EQ(service_->LastMetadata(), (RequestMetadata{7, 3, true, "n1"}));
  }
  {
    SCOPED_TRACE("relaying a third hop is allowed, and the receiver refuses the fourth");
    grpc::ClientContext ctx;
    // Relaying from hop 3 still succeeds on the sending side and sends hop 4, which the receiving
    // guard refuses.
    ASSERT_TRUE(IncrementHopCount(ctx, RequestMetadata{7, 3, true, "n1"}, "n2"));
    EXPECT_EQ(PutObject(ctx, "k").error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  }
}

}  // namespace
}  // namespace quarn::router
