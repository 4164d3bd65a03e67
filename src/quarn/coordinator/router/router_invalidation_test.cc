// Invalidations through the router: attempted while a node's circuit is open, delivered through
// another node when the owner cannot be reached, kept when no node reaches it (or a node answers
// that it could not) and delivered before anything else goes to it, an owner that does not answer
// in time cut off, and a node that comes back in the ring starting with a fresh breaker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "quarn/coordinator/router/invalidation.h"
#include "quarn/coordinator/router/router.h"
#include "quarn/coordinator/router/router_error.h"
#include "quarn/coordinator/router/testing/router_testing.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace quarn::router {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

// A node's cache service as a test scripts it: Delete and PutObject answer what `answer` says
// (success when it says nothing), or hold the call until the caller gives up while `hang` is set.
// Records each call as "Delete <key>" or "PutObject <key>".
class ScriptedNode final : public cache::CacheService::Service {
 public:
  struct Refusal {
    std::string error;
    int32_t code = 0;
  };

  grpc::Status PutObject(grpc::ServerContext* ctx, const cache::PutRequest* req,
                         cache::PutResponse* resp) override {
    return Answer(*ctx, "PutObject " + req->key(), *resp);
  }
  grpc::Status Delete(grpc::ServerContext* ctx, const cache::DeleteRequest* req,
                      cache::DeleteResponse* resp) override {
    return Answer(*ctx, "Delete " + req->key(), *resp);
  }

  void Refuse(std::optional<Refusal> refusal) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(refusal);
  }
  void Hang(bool hang) { hang_.store(hang); }
  Calls Received() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  template <typename Response>
  grpc::Status Answer(grpc::ServerContext& ctx, std::string call, Response& resp) {
    std::optional<Refusal> refusal;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
      refusal = refusal_;
    }
    while (hang_.load() && !ctx.IsCancelled()) std::this_thread::sleep_for(5ms);
    if (refusal) {
      resp.set_error(refusal->error);
      resp.set_code(refusal->code);
    } else {
      resp.set_success(true);
    }
    return grpc::Status::OK;
  }

  mutable std::mutex mu_;
  Calls calls_;
  std::optional<Refusal> refusal_;
  std::atomic<bool> hang_{false};
};

class RouterInvalidation : public ::testing::Test {
 protected:
  RouterInvalidation()
      : service_(GuardOptions{}), server_(std::make_unique<testing::TestServer>(service_)) {
    ring_.AddNode("owner", refusing_.Address());
    for (const char* key : {"k", "t", "u", "throw"}) ring_.SetOwner(key, "owner");
  }

  std::unique_ptr<Router> Make(int breaker_threshold = 5,
                               std::chrono::milliseconds call_timeout = 1000ms) {
    RouterConfig config = DefaultRouterConfig();
    config.circuit_breaker_threshold = breaker_threshold;
    config.call_timeout = call_timeout;
    RouterTime time;
    time.clock = &clock_;  // never advanced: an open circuit stays open unless something resets it
    time.wait = [](const kav::Context& ctx, std::chrono::nanoseconds) { return !ctx.Done(); };
    return Router::NewRouterWithConfig(ring_, "self", std::move(config), std::move(time));
  }

  // Routes to the owner until its circuit is open.
  static void OpenTheCircuit(Router& router) {
    auto routed = router.RouteWithRetry(*kav::Background(), "k", 5);
    ASSERT_FALSE(routed);
    auto again = router.RouteWithRetry(*kav::Background(), "k", 0);
    ASSERT_FALSE(again);
    ASSERT_TRUE(CutOff(again.error())) << again.error().What();
  }

  // Whether routing failed because the node's circuit is open.
  static bool CutOff(const kav::Error& err) {
    const RouterError* re = kav::As<RouterError>(err);
    return re != nullptr && re->cause && kav::Is(*re->cause, ErrCircuitBreakerOpen());
  }

