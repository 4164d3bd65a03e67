// Coordinators on 127.0.0.1 with real gossip and the cluster service on real gRPC servers: three
// nodes agree on the topology and on every key's owner, a stopped node leaves every ring at once,
// start failures undo what they began, and Stop keeps its bound while peers hang.
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quarn/coordinator/coordinator/coordinator.h"
#include "quarn/coordinator/coordinator/testing/coordinator_testing.h"
#include "quarn/coordinator/gossip/members_file.h"
#include "quarn/coordinator/kv/log_adapter.h"
#include "quarn/coordinator/ring/tokens.h"
#include "quarn/coordinator/ring/tokens_file.h"
#include "quarn/coordinator/router/router_error.h"
#include "quarn/coordinator/router/testing/router_testing.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace quarn::coordinator::testing {
namespace {

using namespace std::chrono_literals;
using kav::testing::WaitUntil;

// One node: its coordinator, and the cluster service behind the call guard on a gRPC server at
// the node's listen address (the address the ring publishes).
class TestNode {
 public:
  // `serve`: false leaves the listen address to the test (a peer that hangs, for instance).
  static std::unique_ptr<TestNode> Start(const Config& config, bool serve = true) {
    auto made = Coordinator::New(config);
    EXPECT_TRUE(made) << made.error().What();
    if (!made) return nullptr;
    std::unique_ptr<TestNode> node(new TestNode(std::move(*made)));
    if (serve) {
      const std::string& addr = config.listen_addr;
      node->service_ = node->coordinator_->NewClusterService(node->guard_);
      node->server_ = std::make_unique<router::testing::TestServer>(
          *node->service_, std::stoi(addr.substr(addr.rfind(':') + 1)));
      node->stub_ = cache::ClusterService::NewStub(
          grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
    }
    auto started = node->coordinator_->Start(*kav::WithTimeout(kav::Background(), 10s));
    EXPECT_TRUE(started) << started.error().What();
    return started ? std::move(node) : nullptr;
  }

  Coordinator& C() { return *coordinator_; }

  // GetClusterTopology over RPC, nodes and token entries sorted by ID (their order is not fixed).
  cache::ClusterTopology Topology(std::string* epoch_header = nullptr) {
    grpc::ClientContext ctx;
    cache::Empty req;
    cache::ClusterTopology topology;
    const grpc::Status status = stub_->GetClusterTopology(&ctx, req, &topology);
    EXPECT_TRUE(status.ok()) << status.error_message();
    auto* nodes = topology.mutable_nodes();
    std::sort(nodes->begin(), nodes->end(),
              [](const auto& a, const auto& b) { return a.id() < b.id(); });
    auto* tokens = topology.mutable_ring_config()->mutable_node_tokens();
    std::sort(tokens->begin(), tokens->end(),
              [](const auto& a, const auto& b) { return a.node_id() < b.node_id(); });
    if (epoch_header != nullptr) {
      auto header = ctx.GetServerInitialMetadata().find("x-ring-epoch");
      if (header != ctx.GetServerInitialMetadata().end()) {
        *epoch_header = std::string(header->second.data(), header->second.size());
      }
    }
    return topology;
  }

  cache::ClusterState State() {
    grpc::ClientContext ctx;
    cache::Empty req;
    cache::ClusterState state;
    const grpc::Status status = stub_->GetClusterState(&ctx, req, &state);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return state;
  }

  bool Lists(const std::string& id) {
    for (const ring::NodeInfo& n : coordinator_->GetRing().GetAllNodes()) {
      if (n.id == id) return true;
    }
    return false;
  }

 private:
  explicit TestNode(std::unique_ptr<Coordinator> coordinator)
      : coordinator_(std::move(coordinator)),
        guard_(router::GuardOptions{.token_check = nullptr,
                                    .epoch = [c = coordinator_.get()] { return c->GetEpoch(); }}) {}

  std::unique_ptr<Coordinator> coordinator_;
  router::CallGuard guard_;
  std::unique_ptr<router::ClusterService> service_;
  std::unique_ptr<router::testing::TestServer> server_;
  std::unique_ptr<cache::ClusterService::Stub> stub_;
};

bool AllActiveWithTokens(const cache::ClusterTopology& t, int nodes) {
  if (t.nodes_size() != nodes || t.ring_config().node_tokens_size() != nodes) return false;
  return std::all_of(t.nodes().begin(), t.nodes().end(), [](const cache::NodeInfo& n) {
    return n.status() == cache::NODE_STATUS_ACTIVE;
  });
}

// 100 000 random keys, the same in every call.
const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::mt19937_64 random(7);
    std::vector<std::string> out;
    for (int i = 0; i < 100'000; ++i) out.push_back("bucket/" + std::to_string(random()));
    return out;
  }();
  return keys;
}

// Gives each node 512 tokens of a fixed draw, in its tokens file (which the ring reads first), so
// that the shares of the keys are the same on every run.
std::map<std::string, std::vector<uint32_t>> PlantTokens(const std::vector<Config>& configs) {
  std::mt19937_64 random(42);
  std::vector<uint32_t> taken;
  std::map<std::string, std::vector<uint32_t>> planted;
  for (const Config& c : configs) {
    std::vector<uint32_t> tokens = ring::GenerateTokens(512, taken, random);
    taken.insert(taken.end(), tokens.begin(), tokens.end());
    const std::filesystem::path file =
        std::filesystem::path(c.disk_path) / "coordinator" / "ring-tokens";
    EXPECT_TRUE(ring::CreateTokensDirectory(file.parent_path().string()));
    EXPECT_TRUE(ring::WriteTokensFile(file.string(), tokens));
    planted[c.my_node_id] = std::move(tokens);
  }
  return planted;
}

// The owner of every key as `node` sees it ("" when it names none).
std::vector<std::string> Owners(Coordinator& node) {
  std::vector<std::string> owners;
  for (const std::string& key : Keys()) {
    auto owner = node.GetNodeForKey(key);
    owners.push_back(owner ? owner->id : "");
  }
  return owners;
}

class CoordinatorCluster : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(CoordinatorCluster, ThreeNodesAgreeAndAStoppedNodeLeavesEveryRing) {
  std::vector<Config> configs{NodeConfig("node-0", dir_.Path())};
  configs.push_back(NodeConfig("node-1", dir_.Path(), {configs[0].cluster_addr}));
  configs.push_back(NodeConfig("node-2", dir_.Path(), {configs[0].cluster_addr}));
  const std::map<std::string, std::vector<uint32_t>> planted = PlantTokens(configs);
  std::vector<std::unique_ptr<TestNode>> nodes;
  {
    kav::testing::LogCapture log;
    for (const Config& c : configs) {
      nodes.push_back(TestNode::Start(c));
      ASSERT_NE(nodes.back(), nullptr);
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
          return std::all_of(nodes.begin(), nodes.end(),
                             [](auto& n) { return AllActiveWithTokens(n->Topology(), 3); });
        },
        20s, "every node sees three ACTIVE nodes with tokens"));
    // Each node has joined, and remembers the others' gossip addresses in its data directory.
    for (size_t i = 0; i < nodes.size(); ++i) {
      SCOPED_TRACE(configs[i].my_node_id);
      EXPECT_TRUE(nodes[i]->C().Joined());
      std::vector<std::string> others;
      for (size_t j = 0; j < configs.size(); ++j) {
        if (j != i) others.push_back(configs[j].cluster_addr);
      }
      std::sort(others.begin(), others.end());
      const std::string file =
          (std::filesystem::path(configs[i].disk_path) / "coordinator" / "gossip-members").string();
      EXPECT_TRUE(WaitUntil(
          [&] {
            auto remembered = gossip::ReadMembersFile(file);
            return remembered && *remembered == others;
          },
          10s, "the members file lists the other two"));
    }
    // The ring's membership records reach the log through the key/value bridge.
    ASSERT_TRUE(WaitUntil([&] {
      for (const nlohmann::json& r : log.WithMessage(kv::kLogAdapterLabel)) {
        if (r.value("msg", "") == "node joined" && r.value("node_id", "") == "node-2") return true;
      }
      return false;
    }));
  }

  // The same answer from every node.
  std::string header;
  const cache::ClusterTopology first = nodes[0]->Topology(&header);
  EXPECT_NE(first.epoch(), 0u);
  EXPECT_EQ(header, std::to_string(first.epoch()));
  EXPECT_EQ(first.ring_config().replication_factor(), 1);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const cache::NodeInfo& n = first.nodes(i);
    EXPECT_EQ(n.id(), configs[i].my_node_id);
    EXPECT_EQ(n.address(), configs[i].listen_addr);
    EXPECT_EQ(n.listen_address(), configs[i].listen_addr);
    EXPECT_GT(n.joined_at(), 0u);
    const auto& tokens = first.ring_config().node_tokens(i).tokens();
    EXPECT_EQ(std::vector<uint32_t>(tokens.begin(), tokens.end()), planted.at(n.id()));
  }
  for (size_t i = 1; i < nodes.size(); ++i) {
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(nodes[i]->Topology(), first))
        << "node-" << i << " answers differently";
  }
  const cache::ClusterState state = nodes[1]->State();
  EXPECT_EQ(state.nodes_size(), 3);
  EXPECT_EQ(state.epoch(), first.epoch());

  // Every key has one owner, the same on every node, and only the owner calls it local.
  const std::vector<std::string>& keys = Keys();
  const std::vector<std::string> owners = Owners(nodes[0]->C());
  EXPECT_EQ(Owners(nodes[1]->C()), owners);
  EXPECT_EQ(Owners(nodes[2]->C()), owners);
  std::map<std::string, int> owned;
  for (size_t k = 0; k < keys.size(); ++k) {
    ++owned[owners[k]];
    for (auto& node : nodes) {
      EXPECT_EQ(node->C().IsLocal(keys[k]), node->C().GetLocalNodeID() == owners[k]) << keys[k];
    }
  }
  EXPECT_FALSE(owned.contains("")) << "a key without owner";
  for (const Config& c : configs) {
    const double share =
        static_cast<double>(owned[c.my_node_id]) / static_cast<double>(keys.size());
    EXPECT_NEAR(share, 1.0 / 3, 0.05) << c.my_node_id << " owns " << owned[c.my_node_id] << " keys";
  }

  // Routing: a client for another node's key; a local key is the caller's to serve.
  const size_t remote = std::find(owners.begin(), owners.end(), "node-1") - owners.begin();
  const size_t local = std::find(owners.begin(), owners.end(), "node-0") - owners.begin();
  auto client = nodes[0]->C().Route(*kav::Background(), keys[remote]);
  ASSERT_TRUE(client) << client.error().What();
  EXPECT_NE(*client, nullptr);
  auto self = nodes[0]->C().Route(*kav::Background(), keys[local]);
  ASSERT_FALSE(self);
  EXPECT_TRUE(kav::Is(self.error(), router::ErrLocalRouting())) << self.error().What();

  // node-2 stops: within 2 s no ring lists it and its keys belong to the others, alike on both.
  ASSERT_TRUE(nodes[2]->C().Stop());
  ASSERT_TRUE(WaitUntil([&] { return !nodes[0]->Lists("node-2") && !nodes[1]->Lists("node-2"); },
                        2s, "node-2 gone from every ring"));
  ASSERT_TRUE(WaitUntil([&] { return AllActiveWithTokens(nodes[0]->Topology(), 2); }, 2s));
  ASSERT_TRUE(WaitUntil([&] { return AllActiveWithTokens(nodes[1]->Topology(), 2); }, 2s));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(nodes[0]->Topology(),
                                                                 nodes[1]->Topology()));
  const std::vector<std::string> after = Owners(nodes[0]->C());
  EXPECT_EQ(Owners(nodes[1]->C()), after);
  for (size_t k = 0; k < keys.size(); ++k) {
    ASSERT_TRUE(after[k] == "node-0" || after[k] == "node-1") << keys[k] << " -> " << after[k];
    if (owners[k] != "node-2") {
      EXPECT_EQ(after[k], owners[k]) << "a key moved that node-2 never had";
    }
  }
}

TEST_F(CoordinatorCluster, AFailedStartUndoesWhatItBegan) {
  // The ring cannot start (its tokens directory cannot be made under a file): gossip is stopped
  // again, and its port is free.
  Config config = NodeConfig("node-a", dir_.Path());
  config.disk_path = (dir_.Path() / "a-file").string();
  std::ofstream(config.disk_path) << "not a directory";
  auto made = Coordinator::New(config);
  ASSERT_TRUE(made) << made.error().What();
  auto started = (*made)->Start(*kav::WithTimeout(kav::Background(), 10s));
  ASSERT_FALSE(started);
  EXPECT_TRUE(
      started.error().What().starts_with("failed to start ring manager: failed to create tokens "
                                         "directory " +
                                         config.disk_path + "/coordinator: "))
      << started.error().What();
  const int port = std::stoi(config.cluster_addr.substr(config.cluster_addr.rfind(':') + 1));
  EXPECT_TRUE(PortIsFree(port)) << "gossip still holds its port";
  EXPECT_TRUE((*made)->Stop());

  // Gossip cannot bind its port.
  int taken = 0;
  const int fd = BindLoopback(SOCK_DGRAM, taken);
  ASSERT_GE(fd, 0);
  Config busy = NodeConfig("node-b", dir_.Path());
  busy.cluster_addr = Loopback(taken);
  auto b = Coordinator::New(busy);
  ASSERT_TRUE(b) << b.error().What();
  auto b_started = (*b)->Start(*kav::WithTimeout(kav::Background(), 10s));
  ::close(fd);
  ASSERT_FALSE(b_started);
  EXPECT_TRUE(b_started.error().What().starts_with(
      "failed to start memberlist KV: failed to start memberlist: "))
      << b_started.error().What();
  EXPECT_TRUE((*b)->Stop());
}

