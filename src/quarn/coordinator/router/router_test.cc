#include "quarn/coordinator/router/router.h"

#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "quarn/common/metrics.h"
#include "quarn/coordinator/router/router_error.h"
#include "quarn/coordinator/router/testing/router_testing.h"
#include "support/blocking_call.h"
#include "support/log_capture.h"

namespace quarn::router {
namespace {

using namespace std::chrono_literals;
using kav::testing::BlockingCall;
using testing::FixedRing;
using testing::RefusingPort;
using testing::SilentPeer;
using testing::TestCacheService;
using testing::TestServer;

using RouteResult = kav::Result<CacheClient>;

// Cancels a context when the scope ends. Declared after the BlockingCalls that use the context, so
// that a failed assertion unblocks them before their threads are joined.
struct CancelAtExit {
  kav::ContextPtr ctx;
  ~CancelAtExit() { ctx->Cancel(); }
};

// The router over a ring of the test's making, on a fake clock whose back-off waits are recorded
// and return at once (unless the caller's context has ended).
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : service_(GuardOptions{}), server_(service_) {}

  std::unique_ptr<Router> Make(RouterConfig config = DefaultRouterConfig()) {
    RouterTime time;
    time.clock = &clock_;
    time.wait = [this](const kav::Context& ctx, std::chrono::nanoseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      return !ctx.Done();
    };
    return Router::NewRouterWithConfig(ring_, "self", std::move(config), std::move(time));
  }

  // A node at `address` that owns the key "k".
  void OwnerOfK(const std::string& node_id, const std::string& address) {
    ring_.AddNode(node_id, address);
    ring_.SetOwner("k", node_id);
  }

  std::vector<std::chrono::milliseconds> TakeWaits() {
    std::lock_guard lock(mu_);
    return std::exchange(waits_, {});
  }

  // The cause of the RouterError in `err`.
  static kav::Error CauseOf(const kav::Error& err) {
    const RouterError* re = kav::As<RouterError>(err);
    if (re == nullptr || !re->cause) return kav::Error("<no router error with a cause>");
    return *re->cause;
  }

  static bool Serves(const CacheClient& client) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    cache::DeleteRequest req;
    req.set_key("k");
    cache::DeleteResponse resp;
    return client->Delete(&ctx, req, &resp).ok() && resp.success();
  }

  kav::testing::LogCapture logs_;  // keeps the expected warnings out of the test output
  kav::FakeClock clock_;
  FixedRing ring_;
  TestCacheService service_;
  TestServer server_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(RouterTest, KeyOwnedHereIsNeverRouted) {
  OwnerOfK("self", server_.Address());
  auto router = Make();
  auto& local = common::Metrics().cluster_route_requests.WithLabelValues("local");
  kav::metrics::FoldPerThreadMetrics();  // the router counts per thread; a scrape folds
  const double local_before = local.Value();

  RouteResult got = router->RouteWithRetry(*kav::Background(), "k", 3);
  ASSERT_FALSE(got);
  EXPECT_TRUE(kav::Is(got.error(), ErrLocalRouting()));
  EXPECT_FALSE(IsRetryableError(got.error()));
  EXPECT_EQ(got.error().What(),
            "cannot route to local node: caller should check IsLocal first (node=self, key=k)");
  EXPECT_TRUE(TakeWaits().empty());
  kav::metrics::FoldPerThreadMetrics();
  EXPECT_EQ(local.Value(), local_before + 1);

  RouteResult direct = router->GetClientForNode(*kav::Background(), "self");
  ASSERT_FALSE(direct);
  EXPECT_TRUE(kav::Is(direct.error(), ErrLocalRouting()));
}

TEST_F(RouterTest, RingFailuresAndVanishedOwners) {
  ring_.SetOwner("gone", "ghost");  // the ring names an owner it does not list as healthy
  auto router = Make();

  RouteResult no_owner = router->RouteWithRetry(*kav::Background(), "nobody", 3);
  ASSERT_FALSE(no_owner);
  EXPECT_EQ(no_owner.error().What(), "no owner for key");
  EXPECT_EQ(kav::As<RouterError>(no_owner.error()), nullptr);

  RouteResult vanished = router->RouteWithRetry(*kav::Background(), "gone", 3);
  ASSERT_FALSE(vanished);
  EXPECT_TRUE(kav::Is(vanished.error(), ErrMaxRetriesExceeded()));
  EXPECT_EQ(kav::As<RouterError>(vanished.error())->message, "failed after 1 attempts");
  EXPECT_TRUE(kav::Is(CauseOf(vanished.error()), ErrNodeNotFound()));
  EXPECT_TRUE(TakeWaits().empty());

  RouteResult direct = router->GetClientForNode(*kav::Background(), "ghost");
  ASSERT_FALSE(direct);
  EXPECT_TRUE(kav::Is(direct.error(), ErrNodeNotFound()));
}

TEST_F(RouterTest, HealthyConnectionIsReusedAndEmptyHostDialsLoopback) {
  OwnerOfK("n2", ":" + std::to_string(server_.Port()));
  auto router = Make();
  auto& remote = common::Metrics().cluster_route_requests.WithLabelValues("remote");
  kav::metrics::FoldPerThreadMetrics();
  const double remote_before = remote.Value();

  RouteResult first = router->RouteWithRetry(*kav::Background(), "k", 3);
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_TRUE(Serves(*first));
  RouteResult second = router->RouteWithRetry(*kav::Background(), "k", 3);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get()) << "a second connection to a healthy node";
  kav::metrics::FoldPerThreadMetrics();
  EXPECT_EQ(remote.Value(), remote_before + 2);
  EXPECT_EQ(common::Metrics().cluster_connections_active.WithLabelValues("n2").Value(), 1);

