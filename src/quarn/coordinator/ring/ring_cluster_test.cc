// Three ring managers over one replicated store, as three nodes of a cluster see the ring.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "quarn/common/metrics.h"
#include "quarn/coordinator/ring/testing/ring_testing.h"
#include "support/log_capture.h"

namespace quarn::ring::testing {
namespace {

constexpr int kKeys = 100'000;

class RingClusterTest : public RingTest {
 protected:
  void StartCluster() {
    nodes_.push_back(StartNode("node-a", 1));
    nodes_.push_back(StartNode("node-b", 2));
    nodes_.push_back(StartNode("node-c", 3));
    for (auto& node : nodes_) {
      ASSERT_TRUE(WaitUntil([&] { return node->GetActiveNodes().size() == 3; }))
          << node->Config().instance_id << " never saw three ACTIVE nodes";
    }
  }
  void TearDown() override {
    for (auto& node : nodes_) StopNode(*node);
    nodes_.clear();
    RingTest::TearDown();
  }

  // The owner of every key on `node` ("" when it names none).
  std::vector<std::string> Owners(const RingManager& node, const std::vector<std::string>& keys) {
    std::vector<std::string> owners;
    owners.reserve(keys.size());
    for (const std::string& key : keys) {
      auto owner = node.GetNode(key);
      owners.push_back(owner ? owner->id : "");
    }
    return owners;
  }

  // Whether `node` names an owner for every key, and never `absent`.
  bool OwnsAllWithout(const RingManager& node, const std::vector<std::string>& keys,
                      const std::string& absent) {
    for (const std::string& key : keys) {
      auto owner = node.GetNode(key);
      if (!owner || owner->id == absent) return false;
    }
    return true;
  }

  // Moves the clock and waits until every live node wrote a heartbeat at the new time and every
  // running node's ring has seen those heartbeats, so that a later step never judges a live node
  // by a heartbeat from before the move.
  void AdvanceAndSettle(std::chrono::seconds by, const std::vector<std::string>& live) {
    clock_.Advance(by);
    const int64_t now = kav::UnixSeconds(clock_.Now());
    ASSERT_TRUE(WaitUntil([&] {
      auto desc = StoredDesc();
      for (const std::string& id : live) {
        auto it = desc->instances().find(id);
        if (it == desc->instances().end() || it->second.timestamp() != now) return false;
      }
      return true;
    })) << "live nodes stopped heartbeating";
    for (auto& node : nodes_) {
      ASSERT_TRUE(WaitUntil([&] { return node->GetAllNodes().size() >= live.size(); }))
          << node->Config().instance_id << " never saw the new heartbeats";
    }
  }

  static std::vector<std::string> RandomKeys(int count) {
    std::mt19937_64 random(42);
    std::vector<std::string> keys;
    keys.reserve(count);
    for (int i = 0; i < count; ++i) keys.push_back("bucket/object-" + std::to_string(random()));
    return keys;
  }