// A node whose peers hang (its gossip seed and another node's RPC address accept TCP and never
// answer) stops within its bound, and a routing call stuck dialling the hung node ends with it.
TEST_F(CoordinatorCluster, StopKeepsItsBoundWhilePeersHang) {
  router::testing::SilentPeer hung_seed;
  router::testing::SilentPeer hung_rpc;
  Config a_config = NodeConfig("node-a", dir_.Path(), {hung_seed.Address()});
  auto a = TestNode::Start(a_config);
  ASSERT_NE(a, nullptr);
  // Alone, node-a keeps trying its seed.
  ASSERT_TRUE(
      WaitUntil([&] { return hung_seed.Accepted() > 0; }, 10s, "gossip reached the hung seed"));
  Config b_config = NodeConfig("node-b", dir_.Path(), {a_config.cluster_addr});
  b_config.listen_addr = hung_rpc.Address();
  auto b = TestNode::Start(b_config, /*serve=*/false);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return a->C().GetRing().GetActiveNodes().size() == 2; }, 20s,
                        "node-a sees node-b ACTIVE"));

  const std::vector<std::string> owners = Owners(a->C());
  const size_t at_b = std::find(owners.begin(), owners.end(), "node-b") - owners.begin();
  ASSERT_LT(at_b, owners.size());
  auto routed = std::async(std::launch::async,
                           [&] { return a->C().Route(*kav::Background(), Keys()[at_b]); });
  ASSERT_TRUE(
      WaitUntil([&] { return hung_rpc.Accepted() > 0; }, 10s, "the dial to node-b is under way"));

  // A caller that gives up waits no longer, and learns why.
  auto impatient = a->C().Route(*kav::WithTimeout(kav::Background(), 200ms), Keys()[at_b]);
  ASSERT_FALSE(impatient);
  EXPECT_TRUE(kav::Is(impatient.error(), kav::ErrDeadlineExceeded())) << impatient.error().What();

  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(a->C().Stop());
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, kStopBound) << "Stop took "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                              << " ms";
  ASSERT_EQ(routed.wait_for(kStopBound), std::future_status::ready) << "routing went on after Stop";
  auto result = routed.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(kav::Is(result.error(), kav::ErrCanceled())) << result.error().What();
  EXPECT_TRUE(b->C().Stop());
}

}  // namespace
}  // namespace quarn::coordinator::testing
