// Three embedded clients in cluster mode on 127.0.0.1, over real gossip, the real ring and real RPC
// servers with the cluster token: where values land and how they read back through every node,
// paged listings across the nodes, a node with another secret, an owner whose RPC server dies and
// a whole node that restarts, and the hop limit.
#include <algorithm>
#include <chrono>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <sys/socket.h>
#include <unistd.h>

#include "base/readers.h"
#include "quarn/coordinator/router/metadata.h"
#include "quarn/coordinator/router/rpc_status.h"
#include "quarn/embedded/testing/client_test_peer.h"
#include "quarn/embedded/testing/cluster_testing.h"
#include "quarn/server/rpc_token.h"
#include "quarn/server/rpc_token_glue.h"
#include "support/wait_until.h"

namespace quarn::embedded {
namespace {

using namespace std::chrono_literals;
using server::testing::Pattern;
using testing::ClusterNode;

// A cluster layer that cannot be created or started leaves nothing open: the store can be opened
// again at once (the metadata database refuses a second open while one is open in this process).
TEST(ClusterClientNew, AFailedCoordinatorLeavesNothingOpen) {
  storage::testing::TempDir dir;
  int taken_port = 0;
  const int taken_tcp = coordinator::testing::BindLoopback(SOCK_STREAM, taken_port);
  ASSERT_GE(taken_tcp, 0);
  struct Case {
    std::string cluster_addr;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1:0",
       "failed to create coordinator: cluster address port must be between 1 and 65535, got 0"},
      {coordinator::testing::Loopback(taken_port), "failed to start coordinator: "},
  };
  for (const Case& c : cases) {
    Config config = testing::ClusterConfig("node-a", dir.Path(), {});
    config.cluster_addr = c.cluster_addr;
    auto made = Client::New(config);
    ASSERT_FALSE(made.has_value()) << c.cluster_addr;
    EXPECT_THAT(made.error().What(), ::testing::StartsWith(c.error));
  }
  ::close(taken_tcp);

  auto made = Client::New(testing::ClusterConfig("node-a", dir.Path(), {}));
  ASSERT_TRUE(made.has_value()) << made.error().What();
  // The first check comes one interval after the call, so a shorter deadline always wins.
  auto early = (*made)->WaitReady(*kav::WithTimeout(kav::Background(), 50ms));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().What(), kav::ErrDeadlineExceeded().What());
  EXPECT_TRUE((*made)->WaitReady(*kav::WithTimeout(kav::Background(), 30s)).has_value());
  EXPECT_EQ((*made)->GetConnectedNodes(), std::vector<std::string>{"node-a"});
  EXPECT_TRUE((*made)->Close().has_value());
}

// A cluster-mode node drops whatever an earlier run left in its store, however many pages of keys
// that is (the listing goes on after each page it dropped).
TEST(ClusterClientNew, AnEarlierRunsEntriesAreDroppedPageAfterPage) {
  storage::testing::TempDir dir;
  constexpr int kKeys = 2500;  // more than two pages
  {
    storage::StorageConfig config;
    config.disk_path = dir.Path();
    auto store = storage::Storage::NewStorageWithConfig(config);
    ASSERT_TRUE(store.has_value()) << store.error().What();
    for (int i = 0; i < kKeys; ++i) {
      kav::BytesReader value("v");
      ASSERT_TRUE((*store)->Put("k/" + std::to_string(i), value, 3600).has_value());
    }
    (*store)->Close();
  }
  auto made = Client::New(testing::ClusterConfig("node-a", dir.Path(), {}));
  ASSERT_TRUE(made.has_value()) << made.error().What();
  auto left = ClientTestPeer::Store(**made).ListKeysWithPagination("", "", 0);
  ASSERT_TRUE(left.has_value()) << left.error().What();
  EXPECT_TRUE(left->entries.empty()) << left->entries.size() << " keys of the earlier run are left";
  EXPECT_TRUE((*made)->Close().has_value());
}

class ThreeClients : public ::testing::Test {
 protected:
  void SetUp() override { nodes_ = testing::StartCluster(3); }
  void TearDown() override {
    for (auto& node : nodes_) node->Stop();
  }

  ClusterNode& NodeOf(const std::string& id) {
    return **std::find_if(nodes_.begin(), nodes_.end(), [&](auto& n) { return n->Id() == id; });
  }
  // The first key "<prefix><i>" that the ring gives `owner`.
  std::string KeyOwnedBy(const std::string& owner, const std::string& prefix) {
    for (int i = 0;; ++i) {
      std::string key = prefix + std::to_string(i);
      if (nodes_[0]->OwnerOf(key) == owner) return key;
    }
  }
  std::string Token() const { return server::DeriveGRPCAuthToken("AKID", "secret"); }

