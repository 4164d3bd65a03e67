// Gossip store convergence and traffic, measured on the simulated network (in-process stores,
// simulated time, 1-5 ms one-way delay, no loss unless asked), and, as a yardstick that includes real
// sockets and threads, a few stores on 127.0.0.1.
//
// Figures: time until every node holds a change made on one node; time until every node holds a
// killed node as dead (probe every 1 s, suspicion 5 s); bytes each node sends per second while idle
// (probes, push-pull every 30 s) and while the ring changes once a second.
// Usage: kav_gossip_bench [loss-percent]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "base/log.h"
#include "quarn/coordinator/kv/log_adapter.h"
#include "quarn/coordinator/gossip/memberlist.h"
#include "quarn/coordinator/gossip/sim_network.h"
#include "quarn/coordinator/gossip/testing/sim_testing.h"

namespace {

using namespace std::chrono_literals;
using namespace quarn::gossip;
using Millis = std::chrono::milliseconds;
constexpr Millis kStep{5};

uint64_t BytesSent(const std::vector<Store*>& stores) {
  uint64_t total = 0;
  for (Store* s : stores) total += s->Stats().bytes_sent;
  return total;
}

bool RingHas(Simulation& sim, const std::string& text) {
  for (Store* s : sim.Running()) {
    if (testing::RingText(*s).find(text) == std::string::npos) return false;
  }
  return true;
}

void SimRun(int n, double loss) {
  Simulation sim(1234 + n);
  sim.Network().SetLoss(loss);
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    names.push_back("n" + std::to_string(i));
    sim.AddNode(names.back(), {Simulation::AddrOf("n0")});
  }
  const auto wall = std::chrono::steady_clock::now();
  auto joined = sim.RunUntil([&] { return testing::AllSee(sim.Running(), names, proto::ALIVE); }, 120s, kStep);
  for (const auto& name : names) (void)testing::PutInstance(sim.Node(name), name, name + ":9000");
  auto filled = sim.RunUntil([&] { return RingHas(sim, names.back() + "=") && testing::RingsAgree(sim.Running()); },
                             120s, kStep);

  // Idle traffic over two push-pull periods.
  uint64_t before = BytesSent(sim.Running());
  sim.RunUntil([] { return false; }, 60s, kStep);
  const double idle_bps = static_cast<double>(BytesSent(sim.Running()) - before) / n / 60.0;

  // One change.
  (void)testing::PutInstance(sim.Node("n1"), "n1", "changed:9000");
  auto change = sim.RunUntil([&] { return RingHas(sim, "changed:9000"); }, 60s, kStep);

  // One change a second (as heartbeats of one node would be) for 30 s.
  before = BytesSent(sim.Running());
  for (int i = 0; i < 30; ++i) {
    (void)testing::PutInstance(sim.Node("n1"), "n1", "hb" + std::to_string(i) + ":9000");
    sim.RunUntil([] { return false; }, 1s, kStep);
  }
  const double busy_bps = static_cast<double>(BytesSent(sim.Running()) - before) / n / 30.0;

  // A crash.
  sim.Kill(names.back());
  auto dead = sim.RunUntil([&] { return testing::AllSee(sim.Running(), {names.back()}, proto::DEAD); }, 120s, kStep);
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();

  auto ms = [](const std::optional<Millis>& d) { return d ? std::to_string(d->count()) : std::string("never"); };
  std::printf("%5d %5.0f%% %10s %10s %10s %10s %14.0f %14.0f %8.1f\n", n, loss * 100, ms(joined).c_str(),
              ms(filled).c_str(), ms(change).c_str(), ms(dead).c_str(), idle_bps, busy_bps, wall_s);
}

// Every node writes its instance (512 tokens) with a new heartbeat every 500 ms, as the ring's
// lifecycler does: the steady traffic of a running cluster.
void HeartbeatRun(int n) {
  Simulation sim(99 + n);
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    names.push_back("n" + std::to_string(i));
    sim.AddNode(names.back(), {Simulation::AddrOf("n0")});
  }
  (void)sim.RunUntil([&] { return testing::AllSee(sim.Running(), names, proto::ALIVE); }, 120s, kStep);
  std::mt19937 rng(n);
  auto beat = [&](const std::string& name, int64_t t) {
    auto client = sim.Node(name).NewClient("ringDesc");
    (void)(*client)->CAS(*kav::Background(), "ring", [&](const quarn::kv::ValuePtr& current)
                             -> kav::Result<quarn::kv::Client::CasDecision> {
      auto next = std::make_shared<quarn::ring::proto::Desc>();
      if (current) next->CopyFrom(*current);
      auto& inst = (*next->mutable_instances())[name];
      if (inst.tokens().empty()) {
        std::vector<uint32_t> tokens(512);
        for (auto& t : tokens) t = static_cast<uint32_t>(rng());
        std::sort(tokens.begin(), tokens.end());
        for (uint32_t tok : tokens) inst.add_tokens(tok);
        inst.set_addr(name + ":9000");
      }
      inst.set_timestamp(t);
      return quarn::kv::Client::CasDecision{next, true};
    });
  };
  const auto wall = std::chrono::steady_clock::now();
  uint64_t before = 0;
  constexpr int kWarmup = 20;
  constexpr int kBeats = 120;  // 60 s: two push-pull periods, whose whole states count too
  for (int round = 0; round < kWarmup + kBeats; ++round) {
    if (round == kWarmup) before = BytesSent(sim.Running());
    for (const auto& name : names) beat(name, round);
    sim.RunUntil([] { return false; }, 500ms, kStep);
  }
  const double bps = static_cast<double>(BytesSent(sim.Running()) - before) / n / (kBeats * 0.5);
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  std::printf("%5d nodes heartbeating every 500 ms (512 tokens each): %12.0f bytes sent per node per second (wall %.1f s)\n",
              n, bps, wall_s);
}

// Real stores on 127.0.0.1 with their own threads: the change's spread in wall time.
void RealRun(int n) {
  quarn::kv::StructuredLogAdapter logger;
  std::vector<std::unique_ptr<Memberlist>> nodes;
  std::string seed;
  for (int i = 0; i < n; ++i) {
    auto ml = NewMemberlist("r" + std::to_string(i), "127.0.0.1:0", seed.empty() ? std::vector<std::string>{}
                                                                                   : std::vector<std::string>{seed},
                              logger, nullptr);
    if (!ml || !(*ml)->Start(*kav::Background())) {
      std::printf("real %d: start failed\n", n);
      return;
    }
    if (seed.empty()) seed = (*ml)->GetKV().Addr();
    nodes.push_back(std::move(*ml));
  }
  std::vector<Store*> stores;
  std::vector<std::string> names;
  for (auto& ml : nodes) {
    stores.push_back(&ml->GetKV());
    names.push_back(ml->GetKV().Name());
  }
  auto wait = [&](const std::function<bool()>& done) -> double {
    const auto begin = std::chrono::steady_clock::now();
    while (!done()) {
      if (std::chrono::steady_clock::now() - begin > 30s) return -1;
      std::this_thread::sleep_for(1ms);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  };
  const double join_ms = wait([&] { return testing::AllSee(stores, names, proto::ALIVE); });
  (void)testing::PutInstance(*stores[1], "r1", "changed:9000");
  const double change_ms = wait([&] {
    for (Store* s : stores) {
      if (testing::RingText(*s).find("changed:9000") == std::string::npos) return false;
    }
    return true;
  });
  std::printf("real %3d nodes on 127.0.0.1: all alive after %.0f ms, one change everywhere after %.0f ms\n", n,
              join_ms, change_ms);
  for (auto& ml : nodes) (void)ml->Stop(*kav::Background());
}

}  // namespace

int main(int argc, char** argv) {
  kav::log::SetLevel(kav::log::Level::kError);
  const double loss = argc > 1 ? std::atof(argv[1]) / 100.0 : 0.0;
  std::printf("simulated network, 1-5 ms delay; times in simulated ms (step %lld ms), bytes sent per node per second\n",
              static_cast<long long>(kStep.count()));
  std::printf("%5s %6s %10s %10s %10s %10s %14s %14s %8s\n", "nodes", "loss", "joined", "ring full", "change",
              "kill->dead", "idle B/s/node", "1 chg/s B/s/n", "wall s");
  for (int n : {3, 10, 50}) SimRun(n, loss);
  for (int n : {3, 10, 50}) HeartbeatRun(n);
  for (int n : {3, 10}) RealRun(n);
  return 0;
}