  kav::testing::LogCapture logs_;
  kav::FakeClock clock_;
  testing::RefusingPort refusing_;
  testing::FixedRing ring_;
  testing::TestCacheService service_;
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(RouterInvalidation, ANodeBackInTheRingStartsWithAFreshBreaker) {
  struct Case {
    const char* name;
    std::function<void()> come_back;
  };
  const Case cases[] = {
      {"registered anew (a restart)",
       [this] { ring_.Reregister("owner", server_->Address()); }},
      {"gone from the live nodes, then back as it was",
       [this] {
         ring_.Hide("owner");
         ASSERT_TRUE(kav::testing::WaitUntil(
             [&] { return logs_.Contains("Node gone from the ring's live nodes"); }, 10s,
             "the router sees the node gone"));
         ring_.Restore("owner", server_->Address());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ring_.SetAddress("owner", refusing_.Address());
    const size_t seen_before = logs_.WithMessage("Node live in the ring").size();
    auto router = Make();
    ASSERT_TRUE(kav::testing::WaitUntil(
        [&] { return logs_.WithMessage("Node live in the ring").size() > seen_before; }, 10s,
        "the router's ring watch sees the node"));
    OpenTheCircuit(*router);
    // Back at another address but not registered anew: still cut off.
    ring_.SetAddress("owner", server_->Address());
    auto cut_off = router->RouteWithRetry(*kav::Background(), "k", 0);
    ASSERT_FALSE(cut_off);
    EXPECT_TRUE(CutOff(cut_off.error()));

    c.come_back();
    EXPECT_TRUE(kav::testing::WaitUntil(
        [&] { return router->RouteWithRetry(*kav::Background(), "k", 0).has_value(); }, 10s,
        "routing reaches the node that came back"));
  }
}

TEST_F(RouterInvalidation, AnInvalidationReachesAnOwnerWhoseCircuitIsOpen) {
  auto router = Make();
  OpenTheCircuit(*router);
  ring_.SetAddress("owner", server_->Address());  // reachable again, but cut off for reads
  auto cut_off = router->RouteWithRetry(*kav::Background(), "k", 0);
  ASSERT_FALSE(cut_off);
  ASSERT_TRUE(CutOff(cut_off.error()));

  ASSERT_TRUE(router->Invalidate(*kav::Background(), {"k", std::nullopt, 0}));
  ASSERT_TRUE(router->Invalidate(*kav::Background(), {"t", "12345678", 60}));
  EXPECT_EQ(service_.Calls(), (Calls{"Delete k", "PutObject t"}));
  EXPECT_EQ(service_.LastMetadata().hop_count, 1) << "sent as a call that starts here";
  // A connection was made: the node answers, and reads may go there again.
  EXPECT_TRUE(router->RouteWithRetry(*kav::Background(), "k", 0));
}

TEST_F(RouterInvalidation, WhatCannotBeDeliveredIsKeptAndGoesFirst) {
  auto router = Make(/*breaker_threshold=*/1000);
  auto deferred = router->Invalidate(*kav::Background(), {"k", std::nullopt, 0});
  ASSERT_FALSE(deferred);
  EXPECT_TRUE(kav::Is(deferred.error(), ErrInvalidationDeferred())) << deferred.error().What();
  EXPECT_TRUE(kav::Is(deferred.error(), common::ErrInvalidationDeferred()));
  ASSERT_FALSE(router->Invalidate(*kav::Background(), {"t", "12345678", 60}));
  ASSERT_FALSE(router->Invalidate(*kav::Background(), {"k", std::nullopt, 0}));  // again: kept once
  EXPECT_EQ(router->PendingInvalidationCount("owner"), 2u);
  const auto warned = logs_.WithMessage("Invalidation kept until its owner can be reached");
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned.front()["key"], "k");
  EXPECT_EQ(warned.front()["node_id"], "owner");

  // The node is back. Whatever reaches it first, the kept invalidations arrive before it: a
  // routing call hands out a client only after they were delivered (or the ring watch has already
  // delivered them on its own).
  ring_.SetAddress("owner", server_->Address());
  auto routed = router->RouteWithRetry(*kav::Background(), "u", 0);
  ASSERT_TRUE(routed) << routed.error().What();
  EXPECT_EQ(service_.Calls(), (Calls{"PutObject t", "Delete k"})) << "oldest first, newest per key";
  EXPECT_EQ(router->PendingInvalidationCount("owner"), 0u);

  // Kept while nothing routes to the node: the ring watch delivers it once the node answers.
  const int port = server_->Port();
  server_.reset();
  auto lost = router->Invalidate(*kav::Background(), {"u", std::nullopt, 0});
  ASSERT_FALSE(lost);
  ASSERT_TRUE(kav::Is(lost.error(), ErrInvalidationDeferred())) << lost.error().What();
  server_ = std::make_unique<testing::TestServer>(service_, port);
  EXPECT_TRUE(kav::testing::WaitUntil(
      [&] { return router->PendingInvalidationCount("owner") == 0; }, 10s,
      "the ring watch delivers the kept invalidation"));
  EXPECT_EQ(service_.Calls().back(), "Delete u");

  // An owner that answers with a refusal is reachable: its answer is the result, nothing is kept.
  auto refused = router->Invalidate(*kav::Background(), {"throw", "12345678", 60});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(kav::Is(refused.error(), ErrInvalidationDeferred())) << refused.error().What();
  EXPECT_EQ(router->PendingInvalidationCount("owner"), 0u);
}

// A stopped owner's heartbeat goes stale after a while, and the ring then names no owner for its
// keys; it may still come back with everything it held.
TEST_F(RouterInvalidation, AnOwnerWhoseHeartbeatIsStaleHasItsInvalidationsKeptUntilItIsBack) {
  ring_.SetAddress("owner", server_->Address());
  auto router = Make();
  ring_.Stale("owner");
  ASSERT_FALSE(ring_.GetNode("k")) << "the ring names no owner for a stale node's keys";

  auto kept = router->Invalidate(*kav::Background(), {"k", std::nullopt, 0});
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kav::Is(kept.error(), ErrInvalidationDeferred())) << kept.error().What();
  ASSERT_FALSE(router->Invalidate(*kav::Background(), {"t", "12345678", 60}));
  EXPECT_EQ(router->PendingInvalidationCount("owner"), 2u);
  EXPECT_TRUE(service_.Calls().empty()) << "a node that every node holds stale is not dialled";
  EXPECT_TRUE(logs_.Contains("Invalidation kept for an owner whose heartbeat is stale"));

  ring_.Restore("owner", server_->Address());
  EXPECT_TRUE(kav::testing::WaitUntil(
      [&] { return router->PendingInvalidationCount("owner") == 0; }, 10s,
      "the ring watch delivers what was kept once the owner's heartbeat is fresh"));
  EXPECT_EQ(service_.Calls(), (Calls{"Delete k", "PutObject t"}));
}

// Past the cap of what is kept for one owner the oldest invalidations go; the owner must learn it
// before anything else reaches it, or it would serve what they removed.
TEST_F(RouterInvalidation, AnOwnerIsToldOfDroppedInvalidationsBeforeAnythingElseReachesIt) {
  ring_.SetAddress("owner", server_->Address());
  auto router = Make();
  ring_.Stale("owner");
  constexpr size_t kOver = 5;
  for (size_t i = 0; i < Router::kPendingPerNode + kOver; ++i) {
    const std::string key = "key-" + std::to_string(i);
    ring_.SetOwner(key, "owner");
    ASSERT_FALSE(router->Invalidate(*kav::Background(), {key, std::nullopt, 0}));
  }
  EXPECT_EQ(router->PendingInvalidationCount("owner"), Router::kPendingPerNode);
  EXPECT_EQ(logs_.WithMessage("Too many invalidations kept for the node: the oldest are dropped, and the "
                              "node will be told to serve nothing it held from before")
                .size(),
            1u)
      << "warned once per overflow";

  ring_.Restore("owner", server_->Address());
  auto routed = router->RouteWithRetry(*kav::Background(), "k", 0);
  ASSERT_TRUE(routed) << routed.error().What();
  const Calls calls = service_.Calls();
  ASSERT_EQ(calls.size(), Router::kPendingPerNode + 1);
  EXPECT_EQ(calls.front(), "LostTrack self");
  EXPECT_EQ(calls[1], "Delete key-" + std::to_string(kOver)) << "the oldest kept, after those dropped";
  EXPECT_EQ(calls.back(), "Delete key-" + std::to_string(Router::kPendingPerNode + kOver - 1));

  // Told once: the next delivery carries invalidations only.
  ring_.Stale("owner");
  ASSERT_FALSE(router->Invalidate(*kav::Background(), {"u", std::nullopt, 0}));
  ring_.Restore("owner", server_->Address());
  ASSERT_TRUE(router->RouteWithRetry(*kav::Background(), "k", 0));
  EXPECT_EQ(service_.Calls().back(), "Delete u");
  EXPECT_EQ(service_.Calls().size(), Router::kPendingPerNode + 2);
}

TEST_F(RouterInvalidation, AnOwnerCutOffFromThisNodeIsReachedThroughAnother) {
  ScriptedNode relay;
  testing::TestServer relay_server(relay);
  ring_.AddNode("relay", relay_server.Address());
  auto router = Make(/*breaker_threshold=*/1000);

  ASSERT_TRUE(router->Invalidate(*kav::Background(), {"k", std::nullopt, 0}));
  ASSERT_TRUE(router->Invalidate(*kav::Background(), {"t", "12345678", 60}));
  EXPECT_EQ(relay.Received(), (Calls{"Delete k", "PutObject t"}));
  EXPECT_EQ(router->PendingInvalidationCount("owner"), 0u) << "delivered: nothing kept";

  // The relay cannot reach the owner either, and says so: kept for the owner, as when no node
  // answers at all.
  relay.Refuse(ScriptedNode::Refusal{"routing error: owner unreachable",
                                     static_cast<int32_t>(grpc::StatusCode::UNAVAILABLE)});
  auto kept = router->Invalidate(*kav::Background(), {"u", std::nullopt, 0});
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kav::Is(kept.error(), ErrInvalidationDeferred())) << kept.error().What();
  EXPECT_EQ(router->PendingInvalidationCount("owner"), 1u);