  std::vector<std::unique_ptr<ClusterNode>> nodes_;
  kav::ContextPtr ctx_ = kav::Background();
};

TEST_F(ThreeClients, ReportTheClusterFromTheRing) {
  for (auto& node : nodes_) {
    EXPECT_EQ(node->C().GetMode(), "cluster");
    std::vector<std::string> ids = node->C().GetConnectedNodes();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"node-a", "node-b", "node-c"})) << node->Id();
  }
  // Every node's RPC server offers the cluster service too, behind the token.
  auto stub = cache::ClusterService::NewStub(grpc::CreateChannel(
      nodes_[1]->Settings().grpc_addr, grpc::InsecureChannelCredentials()));
  grpc::ClientContext rpc;
  rpc.AddMetadata(std::string(server::kGRPCAuthTokenKey), Token());
  cache::Empty req;
  cache::ClusterTopology topology;
  const grpc::Status status = stub->GetClusterTopology(&rpc, req, &topology);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(topology.nodes_size(), 3);
}

TEST_F(ThreeClients, ValuesPutThroughAnyNodeReadBackThroughEveryNodeAndLiveOnlyAtTheirOwner) {
  const size_t sizes[] = {0, 1, 100 << 10, 3 << 19};
  std::set<std::string> owners;
  for (int i = 0; i < 24; ++i) {
    const std::string key = "k" + std::to_string(i);
    auto put = nodes_[i % 3]->C().Put(*ctx_, key, Pattern(i, sizes[i % 4]), 60);
    ASSERT_TRUE(put.has_value()) << key << ": " << put.error().What();
  }
  for (int i = 0; i < 24; ++i) {
    const std::string key = "k" + std::to_string(i);
    const std::string want = Pattern(i, sizes[i % 4]);
    for (auto& node : nodes_) {
      auto got = node->C().Get(*ctx_, key);
      ASSERT_TRUE(got.has_value()) << key << " via " << node->Id() << ": " << got.error().What();
      ASSERT_TRUE(got->has_value()) << key << " via " << node->Id() << " is a miss";
      EXPECT_TRUE(**got == want) << key << " via " << node->Id() << ": " << (*got)->size();
    }
    const std::string owner = nodes_[0]->OwnerOf(key);
    owners.insert(owner);
    for (auto& node : nodes_) {
      EXPECT_EQ(node->OwnerOf(key), owner) << "every node agrees on the owner of " << key;
      EXPECT_EQ(node->StoredValue(key).has_value(), node->Id() == owner) << key << " on " << node->Id();
    }
  }
  EXPECT_EQ(owners.size(), 3u) << "the keys should spread over every node";

  // A delete through a node that does not own the key removes it at the owner.
  for (int i = 0; i < 6; ++i) {
    const std::string key = "k" + std::to_string(i);
    ClusterNode& owner = NodeOf(nodes_[0]->OwnerOf(key));
    ClusterNode& other = owner.Id() == "node-a" ? *nodes_[1] : *nodes_[0];
    ASSERT_TRUE(other.C().Delete(*ctx_, key).has_value());
    EXPECT_FALSE(owner.StoredValue(key).has_value());
    auto miss = nodes_[i % 3]->C().Get(*ctx_, key);
    ASSERT_TRUE(miss.has_value()) << miss.error().What();
    EXPECT_FALSE(miss->has_value()) << "a relayed miss reads as a miss";
  }
}

