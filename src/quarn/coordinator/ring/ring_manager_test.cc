#include "quarn/coordinator/ring/ring_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "quarn/common/metrics.h"
#include "quarn/coordinator/ring/testing/ring_testing.h"
#include "quarn/coordinator/ring/tokens_file.h"
#include "support/blocking_call.h"
#include "support/log_capture.h"

namespace quarn::ring::testing {
namespace {

std::vector<uint32_t> TokensOf(const proto::Desc& desc, const std::string& id) {
  const auto& tokens = desc.instances().at(id).tokens();
  return {tokens.begin(), tokens.end()};
}

TEST(NodeStatusOf, MapsEveryState) {
  EXPECT_EQ(NodeStatusOf(proto::ACTIVE), NodeStatus::kActive);
  EXPECT_EQ(NodeStatusOf(proto::LEAVING), NodeStatus::kLeaving);
  EXPECT_EQ(NodeStatusOf(proto::PENDING), NodeStatus::kJoining);
  EXPECT_EQ(NodeStatusOf(proto::JOINING), NodeStatus::kJoining);
  EXPECT_EQ(NodeStatusOf(proto::LEFT), NodeStatus::kDown);
  EXPECT_EQ(NodeStatusText(NodeStatus::kJoining), "joining");
  EXPECT_EQ(NodeStatusText(static_cast<NodeStatus>(9)), "unknown");
}

// First start: no tokens file, 512 new tokens, the file written with them, the gauge set, the move
// to ACTIVE; a restart registers with exactly the tokens of the file.
TEST_F(RingTest, FirstStartPersistsNewTokensAndARestartReusesThem) {
  const LifecyclerConfig cfg = ConfigFor("node-a");
  std::vector<uint32_t> first_tokens;
  {
    kav::testing::LogCapture log;
    auto rm = StartNode("node-a");
    ASSERT_TRUE(rm->IsReady());
    auto desc = StoredDesc();
    ASSERT_NE(desc, nullptr);
    first_tokens = TokensOf(*desc, "node-a");
    ASSERT_EQ(first_tokens.size(), 512u);
    EXPECT_TRUE(std::is_sorted(first_tokens.begin(), first_tokens.end()));

    auto file = ReadTokensFile(cfg.tokens_file_path);
    ASSERT_TRUE(file) << file.error().What();
    EXPECT_EQ(*file, first_tokens);
    EXPECT_EQ(common::Metrics().cluster_tokens_owned.Value(), 512);

    ASSERT_EQ(KvRecords(log, "failed to load persisted tokens, will generate new ones").size(), 1u);
    EXPECT_EQ(KvRecords(log, "failed to load persisted tokens, will generate new ones")[0]["level"], "warn");
    EXPECT_TRUE(KvRecords(log, "failed to load persisted tokens, will generate new ones")[0].contains("error"));
    EXPECT_EQ(KvRecords(log, "generated new tokens")[0]["count"], 512);
    EXPECT_EQ(KvRecords(log, "tokens persisted")[0]["path"], cfg.tokens_file_path);
    ASSERT_TRUE(WaitUntil([&] { return !KvRecords(log, "transitioned to ACTIVE state").empty(); }));

    // The node owns every key, and the epoch is that of "node-a:0:512;".
    EXPECT_TRUE(rm->IsLocal("some/key"));
    EXPECT_EQ(rm->GetNode("some/key")->id, "node-a");
    EXPECT_EQ(rm->GetNode("some/key")->address, "node-a:9000");
    ASSERT_TRUE(WaitUntil([&] { return rm->GetEpoch() == 0x0c769f9fa89a62ecull; }));
    ASSERT_TRUE(WaitUntil([&] { return !KvRecords(log, "ring epoch updated").empty(); }));
    EXPECT_EQ(KvRecords(log, "node joined")[0]["node_id"], "node-a");

    StopNode(*rm);
    EXPECT_EQ(rm->GetState(), proto::LEFT);
    EXPECT_FALSE(StoredDesc()->instances().contains("node-a")) << "the instance stays after Stop";
  }
  {
    kav::testing::LogCapture log;
    auto rm = StartNode("node-a", /*seed=*/99);
    EXPECT_EQ(TokensOf(*StoredDesc(), "node-a"), first_tokens);
    ASSERT_EQ(KvRecords(log, "loaded persisted tokens").size(), 1u);
    EXPECT_EQ(KvRecords(log, "loaded persisted tokens")[0]["count"], 512);
    StopNode(*rm);
  }
}

TEST_F(RingTest, TokensComeFromTheFileElseTheRingElseAreNew) {
  LifecyclerConfig cfg = ConfigFor("node-a");
  ASSERT_TRUE(CreateTokensDirectory(std::filesystem::path(cfg.tokens_file_path).parent_path()));

  // A file whose tokens are not ascending is read sorted.
  std::ofstream(cfg.tokens_file_path) << R"({"tokens":[30,10,20]})";
  {
    auto rm = StartNode("node-a");
    EXPECT_EQ(TokensOf(*StoredDesc(), "node-a"), (std::vector<uint32_t>{10, 20, 30}));
    StopNode(*rm);
  }

  // An empty file: the tokens the ring still holds for the node (left there by a run that kept
  // its instance, as a crash would).
  {
    LifecyclerConfig keep = cfg;
    keep.unregister_on_shutdown = false;
    std::ofstream(cfg.tokens_file_path, std::ios::trunc) << R"({"tokens":[5]})";
    auto rm = NewNode(keep);
    ASSERT_TRUE(rm->Start(*kav::Background()));
    ASSERT_TRUE(rm->WaitReady(*kav::WithTimeout(kav::Background(), 10s)));
    StopNode(*rm);
    ASSERT_TRUE(StoredDesc()->instances().contains("node-a"));
  }
  std::ofstream(cfg.tokens_file_path, std::ios::trunc) << R"({"tokens":[]})";
  {
    kav::testing::LogCapture log;
    auto rm = StartNode("node-a");
    EXPECT_EQ(TokensOf(*StoredDesc(), "node-a"), (std::vector<uint32_t>{5}));
    EXPECT_EQ(KvRecords(log, "no persisted tokens found, will generate new ones").size(), 1u);
    EXPECT_EQ(KvRecords(log, "reusing existing tokens")[0]["count"], 1);
    EXPECT_EQ(ReadTokensFile(cfg.tokens_file_path).value(), (std::vector<uint32_t>{5}));
    StopNode(*rm);
  }

  // Neither: new tokens that avoid every token another instance holds.
  std::filesystem::remove(cfg.tokens_file_path);
  {
    LifecyclerConfig small = ConfigFor("node-b");
    small.num_tokens = 3;
    auto other = StartNode("node-c");
    const std::vector<uint32_t> taken = TokensOf(*StoredDesc(), "node-c");
    auto rm = NewNode(small);
    ASSERT_TRUE(rm->Start(*kav::Background()));
    const std::vector<uint32_t> mine = TokensOf(*StoredDesc(), "node-b");
    ASSERT_EQ(mine.size(), 3u);
    for (uint32_t t : mine) EXPECT_FALSE(std::binary_search(taken.begin(), taken.end(), t));
    StopNode(*rm);
    StopNode(*other);
  }
}

// With its only instance's heartbeat stale, the ring names no owner; after ten minutes without a
// heartbeat the instance is forgotten.
TEST_F(RingTest, AStaleRingNamesNoOwnerAndForgetsTheInstanceLater) {
  LifecyclerConfig cfg = ConfigFor("node-a");
  cfg.ring_config.heartbeat_period = 1h;  // no heartbeat during the test after the move to ACTIVE
  auto rm = NewNode(cfg);
  ASSERT_TRUE(rm->Start(*kav::Background()));
  ASSERT_TRUE(rm->WaitReady(*kav::WithTimeout(kav::Background(), 10s)));
  // Ready is the instance's own state; the ring's view of it follows through the store's watch.
  ASSERT_TRUE(WaitUntil([&] { return rm->GetActiveNodes().size() == 1; }));
  ASSERT_EQ(rm->GetAllNodes().size(), 1u);
  EXPECT_TRUE(rm->IsNodeAvailable("node-a"));

  clock_.Advance(61s);
  EXPECT_FALSE(rm->IsLocal("k"));
  auto node = rm->GetNode("k");
  ASSERT_FALSE(node);
  EXPECT_TRUE(node.error().What().starts_with("failed to get node for key: ")) << node.error().What();
  EXPECT_FALSE(rm->GetPrimaryNode("k"));
  EXPECT_TRUE(rm->GetAllNodes().empty());
  EXPECT_TRUE(rm->GetActiveNodes().empty());
  EXPECT_TRUE(rm->GetNodeTokens().empty());
  EXPECT_EQ(rm->HealthyInstancesCount(), 1u);
  EXPECT_EQ(rm->GetNodeStatus("node-a").status, NodeStatus::kActive);
  EXPECT_FALSE(rm->GetNodeStatus("node-a").error);

  clock_.Advance(10min);
  EXPECT_EQ(rm->HealthyInstancesCount(), 0u);
  auto status = rm->GetNodeStatus("node-a");
  EXPECT_EQ(status.status, NodeStatus::kDown);  // down, and why
  ASSERT_TRUE(status.error);
  EXPECT_EQ(status.error->What(), "node node-a not found: instance not found in the ring");
  EXPECT_FALSE(rm->IsNodeAvailable("node-a"));
  StopNode(*rm);
}

TEST_F(RingTest, AnnounceLeavingSetsLeavingAndHonoursItsContext) {
  kav::testing::LogCapture log;
  auto rm = StartNode("node-a");
  // The context ends once the state changed, while the call waits for the propagation (a short
  // deadline could pass before the state change on a loaded host, and fail that instead).
  auto ctx = kav::WithCancel(kav::Background());
  kav::testing::BlockingCall<kav::Result<void>> leaving([&] { return rm->AnnounceLeaving(*ctx); });
  ASSERT_TRUE(WaitUntil([&] { return !KvRecords(log, "announced leaving, waiting for propagation").empty(); },
                        10s, "the wait for the propagation"));
  ctx->Cancel();
  auto left = leaving.Result();
  ASSERT_TRUE(left.has_value()) << "the wait for the propagation ignored its context";
  ASSERT_FALSE(*left);
  EXPECT_TRUE(kav::Is(left->error(), kav::ErrCanceled()));
  EXPECT_EQ(rm->GetState(), proto::LEAVING);
  EXPECT_EQ(StoredDesc()->instances().at("node-a").state(), proto::LEAVING);
  EXPECT_FALSE(rm->IsReady());
  EXPECT_EQ(KvRecords(log, "announced leaving, waiting for propagation").size(), 1u);
  // A LEAVING node owns nothing but is still the primary of its keys, once the ring's watch has
  // delivered the change.
  ASSERT_TRUE(WaitUntil([&] { return rm->GetAllNodes().at(0).status == NodeStatus::kLeaving; }, 10s,
                        "the ring shows the node leaving"));
  EXPECT_FALSE(rm->GetNode("k"));
  EXPECT_EQ(rm->GetPrimaryNode("k")->id, "node-a");

  ASSERT_TRUE(rm->AnnounceLeaving(*kav::Background()));
  StopNode(*rm);
  auto after = rm->AnnounceLeaving(*kav::Background());
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().What().starts_with("failed to transition to LEAVING: ")) << after.error().What();
}

// The replicated store orders two versions of one instance by its version alone, so every write of
// the instance must raise it, a registration after a removal included.
TEST_F(RingTest, EveryWriteOfTheInstanceRaisesItsVersion) {
  auto version = [&] { return StoredDesc()->instances().at("node-a").version(); };
  uint64_t last = 0;
  {
    auto rm = StartNode("node-a");
    last = version();
    ASSERT_TRUE(WaitUntil([&] { return version() > last; })) << "a heartbeat kept the version";
    last = version();
    // Its whole propagation wait (a short deadline could pass before the state change).
    ASSERT_TRUE(rm->AnnounceLeaving(*kav::Background()));
    ASSERT_EQ(StoredDesc()->instances().at("node-a").state(), proto::LEAVING);
    EXPECT_GT(version(), last) << "a state change kept the version";
    last = version();
    EXPECT_FALSE(rm->Start(*kav::Background())) << "a second Start must be refused";
    StopNode(*rm);
  }
  // The removal itself is the store's to version; the next registration, a second of the clock
  // later, must come above every version the instance had.
  clock_.Advance(1s);
  auto rm = StartNode("node-a");
  EXPECT_GT(version(), last);
  StopNode(*rm);
}

TEST_F(RingTest, StartFailuresAndStopWithoutStart) {
  {
    auto rm = NewNode(ConfigFor("node-a"));
    kav::testing::BlockingCall<kav::Result<void>> leaving([&] { return rm->AnnounceLeaving(*kav::Background()); });
    ASSERT_TRUE(leaving.WaitUntilBlocked());
    EXPECT_TRUE(rm->Stop(*kav::Background())) << "Stop before Start must succeed";
    auto left = leaving.Result();
    ASSERT_TRUE(left.has_value()) << "a state change waited for a lifecycler that never ran";
    ASSERT_FALSE(*left);
    EXPECT_EQ(left->error().What(), "failed to transition to LEAVING: lifecycler is not running");
    EXPECT_FALSE(rm->Start(*kav::Background())) << "Start after Stop must be refused";
  }
  // The data directory is a file: the tokens directory cannot be made.
  std::ofstream(root_ / "blocked") << "x";
  LifecyclerConfig cfg;
  ASSERT_TRUE(SetupLifecyclerConfig("node-a", "a:1", (root_ / "blocked").string(), &cfg));
  auto rm = NewNode(cfg);
  auto started = rm->Start(*kav::Background());
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().What().starts_with("failed to create tokens directory " +
                                                  (root_ / "blocked" / "coordinator").string() + ": "))
      << started.error().What();
  EXPECT_TRUE(rm->Stop(*kav::Background()));
  EXPECT_EQ(StoredDesc(), nullptr) << "nothing registered";
}

TEST_F(RingTest, WaitReadyEndsWithItsContext) {
  auto rm = NewNode(ConfigFor("node-a"));
  auto waited = rm->WaitReady(*kav::WithTimeout(kav::Background(), 60ms));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(kav::Is(waited.error(), kav::ErrDeadlineExceeded()));
}

TEST_F(RingTest, AnAddresslessOwnerIsAnError) {
  LifecyclerConfig cfg = ConfigFor("node-a");
  cfg.instance_addr = "";
  auto rm = NewNode(cfg);
  ASSERT_TRUE(rm->Start(*kav::Background()));
  ASSERT_TRUE(rm->WaitReady(*kav::WithTimeout(kav::Background(), 10s)));
  EXPECT_EQ(rm->GetNode("k").error().What(), "node node-a has no address configured");
  EXPECT_TRUE(rm->IsLocal("k"));
  StopNode(*rm);
}

}  // namespace
}  // namespace quarn::ring::testing