  // Once the relay reaches the owner again, the ring watch delivers the kept one through it.
  relay.Refuse(std::nullopt);
  EXPECT_TRUE(
      kav::testing::WaitUntil([&] { return router->PendingInvalidationCount("owner") == 0; }, 10s,
                              "the kept invalidation goes through the relay"));
  EXPECT_EQ(relay.Received().back(), "Delete u");
}

TEST_F(RouterInvalidation, ARefusalInTheAnswerIsKeptOnlyWhenAnotherMomentMayCureIt) {
  // The ring names "relay" as the owner; it relays to a node it may not reach (a ring change).
  ScriptedNode relay;
  testing::TestServer relay_server(relay);
  ring_.AddNode("relay", relay_server.Address());
  ring_.SetOwner("k", "relay");
  auto router = Make(/*breaker_threshold=*/1000);
  struct Case {
    const char* name;
    ScriptedNode::Refusal refusal;
    bool kept;
  };
  const Case cases[] = {
      {"the relay could not reach the owner",
       {"routing error: max retries exceeded", static_cast<int32_t>(grpc::StatusCode::UNAVAILABLE)},
       true},
      {"the owner timed out behind the relay",
       {"error from remote node", static_cast<int32_t>(grpc::StatusCode::DEADLINE_EXCEEDED)},
       true},
      {"no room at the owner, or a relay's hop limit",
       {"storage capacity exceeded", static_cast<int32_t>(grpc::StatusCode::RESOURCE_EXHAUSTED)},
       true},
      {"the owner's definitive answer",
       {"missing key", static_cast<int32_t>(grpc::StatusCode::INVALID_ARGUMENT)},
       false},
      {"a node that does not say why", {"something went wrong", 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay.Refuse(c.refusal);
    auto refused = router->Invalidate(*kav::Background(), {"k", std::nullopt, 0});
    ASSERT_FALSE(refused);
    EXPECT_EQ(kav::Is(refused.error(), ErrInvalidationDeferred()), c.kept)
        << refused.error().What();
    EXPECT_EQ(router->PendingInvalidationCount("relay"), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    // Redelivered once the node accepts it; until then nothing else is routed there.
    relay.Refuse(std::nullopt);
    EXPECT_TRUE(
        kav::testing::WaitUntil([&] { return router->PendingInvalidationCount("relay") == 0; }, 10s,
                                "the kept invalidation is redelivered"));
    EXPECT_EQ(relay.Received().back(), "Delete k");
  }
}

TEST_F(RouterInvalidation, AnOwnerThatDoesNotAnswerInTimeIsCutOff) {
  ScriptedNode owner;
  owner.Hang(true);
  testing::TestServer owner_server(owner);
  ring_.SetAddress("owner", owner_server.Address());
  auto router = Make(/*breaker_threshold=*/3, /*call_timeout=*/100ms);
  ASSERT_TRUE(router->RouteWithRetry(*kav::Background(), "k", 0)) << "connected, answers dials";

  // Each call waits for its deadline, not longer, and counts against the owner.
  auto kept = router->Invalidate(*kav::Background(), {"k", std::nullopt, 0});
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kav::Is(kept.error(), ErrInvalidationDeferred())) << kept.error().What();
  auto cut_off = router->RouteWithRetry(*kav::Background(), "k", 0);
  ASSERT_FALSE(cut_off) << "the breaker opened on the time-outs";
  EXPECT_TRUE(CutOff(cut_off.error())) << cut_off.error().What();

  // A read that got no answer in time counts the same way.
  auto fresh = Make(/*breaker_threshold=*/2);
  ASSERT_TRUE(fresh->RouteWithRetry(*kav::Background(), "k", 0));
  fresh->RecordUnanswered("owner");
  fresh->RecordUnanswered("owner");
  auto read_cut_off = fresh->RouteWithRetry(*kav::Background(), "k", 0);
  ASSERT_FALSE(read_cut_off);
  EXPECT_TRUE(CutOff(read_cut_off.error())) << read_cut_off.error().What();
  owner.Hang(false);
}

// An owner known not to answer is not waited for again. Once an invalidation was kept for it (it let
// the calls pass), the next is kept at once; once its circuit is open, an invalidation gets one
// short try through the other nodes (here a relay that cannot reach the owner and says so at once)
// and is kept, and the next at once. Any call to the owner would wait out its bound (2 s) first.
TEST_F(RouterInvalidation, AnOwnerKnownNotToAnswerIsNotWaitedForAgain) {
  ScriptedNode owner;
  owner.Hang(true);
  testing::TestServer owner_server(owner);
  ScriptedNode relay;
  relay.Refuse(ScriptedNode::Refusal{"routing error: owner unreachable",
                                     static_cast<int32_t>(grpc::StatusCode::UNAVAILABLE)});
  testing::TestServer relay_server(relay);
  ring_.AddNode("relay", relay_server.Address());
  constexpr auto kCallBound = 2000ms;
  struct Case {
    const char* name;
    std::function<void(Router&)> learn;
    std::vector<Invalidation> quick;  // each kept without waiting for the owner
  };
  const Case cases[] = {
      {"an invalidation kept for it",
       [](Router& router) {
         auto kept = router.Invalidate(*kav::Background(), {"k", std::nullopt, 0});
         ASSERT_FALSE(kept);
         ASSERT_TRUE(kav::Is(kept.error(), ErrInvalidationDeferred())) << kept.error().What();
       },
       {{"t", "12345678", 60}, {"k", std::nullopt, 0}}},
      {"its circuit open",
       [&](Router& router) {
         ring_.SetAddress("owner", refusing_.Address());
         OpenTheCircuit(router);
         ring_.SetAddress("owner", owner_server.Address());  // there again, but silent
       },
       {{"k", std::nullopt, 0}, {"t", "12345678", 60}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ring_.SetAddress("owner", owner_server.Address());
    auto router = Make(/*breaker_threshold=*/5, kCallBound);
    c.learn(*router);
    for (const Invalidation& inv : c.quick) {
      SCOPED_TRACE(inv.key);
      const auto began = std::chrono::steady_clock::now();
      auto kept = router->Invalidate(*kav::Background(), inv);
      const auto took = std::chrono::steady_clock::now() - began;
      ASSERT_FALSE(kept);
      EXPECT_TRUE(kav::Is(kept.error(), ErrInvalidationDeferred())) << kept.error().What();
      EXPECT_LT(took, kCallBound) << "waited for the silent owner again";
    }
    // The ring watch may be delivering what it took out meanwhile (counted as well, beside a newer
    // one of the same key kept since): between its attempts both keys are kept, once each.
    EXPECT_TRUE(kav::testing::WaitUntil([&] { return router->PendingInvalidationCount("owner") == 2u; }, 10s,
                                        "both keys kept for the owner"));
  }
  owner.Hang(false);
}

// A relay's call times out when the owner behind it does not answer: the relay answers everything
// else, and its circuit stays closed however many relayed calls timed out.
TEST_F(RouterInvalidation, RelayedCallsThatTimeOutDoNotCutTheRelayOff) {
  ScriptedNode relay;
  relay.Hang(true);  // as while it waits for the owner
  testing::TestServer relay_server(relay);
  ring_.AddNode("relay", relay_server.Address());
  ring_.SetOwner("r", "relay");
  // A bound that a loaded machine's loopback dial and call still fit in: a dial past it would count
  // against the relay itself, rightly.
  auto router = Make(/*breaker_threshold=*/2, /*call_timeout=*/500ms);
  auto kept = router->Invalidate(*kav::Background(), {"k", std::nullopt, 0});
  ASSERT_FALSE(kept);
  ASSERT_TRUE(kav::Is(kept.error(), ErrInvalidationDeferred())) << kept.error().What();
  ASSERT_GE(relay.Received().size(), 2u) << "tried through the relay, round after round";
  auto routed = router->RouteWithRetry(*kav::Background(), "r", 0);
  EXPECT_TRUE(routed) << routed.error().What();
  relay.Hang(false);
}

// While the ring watch relays what was kept for an owner through another node, the owner still
// holds what those invalidations remove: no client for it is handed out until they arrived.
TEST_F(RouterInvalidation, NothingIsRoutedToAnOwnerWhileWhatWasKeptForItIsRelayed) {
  ScriptedNode owner;  // reachable, but cannot apply invalidations for now
  owner.Refuse(ScriptedNode::Refusal{"service temporarily unavailable",
                                     static_cast<int32_t>(grpc::StatusCode::UNAVAILABLE)});
  testing::TestServer owner_server(owner);
  ring_.SetAddress("owner", owner_server.Address());
  ScriptedNode relay;
  relay.Refuse(ScriptedNode::Refusal{"routing error: owner unreachable",
                                     static_cast<int32_t>(grpc::StatusCode::UNAVAILABLE)});
  testing::TestServer relay_server(relay);
  ring_.AddNode("relay", relay_server.Address());
  auto router = Make(/*breaker_threshold=*/1000, /*call_timeout=*/2000ms);

  auto kept = router->Invalidate(*kav::Background(), {"k", std::nullopt, 0});
  ASSERT_FALSE(kept);
  ASSERT_TRUE(kav::Is(kept.error(), ErrInvalidationDeferred())) << kept.error().What();
  const size_t relayed_before = relay.Received().size();
  relay.Refuse(std::nullopt);
  relay.Hang(true);
  ASSERT_TRUE(kav::testing::WaitUntil([&] { return relay.Received().size() > relayed_before; }, 10s,
                                      "the ring watch relays the kept invalidation"));

  const kav::ContextPtr bounded = kav::WithTimeout(kav::Background(), 300ms);
  auto routed = router->RouteWithRetry(*bounded, "u", 0);
  EXPECT_FALSE(routed) << "a client for the owner while its kept invalidation was on its way";
  EXPECT_EQ(router->PendingInvalidationCount("owner"), 1u) << "being delivered counts as kept";

  relay.Hang(false);
  EXPECT_TRUE(kav::testing::WaitUntil([&] { return router->PendingInvalidationCount("owner") == 0; }, 10s,
                                      "the relay delivers it"));
  EXPECT_TRUE(router->RouteWithRetry(*kav::Background(), "u", 0)) << "delivered: reads go there again";
}

// Only time-outs in a row cut a node off: one that pauses now and then (a stopped process, a
// long collection) answers in between, and each answer starts the count again.
TEST_F(RouterInvalidation, AnAnswerBetweenTimeOutsKeepsTheCircuitClosed) {
  ScriptedNode owner;
  testing::TestServer owner_server(owner);
  ring_.SetAddress("owner", owner_server.Address());
  auto router = Make(/*breaker_threshold=*/5);
  ASSERT_TRUE(router->RouteWithRetry(*kav::Background(), "k", 0));
  for (int i = 0; i < 4; ++i) router->RecordUnanswered("owner");
  ASSERT_TRUE(router->Invalidate(*kav::Background(), {"k", std::nullopt, 0})) << "the owner answers";
  router->RecordUnanswered("owner");
  auto routed = router->RouteWithRetry(*kav::Background(), "k", 0);
  EXPECT_TRUE(routed) << "five time-outs, but not in a row: " << routed.error().What();
}

// A node that stops for a moment times out every call under way at once: however many there were,
// they waited out one silence. Only calls sent after a time-out was seen, and unanswered too, show
// that it goes on.
TEST_F(RouterInvalidation, CallsThatTimeOutTogetherCountAsOneFailure) {
  ScriptedNode owner;
  testing::TestServer owner_server(owner);
  ring_.SetAddress("owner", owner_server.Address());
  auto router = Make(/*breaker_threshold=*/3);
  ASSERT_TRUE(router->RouteWithRetry(*kav::Background(), "k", 0));
  const kav::Clock::TimePoint sent = router->Now();
  clock_.Advance(1s);
  for (int i = 0; i < 8; ++i) router->RecordUnanswered("owner", sent);
  auto routed = router->RouteWithRetry(*kav::Background(), "k", 0);
  ASSERT_TRUE(routed) << "eight calls sent together, cut off: " << routed.error().What();

  for (int i = 0; i < 2; ++i) {
    const kav::Clock::TimePoint resent = router->Now();
    clock_.Advance(1s);
    router->RecordUnanswered("owner", resent);
    router->RecordUnanswered("owner", sent);  // a straggler of the first silence adds nothing
  }
  auto cut_off = router->RouteWithRetry(*kav::Background(), "k", 0);
  ASSERT_FALSE(cut_off) << "three silences in a row";
  EXPECT_TRUE(CutOff(cut_off.error())) << cut_off.error().What();
}

// Readers that each send a call, wait out its bound when the owner is silent, then send the next
// (a reused connection's next GET, or a new connection's): their time-outs are spread over the
// silence, one after another. A silence counts once per call bound it lasts, so the circuit opens
// after about five bounds of it whatever the number of readers, and a short stop is forgiven by
// the answers after it.
TEST_F(RouterInvalidation, ASilenceCountsOncePerCallBoundWhateverTheNumberOfReaders) {
  struct Case {
    const char* name;
    int readers;
    std::chrono::milliseconds silence;
    int silences;  // each followed by answers, 10 s apart
    bool cut_off;
  };
  const Case cases[] = {
      {"one reader, a silence of 5.5 bounds", 1, 5500ms, 1, true},
      {"four readers, a silence of 5.5 bounds", 4, 5500ms, 1, true},
      {"sixteen readers, a silence of 5.5 bounds", 16, 5500ms, 1, true},
      {"sixteen readers, a silence of 4.5 bounds", 16, 4500ms, 1, false},
      {"four readers, one stop of 1.5 bounds", 4, 1500ms, 1, false},
      {"sixteen readers, five stops of 1.5 bounds", 16, 1500ms, 5, false},
  };
  constexpr std::chrono::milliseconds kBound = 1000ms;
  constexpr std::chrono::milliseconds kGap = 10ms;  // from a time-out to the reader's next call
  ScriptedNode owner;
  testing::TestServer owner_server(owner);
  ring_.SetAddress("owner", owner_server.Address());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto router = Make(/*breaker_threshold=*/5, kBound);
    ASSERT_TRUE(router->RouteWithRetry(*kav::Background(), "k", 0)) << "connected, answers";
    bool was_cut_off = false;
    for (int stop = 0; stop < c.silences; ++stop) {
      const kav::Clock::TimePoint start = clock_.Now();
      const kav::Clock::TimePoint end = start + c.silence;
      // When each reader's call under way was sent, spread over one bound.
      std::vector<kav::Clock::TimePoint> sent;
      for (int r = 0; r < c.readers; ++r) sent.push_back(start + kBound * r / c.readers);
      for (;;) {
        auto next = std::min_element(sent.begin(), sent.end());
        if (*next + kBound >= end) break;  // every call under way is answered when the node is back
        clock_.Set(*next + kBound);
        router->RecordUnanswered("owner", *next);
        *next = clock_.Now() + kGap;
      }
      clock_.Set(end);
      auto routed = router->RouteWithRetry(*kav::Background(), "k", 0);
      if (!routed) {
        ASSERT_TRUE(CutOff(routed.error())) << routed.error().What();
        was_cut_off = true;
        break;
      }
      router->RecordAnswered("owner");
      clock_.Advance(10s - c.silence);
    }
    EXPECT_EQ(was_cut_off, c.cut_off);
  }
}

TEST(PendingInvalidations, KeepsTheNewestPerKeyOldestFirstWithinItsBound) {
  auto del = [](const char* key) { return Invalidation{key, std::nullopt, 0}; };
  auto mark = [](const char* key) { return Invalidation{key, "12345678", 60}; };
  PendingInvalidations pending(3);
  EXPECT_FALSE(pending.Keep(del("a")));
  EXPECT_FALSE(pending.Keep(mark("b")));
  EXPECT_FALSE(pending.Keep(mark("a")));  // the newer one for "a" replaces it and goes last
  EXPECT_FALSE(pending.Keep(del("c")));
  EXPECT_EQ(pending.Keep(del("d")), mark("b")) << "full: the oldest makes room";
  EXPECT_EQ(pending.TakeAll(), (std::vector<Invalidation>{mark("a"), del("c"), del("d")}));
  EXPECT_TRUE(pending.Empty());

  // A delivery stopped after "a": the rest goes back ahead of what was kept meanwhile, unless a
  // newer one for the same key came in; what no longer fits is handed back.
  EXPECT_FALSE(pending.Keep(mark("c")));
  EXPECT_FALSE(pending.Keep(del("e")));
  EXPECT_EQ(pending.Restore({del("c"), del("d"), del("f")}), (std::vector<Invalidation>{del("d")}));
  EXPECT_EQ(pending.TakeAll(), (std::vector<Invalidation>{del("f"), mark("c"), del("e")}));
}

// Deliveries of one key end in any order (a relay, a direct call, the ring watch): what decides
// is which invalidation was taken in last, never which call came back last.
TEST(PendingInvalidations, ANewerInvalidationOfAKeyIsNeverReplacedOrForgottenByAnOlderOne) {
  auto mark = [](const char* key, uint64_t seq) { return Invalidation{key, "12345678", 60, seq}; };
  PendingInvalidations pending(8);
  EXPECT_FALSE(pending.Keep(mark("a", 5)));
  EXPECT_FALSE(pending.Keep(mark("a", 3))) << "an older one that failed later";
  EXPECT_FALSE(pending.Forget(Invalidation{"a", std::nullopt, 0, 4})) << "a delivered older one forgot a newer one";
  EXPECT_TRUE(pending.Forget(Invalidation{"a", std::nullopt, 0, 5}));
  EXPECT_TRUE(pending.Empty());

  // A delivery of b#7 stopped; meanwhile an older b#2 was kept by a call that took longer.
  EXPECT_FALSE(pending.Keep(mark("b", 2)));
  EXPECT_FALSE(pending.Keep(mark("c", 8)));
  EXPECT_TRUE(pending.Restore({mark("b", 7), mark("c", 6)}).empty());
  EXPECT_EQ(pending.TakeAll(), (std::vector<Invalidation>{mark("b", 7), mark("c", 8)}));
}

// Of two markers of one key the later-dated stays, whichever was taken in last: a refresh dates its
// tombstone from before its request left, so it can come after a write's later one. Each case
// takes in `first` then `second` (a greater seq) through one of the list's doors, and the list
// must end holding `stays`, or nothing.
TEST(PendingInvalidations, OfTwoMarkersTheLaterDatedStaysWhateverTheOrder) {
  auto mark = [](const char* date, uint64_t seq) { return Invalidation{"k", date, 60, seq}; };
  auto del = [](uint64_t seq) { return Invalidation{"k", std::nullopt, 0, seq}; };
  enum class Door { kKeep, kRestore, kForget };
  struct Case {
    const char* name;
    Door door;
    Invalidation first, second;
    std::optional<Invalidation> stays;
  };
  const Case cases[] = {
      {"an earlier-dated marker kept after a later one", Door::kKeep, mark("00000009", 1), mark("00000005", 2),
       mark("00000009", 1)},
      {"a later-dated marker kept after an earlier one", Door::kKeep, mark("00000005", 1), mark("00000009", 2),
       mark("00000009", 2)},
      {"an undelivered later-dated marker put back over an earlier one kept meanwhile", Door::kRestore,
       mark("00000005", 2), mark("00000009", 1), mark("00000009", 1)},
      {"an undelivered earlier-dated marker put back over a later one kept meanwhile", Door::kRestore,
       mark("00000009", 1), mark("00000005", 2), mark("00000009", 1)},
      {"an earlier-dated marker delivered by a relay", Door::kForget, mark("00000009", 1), mark("00000005", 2),
       mark("00000009", 1)},
      {"a later-dated marker delivered by a relay", Door::kForget, mark("00000005", 1), mark("00000009", 2),
       std::nullopt},
      {"removals: the later taken in stays", Door::kKeep, del(2), del(1), del(2)},
      {"a removal delivered after a marker was kept", Door::kForget, mark("00000009", 1), del(2), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingInvalidations pending(8);
    EXPECT_FALSE(pending.Keep(c.first));
    switch (c.door) {
      case Door::kKeep: EXPECT_FALSE(pending.Keep(c.second)); break;
      case Door::kRestore: EXPECT_TRUE(pending.Restore({c.second}).empty()); break;
      case Door::kForget: pending.Forget(c.second); break;
    }
    const Invalidation* kept = pending.Find("k");
    EXPECT_EQ(kept ? std::optional<Invalidation>(*kept) : std::nullopt, c.stays);
  }
}

}  // namespace
}  // namespace quarn::router
