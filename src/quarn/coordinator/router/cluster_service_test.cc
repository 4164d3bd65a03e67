/*
 * Runs the cluster service on a real gRPC server and checks its two listings, the topology and the
 * state. The fixture fills a FixedRing, a token map and an atomic epoch. Serve hands the service
 * the ring by pointer and the tokens and epoch as lambdas that read the fixture at each call, so
 * the service sees later edits to all three. The guard gets the same epoch lambda as the service.
 * Each call uses a fresh ClientContext, since a context serves one RPC only.
 */
#include "quarn/coordinator/router/cluster_service.h"

#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <atomic>

#include "quarn/coordinator/router/testing/router_testing.h"

namespace quarn::router {
namespace {

using testing::FixedRing;

// The cluster service on a real server, in cluster mode (hop check and epoch header included).
class ClusterServiceTest : public ::testing::Test {
 protected:
  // The lambda captures this and reads epoch_ only when called; epoch_ is declared before guard_,
  // so it already exists.
  ClusterServiceTest()
      : guard_(GuardOptions{.token_check = nullptr, .epoch = [this] { return epoch_.load(); }}) {}

  // Call after filling ring_, tokens_ and epoch_. Edits made after Serve still reach the service,
  // because it reads them through the pointer and lambdas.
  void Serve() {
    ClusterSource source;
    source.ring = &ring_;
    source.node_tokens = [this] { return tokens_; };
    source.epoch = [this] { return epoch_.load(); };
    source.node_id = "n1";
    service_ = std::make_unique<ClusterService>(std::move(source), guard_);
    server_ = std::make_unique<testing::TestServer>(*service_);
    stub_ = cache::ClusterService::NewStub(
        grpc::CreateChannel(server_->Address(), grpc::InsecureChannelCredentials()));
  }

  // Declared before service_ and server_, so it is destroyed after them; the service holds a
  // pointer to it.
  FixedRing ring_;
  std::map<std::string, std::vector<uint32_t>> tokens_;
  std::atomic<uint64_t> epoch_{0};
  CallGuard guard_;
  std::unique_ptr<ClusterService> service_;
  std::unique_ptr<testing::TestServer> server_;
  std::unique_ptr<cache::ClusterService::Stub> stub_;
};

TEST_F(ClusterServiceTest, TopologyListsEveryNodeAndTokensOfActiveOnes) {
  ring_.AddNode("n1", "10.0.0.1:9000");
  ring_.AddNode("n2", ":9000", ring::NodeStatus::kJoining);
  ring_.AddNode("n3", "10.0.0.3:9000");
  tokens_ = {{"n1", {5, 900, 70000}}, {"n3", {12}}};
  epoch_ = 77;
  Serve();

  grpc::ClientContext ctx;
  cache::Empty req;
  cache::ClusterTopology topology;
  ASSERT_TRUE(stub_->GetClusterTopology(&ctx, req, &topology).ok());

  EXPECT_EQ(topology.epoch(), 77u);
  ASSERT_EQ(topology.nodes_size(), 3);
  // Insertion order and id order both put n2 second.
  const cache::NodeInfo& joining = topology.nodes(1);
  EXPECT_EQ(joining.id(), "n2");
  EXPECT_EQ(joining.address(), ":9000");
  EXPECT_EQ(joining.listen_address(), ":9000");
  EXPECT_EQ(joining.status(), cache::NODE_STATUS_JOINING);
  EXPECT_EQ(joining.joined_at(), 1'700'000'001u);
  EXPECT_EQ(joining.weight(), 0.0);
  EXPECT_EQ(topology.ring_config().replication_factor(), 1);
  // tokens_ names only n1 and n3, so there are two entries. n1 comes first because std::map sorts
  // by id.
  ASSERT_EQ(topology.ring_config().node_tokens_size(), 2);
  const cache::NodeTokens& first = topology.ring_config().node_tokens(0);
  EXPECT_EQ(first.node_id(), "n1");
  EXPECT_EQ(std::vector<uint32_t>(first.tokens().begin(), first.tokens().end()),
            (std::vector<uint32_t>{5, 900, 70000}));
  // The epoch comes back as decimal text in the server's initial metadata, which the context holds
  // once the call has finished.
  auto header = ctx.GetServerInitialMetadata().find("x-ring-epoch");
  ASSERT_NE(header, ctx.GetServerInitialMetadata().end());
  EXPECT_EQ(std::string(header->second.data(), header->second.size()), "77");
}

// The service reads the ring and the epoch at each call, so the node and epoch set after the first
// call show in the second answer.
TEST_F(ClusterServiceTest, StateOfAnEmptyRing) {
  Serve();
  grpc::ClientContext ctx;
  cache::Empty req;
  cache::ClusterState state;
  ASSERT_TRUE(stub_->GetClusterState(&ctx, req, &state).ok());
  EXPECT_EQ(state.nodes_size(), 0);
  EXPECT_EQ(state.epoch(), 0u);

  ring_.AddNode("n1", "10.0.0.1:9000");
  epoch_ = 5;
  grpc::ClientContext again;
  ASSERT_TRUE(stub_->GetClusterState(&again, req, &state).ok());
  ASSERT_EQ(state.nodes_size(), 1);
  EXPECT_EQ(state.nodes(0).status(), cache::NODE_STATUS_ACTIVE);
  EXPECT_EQ(state.epoch(), 5u);
}

}  // namespace
}  // namespace quarn::router
