// Test fixtures of embedded clients in cluster mode: nodes on 127.0.0.1 with real gossip, the real
// ring and real RPC servers, each with its own data directory and fixed ports (gossip cannot bind
// "any port"), so that a node can be stopped and started again where it was.
// Test code only; a node is driven by one test thread, its client by any number.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "quarn/coordinator/coordinator/testing/coordinator_testing.h"
#include "quarn/embedded/client.h"
#include "quarn/embedded/testing/client_test_peer.h"
#include "quarn/server/testing/node_testing.h"
#include "quarn/storage/io/testing/files_testing.h"
#include "support/wait_until.h"

namespace quarn::embedded {

namespace testing {

inline constexpr std::chrono::seconds kReadyTimeout{30};

// The settings of a cluster-mode node on 127.0.0.1 with free ports and the cluster credential pair
// ("AKID", `secret`).
inline Config ClusterConfig(std::string id, const std::string& dir, std::vector<std::string> seeds,
                            std::string secret = "secret") {
  Config config;
  config.disk_path = dir;
  config.ttl = std::chrono::hours(1);
  config.node_id = std::move(id);
  config.cluster_addr = coordinator::testing::Loopback(coordinator::testing::FreePort());
  config.grpc_addr = coordinator::testing::Loopback(coordinator::testing::FreePort());
  config.seed_nodes = std::move(seeds);
  config.cluster_auth = ClusterAuth{"AKID", std::move(secret)};
  config.storage = storage::StorageConfig{};
  config.storage->metadata_cache_size = 8 << 20;
  router::RouterConfig router = router::DefaultRouterConfig();
  router.connection_timeout = std::chrono::milliseconds(2000);
  config.router = router;
  return config;
}

// One cluster-mode node: its settings (ports chosen once) and, while it runs, its client.
class ClusterNode {
 public:
  ClusterNode(std::string id, std::vector<std::string> seeds, std::string secret = "secret")
      : config_(ClusterConfig(std::move(id), dir_.Path(), std::move(seeds), std::move(secret))) {}

  // New, the RPC server, and WaitReady; a failure fails the test.
  void Start() {
    auto made = Client::New(config_);
    ASSERT_TRUE(made.has_value()) << config_.node_id << ": " << made.error().What();
    client_ = std::move(*made);
    auto served = client_->StartGRPCServer();
    ASSERT_TRUE(served.has_value()) << served.error().What();
    auto ready = client_->WaitReady(*kav::WithTimeout(kav::Background(), kReadyTimeout));
    ASSERT_TRUE(ready.has_value()) << config_.node_id << ": " << ready.error().What();
  }
  // Close, leaving the ring; Start brings the node back on its ring tokens (its cluster-mode store
  // starts empty).
  void Stop() {
    if (!client_) return;
    auto closed = client_->Close();
    EXPECT_TRUE(closed.has_value()) << closed.error().What();
    client_.reset();
  }

  Client& C() { return *client_; }
  const std::string& Id() const { return config_.node_id; }
  const Config& Settings() const { return config_; }
  // The stored value of `key` in this node's own store, or nothing.
  std::optional<std::string> StoredValue(std::string_view key) {
    return server::testing::StoredValue(ClientTestPeer::Store(*client_), key);
  }
  // The node the ring gives `key`, as this node sees it.
  std::string OwnerOf(std::string_view key) const {
    auto owner = ClientTestPeer::Cluster(*client_)->GetNodeForKey(key);
    EXPECT_TRUE(owner.has_value()) << key << ": " << owner.error().What();
    return owner ? owner->id : "";
  }

 private:
  storage::testing::TempDir dir_;
  Config config_;
  std::unique_ptr<Client> client_;
};

// `count` nodes ("node-a", "node-b", ...) seeded by the first, started and seeing each other ACTIVE.
inline std::vector<std::unique_ptr<ClusterNode>> StartCluster(int count) {
  std::vector<std::unique_ptr<ClusterNode>> nodes;
  for (int i = 0; i < count; ++i) {
    std::vector<std::string> seeds;
    if (i > 0) seeds.push_back(nodes[0]->Settings().cluster_addr);
    nodes.push_back(std::make_unique<ClusterNode>("node-" + std::string(1, char('a' + i)), seeds));
    nodes.back()->Start();
  }
  for (auto& node : nodes) {
    EXPECT_TRUE(kav::testing::WaitUntil(
        [&] { return node->C().GetConnectedNodes().size() == static_cast<size_t>(count); },
        kReadyTimeout, node->Id() + " sees every node ACTIVE"));
  }
  return nodes;
}

}  // namespace testing
}  // namespace quarn::embedded
