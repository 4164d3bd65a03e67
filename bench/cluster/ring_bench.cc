// Owner lookups of the hash ring on one core, with 3 and 50 nodes of 512 tokens each, and the time
// to rebuild the ring's snapshot after a change.
//
//   kav_cluster_bench --benchmark_filter=Ring
//
// BM_RingIsLocal and BM_RingGetNode go through a started ring manager (one atomic load of the
// snapshot, the key's hash, the clock, the walk, the metric); GetNode also copies the owner's
// node record out. BM_RingSnapshotGet is the walk alone, the floor of both. BM_RingSnapshotBuild is
// what a change of members or tokens costs each node; BM_RingSnapshotRebuildAfterHeartbeat what
// every other change costs (a heartbeat of any node, a state change).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "quarn/coordinator/kv/memory_client.h"
#include "quarn/coordinator/ring/ring_manager.h"
#include "quarn/coordinator/ring/snapshot.h"
#include "quarn/coordinator/ring/tokens.h"

namespace {

using namespace quarn;
using namespace std::chrono_literals;

constexpr size_t kKeyCount = 1 << 16;  // cycled through; a power of two

std::vector<std::string> Keys() {
  std::mt19937_64 random(42);
  std::vector<std::string> keys;
  keys.reserve(kKeyCount);
  for (size_t i = 0; i < kKeyCount; ++i) keys.push_back("bucket/object-" + std::to_string(random()));
  return keys;
}

// `nodes` ACTIVE instances of 512 tokens with a heartbeat from now, named node-0 ...
std::shared_ptr<ring::proto::Desc> MakeRing(int nodes) {
  auto desc = std::make_shared<ring::proto::Desc>();
  std::mt19937_64 random(7);
  std::vector<uint32_t> taken;
  const int64_t now = kav::UnixSeconds(kav::SystemClock().Now());
  for (int n = 0; n < nodes; ++n) {
    std::vector<uint32_t> tokens = ring::GenerateTokens(ring::kDefaultNumTokens, taken, random);
    taken.insert(taken.end(), tokens.begin(), tokens.end());
    ring::proto::InstanceDesc& instance = (*desc->mutable_instances())["node-" + std::to_string(n)];
    instance.set_addr("10.0.0." + std::to_string(n) + ":9000");
    instance.set_state(ring::proto::ACTIVE);
    instance.set_timestamp(now);
    instance.set_registered_timestamp(now);
    *instance.mutable_tokens() = {tokens.begin(), tokens.end()};
  }
  return desc;
}

// A started ring manager as node-0 of a ring of `nodes`: the others are in the store already.
struct Cluster {
  explicit Cluster(int nodes) {
    kav::log::SetLevel(kav::log::Level::kWarn);
    auto desc = MakeRing(nodes);
    desc->mutable_instances()->erase("node-0");  // registered by the manager itself
    (void)kv.CAS(*kav::Background(), ring::kRingKey, [&](const quarn::kv::ValuePtr&) {
      return kav::Result<quarn::kv::Client::CasDecision>(quarn::kv::Client::CasDecision{desc});
    });
    ring::LifecyclerConfig cfg;
    (void)ring::SetupLifecyclerConfig("node-0", "10.0.0.0:9000", "", &cfg);
    rm = std::move(*ring::RingManager::NewRingManager(cfg, kv));
    auto ctx = kav::WithTimeout(kav::Background(), 10s);
    if (!rm->Start(*ctx) || !rm->WaitReady(*ctx)) std::abort();
    while (rm->GetActiveNodes().size() != static_cast<size_t>(nodes)) std::this_thread::sleep_for(1ms);
  }
  ~Cluster() { (void)rm->Stop(*kav::Background()); }

  quarn::kv::MemoryClient kv;
  std::unique_ptr<ring::RingManager> rm;
};

// Runs `lookup` over the keys, one key per iteration.
template <typename Lookup>
void RunLookups(benchmark::State& state, Lookup lookup) {
  const std::vector<std::string> keys = Keys();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lookup(keys[i++ & (kKeyCount - 1)]));
  state.SetItemsProcessed(state.iterations());
}

void BM_RingIsLocal(benchmark::State& state) {
  Cluster cluster(static_cast<int>(state.range(0)));
  RunLookups(state, [&](const std::string& key) { return cluster.rm->IsLocal(key); });
}
BENCHMARK(BM_RingIsLocal)->Arg(3)->Arg(50);

void BM_RingGetNode(benchmark::State& state) {
  Cluster cluster(static_cast<int>(state.range(0)));
  RunLookups(state, [&](const std::string& key) { return cluster.rm->GetNode(key); });
}
BENCHMARK(BM_RingGetNode)->Arg(3)->Arg(50);

void BM_RingSnapshotGet(benchmark::State& state) {
  auto desc = MakeRing(static_cast<int>(state.range(0)));
  auto snapshot = ring::RingSnapshot::Build(desc.get());
  const ring::Health health{kav::SystemClock().Now()};
  RunLookups(state, [&](const std::string& key) {
    return snapshot->Get(ring::TokenForKey(key), ring::LookupOp::kWrite, health);
  });
}
BENCHMARK(BM_RingSnapshotGet)->Arg(3)->Arg(50);

void BM_RingSnapshotBuild(benchmark::State& state) {
  auto desc = MakeRing(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ring::RingSnapshot::Build(desc.get()));
  state.counters["tokens"] = static_cast<double>(state.range(0) * ring::kDefaultNumTokens);
}
BENCHMARK(BM_RingSnapshotBuild)->Arg(3)->Arg(50)->Unit(benchmark::kMicrosecond);

// The rebuild after a heartbeat: the same tokens, so the token index of the previous snapshot is
// reused.
void BM_RingSnapshotRebuildAfterHeartbeat(benchmark::State& state) {
  auto desc = MakeRing(static_cast<int>(state.range(0)));
  auto previous = ring::RingSnapshot::Build(desc.get());
  ring::proto::InstanceDesc& beating = (*desc->mutable_instances())["node-1"];
  for (auto _ : state) {
    beating.set_timestamp(beating.timestamp() + 1);
    benchmark::DoNotOptimize(ring::RingSnapshot::Build(desc.get(), previous.get()));
  }
}
BENCHMARK(BM_RingSnapshotRebuildAfterHeartbeat)->Arg(3)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace
