// The gossip store on a simulated network: convergence, partitions, departures, crashes, loss and
// stale updates, all in simulated time.
#include <gtest/gtest.h>

#include "quarn/coordinator/gossip/sim_network.h"
#include "quarn/coordinator/gossip/testing/sim_testing.h"

namespace quarn::gossip {
namespace {

using namespace std::chrono_literals;
using testing::AllSee;
using testing::PutInstance;
using testing::RingsAgree;
using testing::RingText;
using testing::StateOf;

std::vector<std::string> Names(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("n" + std::to_string(i));
  return out;
}

// n nodes, all joining through n0, each having written its own instance; waits until every node
// sees every other alive and all rings agree.
class SimCluster : public ::testing::Test {
 protected:
  void StartCluster(int n) {
    names_ = Names(n);
    for (const auto& name : names_) sim_.AddNode(name, {Simulation::AddrOf("n0")});
    ASSERT_TRUE(sim_.RunUntil([&] { return AllSee(sim_.Running(), names_, proto::ALIVE); }, 10s))
        << "membership did not converge";
    for (const auto& name : names_) ASSERT_TRUE(PutInstance(sim_.Node(name), name, name + ":9000"));
    ASSERT_TRUE(sim_.RunUntil([&] { return RingsAgree(sim_.Running()) && Complete(); }, 10s))
        << "rings did not converge: " << RingText(sim_.Node("n0"));
  }
  bool Complete() {
    const std::string text = RingText(sim_.Node(names_.front()));
    for (const auto& name : names_) {
      if (text.find(name + "=") == std::string::npos) return false;
    }
    return true;
  }
  std::vector<Store*> Others(const std::string& except) {
    std::vector<Store*> out;
    for (Store* s : sim_.Running()) {
      if (s->Name() != except) out.push_back(s);
    }
    return out;
  }

  Simulation sim_{42};
  std::vector<std::string> names_;
};

TEST_F(SimCluster, FiveStoresConvergeOnOneRing) {
  StartCluster(5);
  // A later change on one node reaches every other.
  ASSERT_TRUE(PutInstance(sim_.Node("n3"), "n3", "moved:9000"));
  ASSERT_TRUE(sim_.RunUntil([&] {
    return RingsAgree(sim_.Running()) && RingText(sim_.Node("n0")).find("moved") != std::string::npos;
  }, 5s));
  ASSERT_TRUE(testing::RemoveInstance(sim_.Node("n1"), "n4"));
  ASSERT_TRUE(sim_.RunUntil([&] {
    return RingsAgree(sim_.Running()) && RingText(sim_.Node("n2")).find("n4=") == std::string::npos;
  }, 5s)) << RingText(sim_.Node("n2"));
}

TEST_F(SimCluster, PartitionHealsAndConverges) {
  StartCluster(5);
  const std::set<std::string> side{Simulation::AddrOf("n0"), Simulation::AddrOf("n1")};
  sim_.Network().Partition(side);
  // Both sides write while cut off; each side sees the other dead after the suspicion time-out.
  ASSERT_TRUE(PutInstance(sim_.Node("n0"), "n0", "left-side:9000"));
  ASSERT_TRUE(PutInstance(sim_.Node("n4"), "n4", "right-side:9000"));
  ASSERT_TRUE(sim_.RunUntil([&] {
    return AllSee({&sim_.Node("n0"), &sim_.Node("n1")}, {"n2", "n3", "n4"}, proto::DEAD) &&
           AllSee({&sim_.Node("n2"), &sim_.Node("n3"), &sim_.Node("n4")}, {"n0", "n1"}, proto::DEAD);
  }, 30s));
  EXPECT_EQ(RingText(sim_.Node("n1")).find("right-side"), std::string::npos);

  sim_.Network().Heal();
  ASSERT_TRUE(sim_.RunUntil([&] {
    const std::string ring = RingText(sim_.Node("n2"));
    return AllSee(sim_.Running(), names_, proto::ALIVE) && RingsAgree(sim_.Running()) &&
           ring.find("left-side") != std::string::npos && ring.find("right-side") != std::string::npos;
  }, 90s)) << RingText(sim_.Node("n0")) << " vs " << RingText(sim_.Node("n4"));
}

TEST_F(SimCluster, StoppedNodeIsSeenAsLeftAndKilledNodeAsDead) {
  StartCluster(5);
  sim_.StopNode("n4");
  ASSERT_TRUE(sim_.RunUntil([&] { return AllSee(sim_.Running(), {"n4"}, proto::LEFT); }, 2s));

  const KVConfig defaults = KVConfig{}.Effective();
  sim_.Kill("n3");
  // Someone probes n3 within a round over the members, then suspicion runs its course.
  const auto limit = defaults.probe_interval * 5 + defaults.suspicion_timeout + 1s;
  auto took = sim_.RunUntil([&] { return AllSee(sim_.Running(), {"n3"}, proto::DEAD); },
                            std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  ASSERT_TRUE(took) << "n3 not dead everywhere within " << limit.count() << " ms";
  // Nobody took a live node for dead on the way.
  EXPECT_TRUE(AllSee(sim_.Running(), {"n0", "n1", "n2"}, proto::ALIVE));
  // Gone nodes stay gone for readers of the membership, not for the ring: that is the ring's call.
  EXPECT_NE(RingText(sim_.Node("n0")).find("n3="), std::string::npos);
}

TEST_F(SimCluster, ABrokenLinkIsBridgedByIndirectProbes) {
  StartCluster(5);
  sim_.Network().CutLink(Simulation::AddrOf("n0"), Simulation::AddrOf("n1"));
  // n0's own pings to n1 all fail, but the others' relayed ones succeed: n1 is never suspected.
  for (int step = 0; step < 3'000; ++step) {
    sim_.Step();
    ASSERT_EQ(StateOf(sim_.Node("n0"), "n1"), proto::ALIVE) << "at step " << step;
    ASSERT_EQ(StateOf(sim_.Node("n1"), "n0"), proto::ALIVE) << "at step " << step;
  }
}

TEST_F(SimCluster, StaleOrReplayedUpdateNeverWins) {
  StartCluster(3);
  // Capture the wire form of n1's instance now, then move it on twice.
  auto client = sim_.Node("n1").NewClient("ringDesc");
  ASSERT_TRUE(client);
  auto before = (*client)->Get(*kav::Background(), testing::kRingKey);
  ASSERT_TRUE(before && *before);
  ASSERT_TRUE(PutInstance(sim_.Node("n1"), "n1", "v2:9000"));
  ASSERT_TRUE(PutInstance(sim_.Node("n1"), "n1", "v3:9000"));
  ASSERT_TRUE(sim_.RunUntil([&] {
    return RingsAgree(sim_.Running()) && RingText(sim_.Node("n2")).find("v3:9000") != std::string::npos;
  }, 5s));
  const std::string settled = RingText(sim_.Node("n0"));

  // An outsider replays the old value to every node, as a delayed or duplicated frame would.
  auto rogue = sim_.Network().Endpoint("rogue:7946");
  testing::IgnoreInbound ignore;
  ASSERT_TRUE(rogue->Start(ignore));
  proto::Message msg;
  msg.set_from("rogue");
  msg.set_from_addr("rogue:7946");
  proto::KeyUpdate* u = msg.mutable_gossip()->add_updates();
  u->set_key(std::string(testing::kRingKey));
  u->set_codec("ringDesc");
  u->set_value((*before)->SerializeAsString());
  const std::string frame = EncodeFrame(msg, FrameOptions{}, sim_.Clock().Now());
  for (int i = 0; i < 3; ++i) {
    for (const auto& name : names_) rogue->SendPacket(Simulation::AddrOf(name), frame);
    sim_.RunUntil([] { return false; }, 1s);
  }
  EXPECT_TRUE(RingsAgree(sim_.Running(), settled)) << RingText(sim_.Node("n0")) << " != " << settled;
}

TEST_F(SimCluster, MembershipStaysCorrectWithTenPercentLoss) {
  sim_.Network().SetLoss(0.10);
  sim_.Network().SetDelay(1ms, 20ms);
  StartCluster(5);
  // Two minutes of simulated life: no live node is ever taken for dead.
  for (int step = 0; step < 12'000; ++step) {
    sim_.Step();
    for (Store* s : sim_.Running()) {
      for (const auto& name : names_) {
        auto state = StateOf(*s, name);
        ASSERT_TRUE(state == proto::ALIVE || state == proto::SUSPECT)
            << s->Name() << " sees " << name << " as " << (state ? proto::MemberState_Name(*state) : "unknown")
            << " at step " << step;
      }
    }
  }
  // And changes still spread.
  ASSERT_TRUE(PutInstance(sim_.Node("n2"), "n2", "lossy:9000"));
  ASSERT_TRUE(sim_.RunUntil([&] {
    return RingsAgree(sim_.Running()) && RingText(sim_.Node("n4")).find("lossy") != std::string::npos;
  }, 10s));
}

TEST_F(SimCluster, RestartedNodeWinsOverItsOldSelf) {
  StartCluster(3);
  sim_.Kill("n2");
  ASSERT_TRUE(sim_.RunUntil([&] { return AllSee(sim_.Running(), {"n2"}, proto::DEAD); }, 20s));
  // The same name comes back at a new address, with a later incarnation (drawn from the clock).
  sim_.Clock().Advance(1s);
  sim_.AddNode("n2b", {Simulation::AddrOf("n0")}, [](KVConfig& c) { c.node_name = "n2"; });
  ASSERT_TRUE(sim_.RunUntil([&] {
    for (Store* s : sim_.Running()) {
      for (const MemberInfo& m : s->Members()) {
        if (m.name == "n2" && (m.state != proto::ALIVE || m.addr != Simulation::AddrOf("n2b"))) return false;
      }
    }
    return AllSee(sim_.Running(), {"n2"}, proto::ALIVE);
  }, 10s));
}

}  // namespace
}  // namespace quarn::gossip
