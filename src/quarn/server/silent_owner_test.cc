// An owner that stops answering (a stopped process: it takes every call and answers none): every
// call a node makes to it gives up within the router's call bound, rather than when the transport's
// keepalive gives up on the connection (40 s), and calls sent one after another to it cut it off.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/readers.h"
#include "cache.grpc.pb.h"
#include "quarn/coordinator/router/testing/router_testing.h"
#include "quarn/server/testing/node_testing.h"
#include "support/blocking_call.h"
#include "support/log_capture.h"

namespace quarn::server {
namespace {

using namespace std::chrono_literals;

// A peer that takes every call and holds it until its caller gives up. A put's messages are never
// read, so a large value fills the transport's windows and the caller's writes block.
class SilentOwner final : public cache::CacheService::Service {
 public:
  grpc::Status Put(grpc::ServerContext* ctx, grpc::ServerReader<cache::PutRequest>*,
                   cache::PutResponse*) override {
    return Hold(*ctx);
  }
  grpc::Status PutObject(grpc::ServerContext* ctx, const cache::PutRequest*, cache::PutResponse*) override {
    return Hold(*ctx);
  }
  grpc::Status Delete(grpc::ServerContext* ctx, const cache::DeleteRequest*, cache::DeleteResponse*) override {
    return Hold(*ctx);
  }

 private:
  static grpc::Status Hold(const grpc::ServerContext& ctx) {
    while (!ctx.IsCancelled()) std::this_thread::sleep_for(10ms);
    return grpc::Status(grpc::StatusCode::CANCELLED, "the caller gave up");
  }
};

TEST(SilentOwner, EveryCallToAnOwnerThatStopsAnsweringGivesUpWithinItsBoundAndCutsItOff) {
  SilentOwner owner;
  router::testing::TestServer owner_server(owner);
  kav::testing::LogCapture logs;  // the time-outs' and the circuit's warnings
  testing::HashRing ring;
  testing::TestNode writer("writer", &ring);
  writer.Serve();
  ring.AddNode("silent", owner_server.Address());

  const std::string large(8 << 20, 'x');  // more than the transport's windows take
  struct Case {
    const char* name;
    std::function<kav::Result<void>(const kav::Context&)> call;
  };
  const Case cases[] = {
      {"a small put", [&](const kav::Context& ctx) { return writer.Ops().PutBytes(ctx, "small", "value", 0); }},
      {"a large put",
       [&](const kav::Context& ctx) {
         kav::BytesReader body(large);
         return writer.Ops().Put(ctx, "large", body, 0);
       }},
      {"a marker", [&](const kav::Context& ctx) { return writer.Ops().PutMarker(ctx, "marker", "12345678", 60); }},
      {"a removal", [&](const kav::Context& ctx) { return writer.Ops().Delete(ctx, "removed"); }},
      // The fifth time-out in a row, each of a call sent after the one before had timed out.
      {"another small put", [&](const kav::Context& ctx) { return writer.Ops().PutBytes(ctx, "again", "value", 0); }},
  };
  for (const char* key : {"small", "large", "marker", "removed", "again", "cut-off"}) ring.Pin(key, "silent");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The caller's context never ends by itself: only the call's own bound ends the call.
    const kav::ContextPtr ctx = kav::WithCancel(kav::Background());
    kav::testing::BlockingCall<kav::Result<void>> call([&] { return c.call(*ctx); });
    std::optional<kav::Result<void>> got = call.Result(15s);
    if (!got) {
      ctx->Cancel();  // lets the call end before its thread is joined
      FAIL() << "the call waited for the silent owner beyond its bound";
    }
    EXPECT_FALSE(*got) << "a silent owner took it";
  }
  EXPECT_TRUE(logs.Contains("Circuit breaker opened due to consecutive failures"))
      << "five calls in a row timed out, and the owner is not cut off";
  auto cut_off = writer.Ops().PutBytes(*kav::Background(), "cut-off", "value", 0);
  ASSERT_FALSE(cut_off);
  EXPECT_TRUE(logs.Contains("Circuit breaker open for node")) << cut_off.error().What();
}

}  // namespace
}  // namespace quarn::server