  router->Close();
  RouteResult after_close = router->RouteWithRetry(*kav::Background(), "k", 3);
  ASSERT_TRUE(after_close);
  EXPECT_NE(after_close->get(), first->get());
  EXPECT_TRUE(Serves(*after_close));
}

// A peer that went away and came back on its address is reached again at once: the failed
// connection is replaced by a fresh one instead of waiting out gRPC's reconnect back-off.
TEST_F(RouterTest, BrokenConnectionIsReplaced) {
  auto restarting = std::make_unique<TestServer>(service_);
  const int port = restarting->Port();
  OwnerOfK("n2", restarting->Address());
  // gRPC's reconnect back-off far longer than the test: the old connection stays failed however
  // slowly the test runs, so only a replacement reaches the restarted peer.
  RouterConfig config = DefaultRouterConfig();
  config.grpc_dial_options.push_back([](DialSettings& settings) {
    for (const char* arg : {GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
                            GRPC_ARG_MAX_RECONNECT_BACKOFF_MS}) {
      settings.args.SetInt(arg, 600000);
    }
  });
  auto router = Make(config);
  RouteResult before = router->RouteWithRetry(*kav::Background(), "k", 3);
  ASSERT_TRUE(before);
  ASSERT_TRUE(Serves(*before));

  restarting.reset();
  // A call that meets the closing connection may fail with it and leave the channel idle; the next
  // one dials the closed port and leaves the connection in TRANSIENT_FAILURE.
  EXPECT_FALSE(Serves(*before));
  EXPECT_FALSE(Serves(*before));
  restarting = std::make_unique<TestServer>(service_, port);

  RouteResult after = router->RouteWithRetry(*kav::Background(), "k", 3);
  ASSERT_TRUE(after) << after.error().What();
  EXPECT_NE(after->get(), before->get());
  EXPECT_TRUE(Serves(*after));
}