  std::vector<std::unique_ptr<RingManager>> nodes_;
};

TEST_F(RingClusterTest, EveryNodeNamesTheSameOwnerAndEachOwnsAThird) {
  StartCluster();
  const std::vector<std::string> keys = RandomKeys(kKeys);
  const std::vector<std::string> owners = Owners(*nodes_[0], keys);
  for (size_t n = 1; n < nodes_.size(); ++n) {
    EXPECT_EQ(Owners(*nodes_[n], keys), owners) << "node " << n << " disagrees on owners";
  }
  std::map<std::string, int> owned;
  for (size_t k = 0; k < keys.size(); ++k) {
    ++owned[owners[k]];
    ASSERT_EQ(nodes_[0]->IsLocal(keys[k]), owners[k] == "node-a");
  }
  ASSERT_EQ(owned.size(), 3u) << "some key has no owner or an unknown one";
  for (const auto& [id, count] : owned) {
    const double share = static_cast<double>(count) / kKeys;
    EXPECT_NEAR(share, 1.0 / 3, 0.05) << id << " owns " << share * 100 << " % of the keys";
  }

  // Each node's view of tokens and members agrees with the others'.
  for (const auto& node : nodes_) {
    EXPECT_EQ(node->GetNodeTokens(), nodes_[0]->GetNodeTokens());
    EXPECT_EQ(node->GetAllNodes().size(), 3u);
    EXPECT_EQ(node->HealthyInstancesCount(), 3u);
    EXPECT_EQ(node->GetEpoch(), nodes_[0]->GetEpoch());
    EXPECT_NE(node->GetEpoch(), 0u);
  }
  const auto& metrics = common::Metrics();
  EXPECT_TRUE(WaitUntil([&] {
    return metrics.cluster_nodes.WithLabelValues("active").Value() == 3 &&
           metrics.cluster_nodes.WithLabelValues("total").Value() == 3;
  })) << "the heartbeat gauges never showed three ACTIVE nodes";
}

TEST_F(RingClusterTest, ANodeThatStopsIsGoneFromEveryRingWithinTwoSeconds) {
  StartCluster();
  const std::vector<std::string> keys = RandomKeys(2'000);
  const uint64_t epoch_before = nodes_[0]->GetEpoch();
  kav::testing::LogCapture log;

  std::unique_ptr<RingManager> leaving = std::move(nodes_.back());
  nodes_.pop_back();
  ASSERT_TRUE(leaving->AnnounceLeaving(*kav::Background()));
  StopNode(*leaving);
  for (auto& node : nodes_) {
    ASSERT_TRUE(WaitUntil([&] { return node->GetAllNodes().size() == 2; }, 2s))
        << node->Config().instance_id << " still lists node-c";
    EXPECT_TRUE(OwnsAllWithout(*node, keys, "node-c"));
    EXPECT_EQ(node->GetActiveNodes().size(), 2u);
    ASSERT_TRUE(WaitUntil([&] { return node->GetEpoch() != epoch_before; }, 2s));
  }
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("\"node left\""); }));
  EXPECT_EQ(KvRecords(log, "node left")[0]["node_id"], "node-c");
  EXPECT_FALSE(KvRecords(log, "node state changed").empty()) << "ACTIVE to LEAVING was not logged";
}

// A node that dies keeps its instance in the ring: after the heartbeat time-out it owns nothing,
// and after ten minutes the others forget it, so that the full node list comes back.
TEST_F(RingClusterTest, AKilledNodeLosesItsKeysAfterTheTimeoutAndIsForgottenLater) {
  nodes_.push_back(StartNode("node-a", 1));
  nodes_.push_back(StartNode("node-b", 2));
  LifecyclerConfig crash = ConfigFor("node-c");
  crash.unregister_on_shutdown = false;
  std::unique_ptr<RingManager> killed = NewNode(crash, 3);
  ASSERT_TRUE(killed->Start(*kav::Background()));
  ASSERT_TRUE(killed->WaitReady(*kav::WithTimeout(kav::Background(), 10s)));
  for (auto& node : nodes_) {
    ASSERT_TRUE(WaitUntil([&] { return node->GetActiveNodes().size() == 3; }));
  }
  StopNode(*killed);  // keeps its instance, ACTIVE, as a crash would
  const std::vector<std::string> keys = RandomKeys(2'000);
  const std::vector<std::string> owners = Owners(*nodes_[0], keys);
  ASSERT_NE(std::find(owners.begin(), owners.end(), "node-c"), owners.end())
      << "a dead node keeps its keys until its heartbeat is stale";

  AdvanceAndSettle(61s, {"node-a", "node-b"});
  for (auto& node : nodes_) {
    // Its keys have no owner until it returns or is forgotten; no other node takes them over.
    for (size_t i = 0; i < keys.size(); ++i) {
      auto owner = node->GetNode(keys[i]);
      if (owners[i] == "node-c") {
        EXPECT_FALSE(owner) << keys[i] << " moved to " << owner->id;
      } else {
        EXPECT_TRUE(owner && owner->id == owners[i]) << keys[i];
      }
    }
    EXPECT_TRUE(node->GetActiveNodes().empty()) << "a stale instance must block the full list";
    EXPECT_EQ(node->GetAllNodes().size(), 2u);
    EXPECT_EQ(node->HealthyInstancesCount(), 3u);
  }

  AdvanceAndSettle(300s, {"node-a", "node-b"});
  ASSERT_TRUE(StoredDesc()->instances().contains("node-c")) << "forgotten before ten minutes";
  AdvanceAndSettle(300s, {"node-a", "node-b"});
  EXPECT_FALSE(StoredDesc()->instances().contains("node-c")) << "not forgotten after ten minutes";
  for (auto& node : nodes_) {
    ASSERT_TRUE(WaitUntil([&] { return node->GetActiveNodes().size() == 2; }))
        << node->Config().instance_id << " still waits for the dead node";
    EXPECT_EQ(node->HealthyInstancesCount(), 2u);
    EXPECT_TRUE(OwnsAllWithout(*node, keys, "node-c"));
  }
}

}  // namespace
}  // namespace quarn::ring::testing