TEST_F(ThreeClients, ListingsPageThroughEveryKeyOnceInOrder) {
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) {
    const std::string key = "list/" + std::to_string(1000 + i * 7);
    ASSERT_TRUE(nodes_[i % 3]->C().Put(*ctx_, key, "v" + key, 60).has_value());
    want.push_back(key);
  }
  ASSERT_TRUE(nodes_[0]->C().Put(*ctx_, "other/x", "v", 60).has_value());
  std::sort(want.begin(), want.end());
  std::set<std::string> holders;
  for (const std::string& key : want) holders.insert(nodes_[0]->OwnerOf(key));
  ASSERT_EQ(holders.size(), 3u) << "the listing should merge every node's keys";

  for (bool with_values : {false, true}) {
    SCOPED_TRACE(with_values ? "with values" : "keys");
    std::vector<std::string> got;
    std::string token;
    for (int page = 0; page < 20; ++page) {
      Client& client = nodes_[page % 3]->C();  // any node continues a listing another one began
      bool more = false;
      if (with_values) {
        auto listed = client.ListPageWithValues(*ctx_, "list/", 7, token);
        ASSERT_TRUE(listed.has_value()) << listed.error().What();
        EXPECT_LE(listed->items.size(), 7u);
        for (const auto& entry : listed->items) {
          got.push_back(entry.key());
          EXPECT_EQ(entry.value(), "v" + entry.key());
        }
        more = listed->has_more;
        token = listed->next_token;
      } else {
        auto listed = client.ListPage(*ctx_, "list/", 7, token);
        ASSERT_TRUE(listed.has_value()) << listed.error().What();
        EXPECT_LE(listed->items.size(), 7u);
        got.insert(got.end(), listed->items.begin(), listed->items.end());
        more = listed->has_more;
        token = listed->next_token;
      }
      if (!more) break;
      ASSERT_FALSE(token.empty());
    }
    EXPECT_EQ(got, want);
  }
  auto all = nodes_[1]->C().List(*ctx_, "list/");
  ASSERT_TRUE(all.has_value()) << all.error().What();
  EXPECT_EQ(*all, want);
}

TEST_F(ThreeClients, ANodeWithAnotherSecretIsRefused) {
  const std::string key = KeyOwnedBy("node-a", "secret/");
  ASSERT_TRUE(nodes_[0]->C().Put(*ctx_, key, "v", 60).has_value());
  const std::string address = nodes_[0]->Settings().grpc_addr;
  const std::string other_token = server::DeriveGRPCAuthToken("AKID", "another secret");
  struct Case {
    std::vector<router::DialOption> dial;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {{server::GRPCTokenDialOption(other_token)}, grpc::StatusCode::UNAUTHENTICATED,
       "invalid auth token"},
      {{}, grpc::StatusCode::UNAUTHENTICATED, "missing auth token"},
      {{server::GRPCTokenDialOption(Token())}, grpc::StatusCode::OK, ""},
  };
  for (const Case& c : cases) {
    auto stub = server::testing::Connect(address, c.dial);
    auto got = server::testing::GetValue(*stub, key);
    EXPECT_EQ(got.status.error_code(), c.code) << got.status.error_message();
    EXPECT_EQ(got.status.error_message(), c.message);
  }

  // A node with another secret signs its gossip with another key: the cluster drops it, so it
  // stays alone and never becomes an owner of the cluster's keys.
  ClusterNode intruder("node-x", {nodes_[0]->Settings().cluster_addr}, "another secret");
  intruder.Start();
  EXPECT_EQ(intruder.C().GetConnectedNodes(), std::vector<std::string>{"node-x"});
  auto stray = intruder.C().Get(*ctx_, key);
  ASSERT_TRUE(stray.has_value()) << stray.error().What();
  EXPECT_FALSE(stray->has_value()) << "the intruder reached the cluster's value";
  for (auto& node : nodes_) EXPECT_EQ(node->C().GetConnectedNodes().size(), 3u) << node->Id();
  intruder.Stop();
}

TEST_F(ThreeClients, AnOwnerThatStopsServingFailsFastAndARestartedOneComesBackEmpty) {
  const std::string key = KeyOwnedBy("node-c", "dead/");
  ASSERT_TRUE(nodes_[0]->C().Put(*ctx_, key, "alive again", 60).has_value());
  ClusterNode& owner = NodeOf("node-c");

  // Its RPC server dies; gossip still shows it, so it still owns the key.
  ClientTestPeer::StopGRPCServer(owner.C());
  const auto started = std::chrono::steady_clock::now();
  auto got = nodes_[0]->C().Get(*ctx_, key);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got.has_value()) << "an unreachable owner is an error, not a miss";
  EXPECT_EQ(router::StatusCodeOf(got.error()), grpc::StatusCode::UNAVAILABLE) << got.error().What();
  EXPECT_LT(took, 3s) << "an unreachable owner must not stall the caller";
  ASSERT_TRUE(owner.C().StartGRPCServer().has_value());
  ASSERT_TRUE(kav::testing::WaitUntil(
      [&] {
        auto again = nodes_[0]->C().Get(*ctx_, key);
        return again.has_value() && again->has_value();
      },
      10s, "the owner serves its key again"));

  // The whole node stops (it leaves the ring) and starts again on its data and its ring tokens:
  // it owns the key again, but starts empty, since writes made while it was away could not reach
  // its copies; the key is a miss until it is written again.
  owner.Stop();
  ASSERT_TRUE(kav::testing::WaitUntil(
      [&] { return nodes_[0]->C().GetConnectedNodes().size() == 2; }, 10s, "node-c left"));
  owner.Start();
  ASSERT_TRUE(kav::testing::WaitUntil(
      [&] {
        return std::all_of(nodes_.begin(), nodes_.end(), [&](auto& node) {
          return node->C().GetConnectedNodes().size() == 3 && node->OwnerOf(key) == "node-c";
        });
      },
      20s, "every node sees node-c own its key again"));
  EXPECT_EQ(owner.StoredValue(key), std::nullopt);
  auto missed = nodes_[0]->C().Get(*ctx_, key);
  ASSERT_TRUE(missed.has_value()) << missed.error().What();
  EXPECT_FALSE(missed->has_value()) << "the value of the earlier run came back";
  ASSERT_TRUE(nodes_[0]->C().Put(*ctx_, key, "written again", 60).has_value());
  auto again = nodes_[1]->C().Get(*ctx_, key);
  ASSERT_TRUE(again.has_value()) << again.error().What();
  EXPECT_EQ(again->value_or(""), "written again");
}