// A refused connection fails at once (the dial budget here is far longer than the wait for the
// result); the attempts back off 100, 200, 400 ms; the fifth consecutive failure opens the circuit,
// which then cuts the node off until its period has passed.
TEST_F(RouterTest, RefusedNodeBacksOffThenTheBreakerOpensAndCloses) {
  RefusingPort refusing;
  OwnerOfK("refusing", refusing.Address());
  RouterConfig config = DefaultRouterConfig();
  config.connection_timeout = 1h;
  auto router = Make(config);
  auto& opened = common::Metrics().cluster_circuit_breaker_opened.WithLabelValues("refusing");
  auto& state = common::Metrics().cluster_circuit_breaker_state.WithLabelValues("refusing");
  const double opened_before = opened.Value();

  auto route = [&] {
    kav::ContextPtr ctx = kav::WithCancel(kav::Background());
    BlockingCall<RouteResult> call([&] { return router->RouteWithRetry(*ctx, "k", 3); });
    CancelAtExit cancel{ctx};
    std::optional<RouteResult> got = call.Result(30s);
    if (!got) ADD_FAILURE() << "routing to a refusing node did not fail fast";
    return got.value_or(kav::Fail("timed out"));
  };

  RouteResult first = route();
  ASSERT_FALSE(first);
  EXPECT_TRUE(kav::Is(first.error(), ErrMaxRetriesExceeded()));
  EXPECT_EQ(kav::As<RouterError>(first.error())->message, "failed after 4 attempts");
  EXPECT_TRUE(kav::Is(CauseOf(first.error()), ErrConnectionFailed()));
  EXPECT_EQ(TakeWaits(), (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms}));
  EXPECT_EQ(opened.Value(), opened_before);

  // Failure five opens the circuit; the retry after it meets the open circuit and stops.
  RouteResult second = route();
  ASSERT_FALSE(second);
  EXPECT_EQ(kav::As<RouterError>(second.error())->message, "failed after 2 attempts");
  EXPECT_TRUE(kav::Is(CauseOf(second.error()), ErrCircuitBreakerOpen()));
  EXPECT_EQ(opened.Value(), opened_before + 1);
  EXPECT_EQ(state.Value(), 1);
  EXPECT_EQ(logs_.WithMessage("Circuit breaker opened due to consecutive failures").size(), 1u);

  // The period counts from the opening: at exactly 30 s the circuit is still open.
  ring_.SetAddress("refusing", server_.Address());  // the node is back, but cut off
  clock_.Advance(30s);
  RouteResult third = route();
  ASSERT_FALSE(third);
  EXPECT_EQ(kav::As<RouterError>(third.error())->message, "failed after 1 attempts");
  EXPECT_TRUE(kav::Is(CauseOf(third.error()), ErrCircuitBreakerOpen()));

  clock_.Advance(1ms);
  RouteResult fourth = route();
  ASSERT_TRUE(fourth) << fourth.error().What();
  EXPECT_TRUE(Serves(*fourth));
  EXPECT_EQ(state.Value(), 0);
  EXPECT_EQ(opened.Value(), opened_before + 1);
}

TEST_F(RouterTest, PeerThatNeverAnswersFailsAfterTheDialBudget) {
  SilentPeer silent;
  ring_.AddNode("silent", silent.Address());
  RouterConfig config = DefaultRouterConfig();
  config.connection_timeout = 200ms;
  auto router = Make(config);

  RouteResult got = router->GetClientForNode(*kav::Background(), "silent");
  ASSERT_FALSE(got);
  EXPECT_TRUE(kav::Is(got.error(), ErrConnectionFailed()));
  EXPECT_NE(got.error().What().find("not ready within 200ms"), std::string::npos)
      << got.error().What();
  EXPECT_GE(silent.Accepted(), 1u);
}

// While one task dials a node that never answers, other nodes are served at once; a second task
// that needs the same node waits for that dial instead of starting its own, and each stops waiting
// the moment its own call is cancelled.
TEST_F(RouterTest, DialsToADeadNodeHoldUpNobodyElse) {
  SilentPeer silent;
  ring_.AddNode("silent", silent.Address());
  ring_.AddNode("live", server_.Address());
  RouterConfig config = DefaultRouterConfig();
  config.connection_timeout = 1h;
  auto router = Make(config);

  kav::ContextPtr first_ctx = kav::WithCancel(kav::Background());
  kav::ContextPtr second_ctx = kav::WithCancel(kav::Background());
  BlockingCall<RouteResult> first([&] { return router->GetClientForNode(*first_ctx, "silent"); });
  CancelAtExit cancel_first{first_ctx};
  ASSERT_TRUE(first.WaitUntilBlocked());
  BlockingCall<RouteResult> second([&] { return router->GetClientForNode(*second_ctx, "silent"); });
  CancelAtExit cancel_second{second_ctx};
  ASSERT_TRUE(second.WaitUntilBlocked());

  BlockingCall<RouteResult> other(
      [&] { return router->GetClientForNode(*kav::Background(), "live"); });
  std::optional<RouteResult> served = other.Result(10s);
  ASSERT_TRUE(served.has_value()) << "a dial to a dead node held up another node";
  ASSERT_TRUE(*served) << served->error().What();
  EXPECT_TRUE(Serves(**served));
  EXPECT_EQ(silent.Accepted(), 1u) << "two dials to one node at once";

  second_ctx->Cancel();
  std::optional<RouteResult> second_got = second.Result(5s);
  ASSERT_TRUE(second_got.has_value()) << "a cancelled waiter kept waiting for another's dial";
  ASSERT_FALSE(*second_got);
  EXPECT_TRUE(kav::Is(second_got->error(), kav::ErrCanceled()));

  first_ctx->Cancel();
  std::optional<RouteResult> first_got = first.Result(5s);
  ASSERT_TRUE(first_got.has_value()) << "a cancelled dial kept waiting";
  ASSERT_FALSE(*first_got);
  EXPECT_TRUE(kav::Is(first_got->error(), kav::ErrCanceled()));
  // A cancelled attempt says nothing about the node: it does not count towards the breaker.
  EXPECT_EQ(logs_.WithMessage("Failed to create connection to node").size(), 0u);
}

