// A node that was away (stopped past the ring's heartbeat time-out, or starved): the others keep
// what they could not deliver to it, it asks them for it before it serves its store again, it
// learns when some had to be dropped, and while it is not current it serves and stores nothing.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "quarn/coordinator/router/invalidation.h"
#include "quarn/server/testing/node_testing.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace quarn::server {
namespace {

using namespace std::chrono_literals;
using testing::HashRing;
using testing::TestNode;

class AwayNode : public ::testing::Test {
 protected:
  AwayNode() {
    a_.Serve();
    b_.Serve();
    ring_.Pin(kKey, "node-b");
  }

  static constexpr char kKey[] = "object";
  const kav::ContextPtr ctx_ = kav::Background();
  kav::testing::LogCapture logs_;
  HashRing ring_;
  TestNode a_{"node-a", &ring_};
  TestNode b_{"node-b", &ring_};
};

TEST_F(AwayNode, WhatTheOthersKeptForItIsDeliveredBeforeItsAskAnswers) {
  ASSERT_TRUE(a_.Ops().PutBytes(*ctx_, kKey, "old", 3600));
  ASSERT_EQ(b_.StoredValue(kKey), "old");

  // B stops long enough for its heartbeat to go stale: the ring names no owner for its keys.
  const int port = b_.Port();
  b_.Kill();
  ring_.Stale("node-b");
  auto sent = a_.Ops().Invalidate(*ctx_, router::Invalidation{kKey, std::nullopt, 0});
  ASSERT_FALSE(sent) << "delivered to a node that does not run";
  EXPECT_TRUE(kav::Is(sent.error(), router::ErrInvalidationDeferred())) << sent.error().What();
  ASSERT_EQ(a_.Routing().GetRouter().PendingInvalidationCount("node-b"), 1u) << "a stale owner's invalidation was dropped";

  // B goes on; its heartbeat has not reached anyone yet, so A's ring watch leaves it alone. B asks.
  b_.Serve(port);
  auto asked = b_.Routing().GetRouter().AskForKept(*ctx_, "node-a");
  ASSERT_TRUE(asked) << asked.error().What();
  EXPECT_EQ(b_.StoredValue(kKey), std::nullopt) << "the ask answered before what A kept reached B's store";
  EXPECT_EQ(a_.Routing().GetRouter().PendingInvalidationCount("node-b"), 0u);

  // Nothing kept: the ask answers at once, and says so by succeeding.
  EXPECT_TRUE(b_.Routing().GetRouter().AskForKept(*ctx_, "node-a"));
}

TEST_F(AwayNode, ANodeToldThatInvalidationsForItWereDroppedServesNothingItHeld) {
  ASSERT_TRUE(b_.Ops().PutBytes(*ctx_, kKey, "old", 3600));
  router::CacheClient client = testing::Connect(b_.Address());
  ASSERT_NE(client, nullptr);
  grpc::ClientContext call;
  cache::LostTrackRequest req;
  req.set_node_id("node-a");
  cache::LostTrackResponse resp;
  ASSERT_TRUE(client->LostTrack(&call, req, &resp).ok());
  EXPECT_TRUE(resp.success()) << resp.error();

  for (TestNode* through : {&a_, &b_}) {
    auto read = through->Ops().GetBytes(*ctx_, kKey);
    ASSERT_TRUE(read) << read.error().What();
    EXPECT_EQ(*read, std::nullopt) << "read through " << through->Id() << " found what B held";
  }
  EXPECT_FALSE(a_.Ops().PutBytes(*ctx_, kKey, "new", 3600)) << "B stored a value while it lost track";
  EXPECT_TRUE(kav::testing::WaitUntil([&] { return !b_.StoredValue(kKey); }, 10s, "B drops what it held"));
  EXPECT_TRUE(logs_.Contains("A peer dropped invalidations it kept for this node"));
}

TEST_F(AwayNode, ANodeThatIsNotCurrentServesAndStoresNothingButTakesInvalidations) {
  ASSERT_TRUE(a_.Ops().PutBytes(*ctx_, kKey, "old", 3600));
  ring_.Pin("other", "node-a");
  ASSERT_TRUE(a_.Ops().PutBytes(*ctx_, "other", "a's", 3600));

  b_.Routing().SetCurrent(false);
  struct Read {
    TestNode* through;
    const char* key;
  };
  for (const Read& r : {Read{&a_, kKey}, Read{&b_, kKey}, Read{&b_, "other"}}) {
    auto read = r.through->Ops().GetBytes(*ctx_, r.key);
    ASSERT_TRUE(read) << read.error().What();
    EXPECT_EQ(*read, std::nullopt) << r.key << " through " << r.through->Id();
  }
  EXPECT_FALSE(b_.Ops().PutBytes(*ctx_, "fresh", "fill", 3600)) << "a fill stored while not current";
  EXPECT_FALSE(a_.Ops().PutBytes(*ctx_, kKey, "fill", 3600)) << "a peer's fill stored while not current";
  ASSERT_TRUE(a_.Ops().Invalidate(*ctx_, router::Invalidation{kKey, std::nullopt, 0}));
  EXPECT_EQ(b_.StoredValue(kKey), std::nullopt);

  b_.Routing().SetCurrent(true);
  auto other = b_.Ops().GetBytes(*ctx_, "other");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "a's");
}

// A node whose seeds took its join and stay silent sees a ring of itself alone: a write through it
// invalidates its own store only, until it hears of the cluster.
TEST_F(AwayNode, AWriteTakenBeforeTheNodeJoinedReachesTheKeysHolderOnceItHas) {
  ASSERT_TRUE(a_.Ops().PutBytes(*ctx_, kKey, "old", 3600));
  ASSERT_EQ(b_.StoredValue(kKey), "old");
  HashRing alone;
  TestNode c("node-c", &alone);
  c.Serve();
  c.Routing().SetJoined(false);
  ASSERT_TRUE(c.Ops().Invalidate(*ctx_, router::Invalidation{kKey, std::nullopt, 0})) << "its own key, alone";
  EXPECT_EQ(c.Routing().GetRouter().UnroutedInvalidationCount(), 1u);

  // It joins: its ring now names the cluster's nodes, and B holds the key.
  alone.AddNode("node-a", a_.Address());
  alone.AddNode("node-b", b_.Address());
  alone.Pin(kKey, "node-b");
  c.Routing().SetJoined(true);
  EXPECT_TRUE(kav::testing::WaitUntil([&] { return !b_.StoredValue(kKey); }, 10s,
                                      "the write taken before the join reaches the key's holder"));
  EXPECT_EQ(c.Routing().GetRouter().UnroutedInvalidationCount(), 0u);
}

}  // namespace
}  // namespace quarn::server