// An invalidation whose owner cannot be reached fails with a kind of its own, is kept, and reaches
// the owner as soon as it serves again, before anything this node reads from it.
TEST_F(ThreeClients, AnInvalidationThatCannotReachItsOwnerIsDeliveredBeforeAnyRead) {
  const std::string key = KeyOwnedBy("node-c", "inv/");
  const std::string tombstone = KeyOwnedBy("node-c", "tomb/");
  ClusterNode& owner = NodeOf("node-c");
  ASSERT_TRUE(nodes_[1]->C().Put(*ctx_, key, "old", 60).has_value());

  ClientTestPeer::StopGRPCServer(owner.C());
  auto deleted = nodes_[0]->C().Delete(*ctx_, key);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(kav::Is(deleted.error(), ErrInvalidationDeferred())) << deleted.error().What();
  auto marked = nodes_[0]->C().PutInvalidation(*ctx_, tombstone, "12345678", 60);
  ASSERT_FALSE(marked.has_value());
  EXPECT_TRUE(kav::Is(marked.error(), ErrInvalidationDeferred())) << marked.error().What();
  EXPECT_EQ(owner.StoredValue(key), "old");

  ASSERT_TRUE(owner.C().StartGRPCServer().has_value());
  // Whatever node-a reads from the owner from now on comes after the kept invalidations.
  ASSERT_TRUE(kav::testing::WaitUntil(
      [&] {
        auto got = nodes_[0]->C().Get(*ctx_, key);
        EXPECT_FALSE(got.has_value() && got->has_value()) << "node-a read the invalidated value";
        return got.has_value();
      },
      10s, "node-a reads from the owner again"));
  EXPECT_EQ(owner.StoredValue(key), std::nullopt);
  EXPECT_EQ(owner.StoredValue(tombstone), "12345678");
  // node-b relayed node-a's attempts while the owner was down, so its own circuit to the owner
  // may still be open (its reads then fail): whatever it reads, it is not the old value.
  auto seen_elsewhere = nodes_[1]->C().Get(*ctx_, key);
  EXPECT_FALSE(seen_elsewhere.has_value() && seen_elsewhere->has_value())
      << "node-b read the invalidated value";
}

TEST_F(ThreeClients, TheHopLimitStopsACallBeforeItReachesTheOwner) {
  const std::string key = KeyOwnedBy("node-b", "hop/");
  ASSERT_TRUE(nodes_[0]->C().Put(*ctx_, key, "v", 60).has_value());

  // A call arriving with the limit used up is refused by the node's call guard.
  auto stub = server::testing::Connect(nodes_[0]->Settings().grpc_addr,
                                       {server::GRPCTokenDialOption(Token())});
  grpc::ClientContext rpc;
  rpc.AddMetadata(std::string(router::kHopKey), std::to_string(router::kMaxHops + 1));
  cache::GetRequest req;
  req.set_key(key);
  auto stream = stub->Get(&rpc, req);
  cache::GetResponse msg;
  while (stream->Read(&msg)) {
  }
  const grpc::Status refused = stream->Finish();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << refused.error_message();
  EXPECT_THAT(refused.error_message(), ::testing::HasSubstr("max hop count exceeded"));

  // A relay that would go over the limit is refused before any attempt to reach the owner.
  router::RequestMetadata spent;
  spent.hop_count = router::kMaxHops + 1;
  auto get = ClientTestPeer::Ops(nodes_[0]->C()).Get(*ctx_, key, 0, std::nullopt, spent);
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(router::StatusCodeOf(get.error()), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

}  // namespace
}  // namespace quarn::embedded
