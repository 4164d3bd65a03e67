// The soak: 8 clients against 3 nodes put, get and delete self-checking values of a few shared
// keys through random nodes at once. Every read must be a whole value written for that key, or a
// miss; never a mix, a truncation or another key's value. Runs 5 s by default;
// KAV_SOAK_SECONDS=60 for the long run.
#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "quarn/server/testing/node_testing.h"

namespace quarn::server {
namespace {

using testing::CheckValue;
using testing::Connect;
using testing::GetValue;
using testing::SoakSeconds;
using testing::TestNode;

TEST(Soak, ConcurrentPutsGetsAndDeletesNeverReadAWrongValue) {
  testing::HashRing ring;
  std::vector<std::unique_ptr<TestNode>> nodes;
  for (const char* id : {"node-a", "node-b", "node-c"}) {
    nodes.push_back(std::make_unique<TestNode>(id, &ring));
    nodes.back()->Serve();
  }
  std::vector<std::string> addresses;
  for (auto& node : nodes) addresses.push_back(node->Address());

  std::atomic<bool> stop{false};
  std::atomic<int64_t> puts{0}, hits{0}, misses{0}, deletes{0}, failures{0};
  std::mutex mu;
  std::vector<std::string> wrong;
  std::vector<std::jthread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937_64 random(static_cast<uint64_t>(c) * 7919 + 1);
      std::vector<router::CacheClient> stubs;
      for (const std::string& address : addresses) {
        stubs.push_back(Connect(address));
        // A client without its connection must fail the test, not dereference nothing.
        ASSERT_NE(stubs.back(), nullptr) << "client " << c << " could not connect to " << address;
      }
      while (!stop.load()) {
        auto& stub = *stubs[random() % stubs.size()];
        const std::string key = "soak/" + std::to_string(random() % 16);
        const uint64_t op = random() % 10;
        if (op < 4) {
          const size_t length = random() % 8 == 0 ? (random() % (5 << 19)) : (random() % 20000);
          cache::PutResponse resp = testing::PutString(stub, key, testing::MakeCheckedValue(key, random(), length));
          (resp.success() ? puts : failures)++;
        } else if (op < 9) {
          auto got = GetValue(stub, key);
          if (got.status.error_code() == grpc::StatusCode::NOT_FOUND) {
            misses++;
          } else if (!got.status.ok()) {
            failures++;
          } else if (std::string why = CheckValue(key, got.data); !why.empty()) {
            std::lock_guard lock(mu);
            wrong.push_back(key + ": " + why);
          } else {
            hits++;
          }
        } else {
          grpc::ClientContext ctx;
          cache::DeleteRequest req;
          req.set_key(key);
          cache::DeleteResponse resp;
          (stub.Delete(&ctx, req, &resp).ok() && resp.success() ? deletes : failures)++;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(SoakSeconds()));
  stop.store(true);
  clients.clear();

  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong reads, the first: " << wrong.front();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(puts.load(), 0);
  EXPECT_GT(hits.load(), 0);
  EXPECT_GT(deletes.load(), 0);
}

}  // namespace
}  // namespace quarn::server
