// The soak on real cluster-mode clients: 8 callers put, get and delete self-checking values of a
// few shared keys through random nodes of a three-node cluster (real gossip, ring and RPC). Every
// read must be a whole value written for that key, or a miss; never a mix, a truncation or another
// key's value; no call fails. Runs 5 s by default; KAV_SOAK_SECONDS=60 for the long run.
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "quarn/embedded/testing/cluster_testing.h"

namespace quarn::embedded {
namespace {

using server::testing::CheckValue;
using server::testing::MakeCheckedValue;

TEST(ClusterSoak, ConcurrentPutsGetsAndDeletesNeverReadAWrongValue) {
  auto nodes = testing::StartCluster(3);
  const auto ctx = kav::Background();

  std::atomic<bool> stop{false};
  std::atomic<int64_t> puts{0}, hits{0}, misses{0}, deletes{0};
  std::mutex mu;
  std::vector<std::string> wrong, failed;
  std::vector<std::jthread> callers;
  for (int c = 0; c < 8; ++c) {
    callers.emplace_back([&, c] {
      std::mt19937_64 random(static_cast<uint64_t>(c) * 7919 + 1);
      auto fail = [&](const std::string& what) {
        std::lock_guard lock(mu);
        failed.push_back(what);
      };
      while (!stop.load()) {
        Client& client = nodes[random() % nodes.size()]->C();
        const std::string key = "soak/" + std::to_string(random() % 16);
        const uint64_t op = random() % 10;
        if (op < 4) {
          const size_t length = random() % 8 == 0 ? (random() % (5 << 19)) : (random() % 20000);
          auto put = client.Put(*ctx, key, MakeCheckedValue(key, random(), length), 60);
          put ? puts++ : (fail("put " + key + ": " + put.error().What()), 0);
        } else if (op < 9) {
          auto got = client.Get(*ctx, key);
          if (!got) {
            fail("get " + key + ": " + got.error().What());
          } else if (!got->has_value()) {
            misses++;
          } else if (std::string why = CheckValue(key, **got); !why.empty()) {
            std::lock_guard lock(mu);
            wrong.push_back(key + ": " + why);
          } else {
            hits++;
          }
        } else {
          auto del = client.Delete(*ctx, key);
          del ? deletes++ : (fail("delete " + key + ": " + del.error().What()), 0);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(server::testing::SoakSeconds()));
  stop.store(true);
  callers.clear();

  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong reads, the first: " << wrong.front();
  EXPECT_TRUE(failed.empty()) << failed.size() << " failed calls, the first: " << failed.front();
  EXPECT_GT(puts.load(), 0);
  EXPECT_GT(hits.load(), 0);
  EXPECT_GT(deletes.load(), 0);
  for (auto& node : nodes) node->Stop();
}

}  // namespace
}  // namespace quarn::embedded
