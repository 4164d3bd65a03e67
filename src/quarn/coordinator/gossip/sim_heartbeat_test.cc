// The ring's heartbeats on the gossip store, in simulated time: every node writes its instance
// (512 tokens) with a new heartbeat time every 500 ms, as the ring's lifecycler does, and every
// node's ring must see every instance fresh and whole, also a node that joins late, a token change
// made meanwhile, and a node that missed that change.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "quarn/coordinator/gossip/sim_network.h"
#include "quarn/coordinator/gossip/testing/sim_testing.h"
#include "quarn/coordinator/ring/snapshot.h"

namespace quarn::gossip {
namespace {

using namespace std::chrono_literals;
using ring::proto::Desc;

constexpr auto kHeartbeatPeriod = 500ms;
// A heartbeat gossiped reaches every node of a small cluster within a few gossip rounds; a ring
// that had to wait for the exchange of whole states (every 30 s) would fall far behind this.
constexpr auto kFreshWithin = 3s;

std::vector<uint32_t> DrawTokens(std::mt19937& rng) {
  std::vector<uint32_t> tokens(512);
  for (uint32_t& t : tokens) t = static_cast<uint32_t>(rng());
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

class HeartbeatingCluster : public ::testing::Test {
 protected:
  // `names` join through the first one, and each registers its instance with tokens of its own.
  void Start(const std::vector<std::string>& names) {
    for (const auto& name : names) Add(name);
    ASSERT_TRUE(sim_.RunUntil([&] { return testing::AllSee(sim_.Running(), Names(), proto::ALIVE); }, 10s));
  }
  void Add(const std::string& name) {
    sim_.AddNode(name, {Simulation::AddrOf("n0")});
    tokens_[name] = DrawTokens(rng_);
    ASSERT_TRUE(Write(name, /*whole=*/true));
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& [name, tokens] : tokens_) out.push_back(name);
    return out;
  }

  // Node `name` writes its instance: the heartbeat time only, or everything (registration, a
  // token change).
  kav::Result<void> Write(const std::string& name, bool whole) {
    auto client = sim_.Node(name).NewClient("ringDesc");
    if (!client) return kav::Fail(client.error());
    return (*client)->CAS(*kav::Background(), testing::kRingKey, [&](const kv::ValuePtr& current)
                              -> kav::Result<kv::Client::CasDecision> {
      auto next = std::make_shared<Desc>();
      if (current) next->CopyFrom(*current);
      auto& inst = (*next->mutable_instances())[name];
      if (whole) {
        inst.set_addr(name + ":9000");
        inst.set_state(ring::proto::ACTIVE);
        inst.set_registered_timestamp(kav::UnixSeconds(sim_.Clock().Now()));
        *inst.mutable_tokens() = {tokens_[name].begin(), tokens_[name].end()};
      }
      inst.set_timestamp(kav::UnixSeconds(sim_.Clock().Now()));
      return kv::Client::CasDecision{next, true};
    });
  }

  // Runs the cluster for `duration` with a heartbeat of every running node every 500 ms; `check`
  // runs after each period and stops the run when it returns false.
  void Beat(std::chrono::milliseconds duration, const std::function<bool()>& check = {}) {
    for (auto run = 0ms; run < duration; run += kHeartbeatPeriod) {
      for (Store* s : sim_.Running()) ASSERT_TRUE(Write(s->Name(), /*whole=*/false));
      sim_.RunUntil([] { return false; }, kHeartbeatPeriod);
      if (check && !check()) return;
    }
  }

  // The ring as node `observer` reads it.
  std::shared_ptr<const ring::RingSnapshot> RingOf(const std::string& observer) {
    auto client = sim_.Node(observer).NewClient("ringDesc");
    if (!client) return ring::RingSnapshot::Build(nullptr);
    auto value = (*client)->Get(*kav::Background(), testing::kRingKey);
    const auto* desc = value ? dynamic_cast<const Desc*>(value->get()) : nullptr;
    return ring::RingSnapshot::Build(desc);
  }

  // What is wrong with node `observer`'s view of every instance (empty when nothing is): each one
  // ACTIVE with its own tokens and a heartbeat at most kFreshWithin old.
  std::string Fault(const std::string& observer) {
    auto snapshot = RingOf(observer);
    const auto now = sim_.Clock().Now();
    for (const auto& [name, tokens] : tokens_) {
      const ring::InstanceView* inst = snapshot->Find(name);
      if (inst == nullptr) return observer + " lacks " + name;
      if (inst->tokens != tokens) return observer + " holds other tokens of " + name;
      if (now - inst->heartbeat > kFreshWithin) {
        return observer + " holds a heartbeat of " + name + " from " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - inst->heartbeat).count()) +
               " s ago";
      }
    }
    return "";
  }
  std::string FaultAnywhere() {
    for (Store* s : sim_.Running()) {
      if (std::string f = Fault(s->Name()); !f.empty()) return f;
    }
    return "";
  }
  // Heartbeats until every node's ring is right, for at most `limit`: what is still wrong then.
  std::string BeatUntilRight(std::chrono::milliseconds limit) {
    std::string fault = "never checked";
    Beat(limit, [&] {
      fault = FaultAnywhere();
      return !fault.empty();
    });
    return fault;
  }

  Simulation sim_{7};
  std::mt19937 rng_{11};
  std::map<std::string, std::vector<uint32_t>> tokens_;
};

TEST_F(HeartbeatingCluster, RingSeesEveryHeartbeatAndStaysHealthy) {
  Start({"n0", "n1", "n2", "n3", "n4"});
  Beat(10s);
  const uint64_t bytes_before = [&] {
    uint64_t b = 0;
    for (Store* s : sim_.Running()) b += s->Stats().bytes_sent;
    return b;
  }();
  uint64_t frames_before = 0;
  for (Store* s : sim_.Running()) frames_before += s->Stats().frames_sent;

  // Well past the heartbeat time-out (60 s): the ring's health rests on heartbeats alone.
  std::string fault;
  Beat(150s, [&] {
    fault = FaultAnywhere();
    return fault.empty();
  });
  ASSERT_EQ(fault, "");
  for (Store* s : sim_.Running()) {
    auto snapshot = RingOf(s->Name());
    auto healthy = snapshot->HealthyInstances(ring::Health{sim_.Clock().Now()});
    ASSERT_TRUE(healthy) << s->Name();
    EXPECT_EQ(healthy->size(), 5u) << s->Name();
  }

  // Heartbeats travel without their instances: frames stay far below one instance with its
  // tokens (whole states every 30 s included).
  uint64_t bytes = 0, frames = 0;
  for (Store* s : sim_.Running()) {
    bytes += s->Stats().bytes_sent;
    frames += s->Stats().frames_sent;
  }
  Desc one;
  auto& inst = (*one.mutable_instances())["n0"];
  *inst.mutable_tokens() = {tokens_["n0"].begin(), tokens_["n0"].end()};
  const double mean_frame = static_cast<double>(bytes - bytes_before) / static_cast<double>(frames - frames_before);
  EXPECT_LT(mean_frame, static_cast<double>(one.ByteSizeLong()) / 4);
}

// Whole instances still spread while heartbeats go on: a late joiner's and a token change.
TEST_F(HeartbeatingCluster, LateJoinerAndTokenChangeReachEveryNodeWhole) {
  Start({"n0", "n1", "n2", "n3"});
  Beat(40s);
  // The newcomer learns the others' tokens from the join; the others learn its instance by gossip.
  Add("n4");
  EXPECT_EQ(BeatUntilRight(20s), "") << "after n4 joined";
  tokens_["n2"] = DrawTokens(rng_);
  ASSERT_TRUE(Write("n2", /*whole=*/true));
  EXPECT_EQ(BeatUntilRight(5s), "") << "after n2 changed its tokens";
  Beat(30s);
  EXPECT_EQ(FaultAnywhere(), "");
}

// A node cut off while an instance changed its tokens cannot apply that instance's later heartbeats
// (they name content it does not hold): it keeps the old instance with its old heartbeat, never the
// new heartbeat over the old tokens, until an exchange of whole states brings the change.
TEST_F(HeartbeatingCluster, NodeThatMissedATokenChangeCatchesUp) {
  Start({"n0", "n1", "n2", "n3", "n4"});
  Beat(10s);
  const std::vector<uint32_t> old_tokens = tokens_["n1"];
  sim_.Network().Partition({Simulation::AddrOf("n3")});
  tokens_["n1"] = DrawTokens(rng_);
  ASSERT_TRUE(Write("n1", /*whole=*/true));
  const auto changed_at = sim_.Clock().Now();
  Beat(2s);
  sim_.Network().Heal();

  bool caught_up = false;
  Beat(120s, [&] {
    auto snapshot = RingOf("n3");
    const ring::InstanceView* n1 = snapshot->Find("n1");
    if (n1 == nullptr) return false;
    if (n1->tokens == old_tokens) {
      EXPECT_LE(n1->heartbeat, changed_at) << "a heartbeat was applied over the tokens it did not name";
      return true;
    }
    caught_up = n1->tokens == tokens_["n1"];
    return !caught_up;
  });
  ASSERT_TRUE(caught_up) << "n3 never learnt n1's new tokens";
  Beat(5s);
  EXPECT_EQ(FaultAnywhere(), "");
}

}  // namespace
}  // namespace quarn::gossip