// Many tasks routing to several nodes while connections are dropped under them: every call gets a
// working client (a sanitizer run checks the locking).
TEST_F(RouterTest, ConcurrentRoutingAndClose) {
  TestCacheService more_service(GuardOptions{});
  TestServer more(more_service);
  OwnerOfK("n2", server_.Address());
  ring_.AddNode("n3", more.Address());
  ring_.SetOwner("j", "n3");
  auto router = Make();

  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          RouteResult got = router->RouteWithRetry(*kav::Background(), (t + i) % 2 ? "k" : "j", 3);
          if (!got || !Serves(*got)) failures.fetch_add(1);
        }
      });
    }
    tasks.emplace_back([&] {
      for (int i = 0; i < 10; ++i) router->Close();
    });
  }
  EXPECT_EQ(failures.load(), 0);
}

// Shutdown must not wait for a peer that hangs: Close returns while a dial is still in flight.
TEST_F(RouterTest, CloseDoesNotWaitForADialInFlight) {
  SilentPeer silent;
  ring_.AddNode("silent", silent.Address());
  RouterConfig config = DefaultRouterConfig();
  config.connection_timeout = 1h;
  auto router = Make(config);

  kav::ContextPtr ctx = kav::WithCancel(kav::Background());
  BlockingCall<RouteResult> dial([&] { return router->GetClientForNode(*ctx, "silent"); });
  CancelAtExit cancel{ctx};
  ASSERT_TRUE(dial.WaitUntilBlocked());
  BlockingCall<bool> close([&] {
    router->Close();
    return true;
  });
  CancelAtExit end_dial_first{ctx};  // so that a Close stuck behind the dial can be joined
  EXPECT_TRUE(close.Result(5s).has_value()) << "Close waited for a dial to a hanging peer";
}

TEST_F(RouterTest, CancelledCallStopsItsBackOffAtOnce) {
  RefusingPort refusing;
  OwnerOfK("refusing", refusing.Address());
  RouterConfig config = DefaultRouterConfig();
  config.initial_retry_backoff = 1h;
  config.max_retry_backoff = 1h;
  kav::Event backing_off;
  RouterTime time;
  time.clock = &clock_;
  time.wait = [&](const kav::Context& ctx, std::chrono::nanoseconds d) {
    backing_off.Set();
    return !ctx.WaitFor(d);
  };
  auto router = Router::NewRouterWithConfig(ring_, "self", config, time);

  kav::ContextPtr ctx = kav::WithCancel(kav::Background());
  BlockingCall<RouteResult> call([&] { return router->RouteWithRetry(*ctx, "k", 3); });
  CancelAtExit cancel{ctx};
  ASSERT_TRUE(backing_off.WaitFor(10s));
  ASSERT_TRUE(call.WaitUntilBlocked());
  ctx->Cancel();
  std::optional<RouteResult> got = call.Result(5s);
  ASSERT_TRUE(got.has_value()) << "the back-off did not end on cancellation";
  ASSERT_FALSE(*got);
  EXPECT_TRUE(kav::Is(got->error(), kav::ErrCanceled()));
  EXPECT_FALSE(IsRetryableError(got->error()));
  EXPECT_EQ(got->error().What(), "routing to node refusing: context canceled");
}

}  // namespace
}  // namespace quarn::router
