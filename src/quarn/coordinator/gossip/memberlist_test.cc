/*
 * Checks how the cluster address and seeds become settings, which texts ParsePort takes, and a
 * Memberlist's lifecycle through its log records and states. Log records are read back through a
 * capture, failures are injected with FakeTransport, which hands the store's Inbound back to the
 * test, and a lookup function that blocks shows that Stop cancels a hanging seed lookup. Each test
 * builds its own Memberlist through NewMemberlist, as the node would.
 */
#include "quarn/coordinator/gossip/memberlist.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "quarn/coordinator/gossip/testing/sim_testing.h"
#include "quarn/coordinator/kv/log_adapter.h"
#include "support/log_capture.h"

namespace quarn::gossip {
namespace {

using namespace std::chrono_literals;

TEST(NewMemberlistConfig, SplitsTheClusterAddress) {
  struct Case {
    const char* addr;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {":7000", "0.0.0.0", 7000},           // empty host: every interface
      {"10.0.0.5:7946", "10.0.0.5", 7946},
      {"[::1]:7000", "::1", 7000},
      {"node.local:7946", "node.local", 7946},
      {"10.0.0.5", "", 0},                  // no port: the split fails
      {"::1:7000", "", 0},                  // too many colons
      {"10.0.0.5:http", "10.0.0.5", 0},     // the port is no number
      {"", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    // The seeds are given out of order to show that they are kept as passed, never sorted or
    // deduplicated.
    MemberlistConfig cfg = NewMemberlistConfig("n1", c.addr, {"s2:7946", "s1:7946"});
    EXPECT_EQ(cfg.bind_addr, c.host);
    EXPECT_EQ(cfg.bind_port, c.port);
    EXPECT_EQ(cfg.node_name, "n1");
    EXPECT_EQ(cfg.join_members, (std::vector<std::string>{"s2:7946", "s1:7946"}));
    EXPECT_FALSE(cfg.abort_if_join_fails);
    EXPECT_FALSE(cfg.randomize_node_name);
    // The cluster address never sets the timings, so these four checks see ApplyDefaults' values
    // in every case.
    EXPECT_EQ(cfg.gossip_interval, 200ms);
    EXPECT_EQ(cfg.gossip_nodes, 3);
    EXPECT_EQ(cfg.push_pull_interval, 30s);
    EXPECT_EQ(cfg.leave_timeout, 5s);
  }
}

// Covers both branches of each check: a negative and a zero value are replaced, while positive
// ones (7 nodes, 1 s) are kept.
TEST(MemberlistConfig, ApplyDefaultsOnlyWhereUnsetOrNegative) {
  MemberlistConfig cfg;
  cfg.gossip_interval = -1ms;
  cfg.gossip_nodes = 7;
  cfg.push_pull_interval = 0ms;
  cfg.leave_timeout = 1s;
  cfg.ApplyDefaults();
  EXPECT_EQ(cfg.gossip_interval, kDefaultGossipInterval);
  EXPECT_EQ(cfg.gossip_nodes, 7);
  EXPECT_EQ(cfg.push_pull_interval, kDefaultPushPullInterval);
  EXPECT_EQ(cfg.leave_timeout, 1s);
}

TEST(MemberlistConfig, ToKVConfig) {
  MemberlistConfig cfg = NewMemberlistConfig("n1", ":7946", {"seed:7946"});
  KVConfig kv = cfg.ToKVConfig();
  EXPECT_EQ(kv.node_name, "n1");
  EXPECT_EQ(kv.join_members, cfg.join_members);
  EXPECT_EQ(kv.stream_timeout, 10s);
  EXPECT_EQ(kv.retransmit_mult, 4);
  EXPECT_EQ(kv.leave_timeout, 5s);
  EXPECT_EQ(kv.gossip_interval, 200ms);
  EXPECT_EQ(kv.gossip_nodes, 3);
  EXPECT_EQ(kv.push_pull_interval, 30s);
  EXPECT_EQ(kv.bind_addrs, (std::vector<std::string>{"0.0.0.0"}));
  EXPECT_EQ(kv.bind_port, 7946);
  ASSERT_EQ(kv.codecs.size(), 1u);
  EXPECT_EQ(kv.codecs[0]->Id(), "ringDesc");
  // What the node leaves unset stays unset.
  EXPECT_EQ(kv.dead_node_reclaim_time, 0ms);
  EXPECT_EQ(kv.advertise_addr, "");
  EXPECT_EQ(kv.max_join_retries, 0);
  EXPECT_FALSE(kv.frame_key.has_value());
}

TEST(ParsePort, DecimalNumbersOnly) {
  struct Case {
    const char* text;
    std::optional<int> want;
  };
  // "-1" and "0" are accepted because ParsePort checks only the int range; "007" reads as 7, while
  // a leading space, a doubled sign, a bare sign and a number beyond int all fail.
  const Case cases[] = {
      {"7946", 7946}, {"0", 0}, {"+80", 80}, {"-1", -1}, {"007", 7},
      {"", std::nullopt}, {"http", std::nullopt}, {"80a", std::nullopt}, {" 80", std::nullopt},
      {"--1", std::nullopt}, {"99999999999", std::nullopt}, {"+", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParsePort(c.text);
    // A failed parse maps to nullopt so that one comparison covers both success and failure cases.
    EXPECT_EQ(r ? std::optional<int>(*r) : std::nullopt, c.want);
  }
}

// A transport whose start can be made to fail, and that can report a failure afterwards.
class FakeTransport final : public Transport {
 public:
  // inbound receives the store's Inbound on a successful Start, which lets a test call OnFailure
  // as if the transport itself had failed.
  explicit FakeTransport(bool fail_start, Inbound** inbound) : fail_start_(fail_start), inbound_(inbound) {}
  kav::Result<std::string> Start(Inbound& inbound) override {
    // A failing start returns before recording the Inbound, so the test's pointer stays null.
    if (fail_start_) return kav::Fail("address already in use");
    *inbound_ = &inbound;
    return std::string("127.0.0.1:1");
  }
  // stops counts Stop calls so a test can prove the transport of a failed store was never stopped.
  void Stop() override { ++stops; }
  void SendPacket(const std::string&, std::string) override {}
  void SendStream(const std::string&, std::string) override {}
  int stops = 0;

 private:
  bool fail_start_;
  Inbound** inbound_;
};

TEST(Memberlist, LifecycleAndItsRecords) {
  kv::StructuredLogAdapter logger;
  kav::testing::LogCapture capture;
  prometheus::Registry registry;
  testing::DataDir dir;
  // A path too long to live inside its string: the record must not read it after it moved on.
  const std::string members_file = dir.MembersFile(std::string(64, 'n'));
  MemberlistOptions options;
  options.members_file = members_file;
  // Port 0 lets the transport pick a free port; Start succeeds even though the seed at port 1 may
  // never answer, because the join runs in the background.
  auto ml = NewMemberlist("n1", "127.0.0.1:0", {"127.0.0.1:1"}, logger, &registry, std::move(options));
  ASSERT_TRUE(ml) << ml.error().What();
  auto init = capture.WithMessage("Memberlist gossip service initialized");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["node_name"], "n1");
  // Reading the path back from the record proves the settings value still pointed at valid strings
  // when the record was written.
  EXPECT_EQ(init[0]["config"]["members_file"], members_file);
  EXPECT_EQ(init[0]["config"]["retransmit_mult"], 4);
  EXPECT_EQ(init[0]["config"]["bind_addrs"], nlohmann::json::array({"127.0.0.1"}));
  // NewMemberlist builds the store but starts nothing, so it is still New.
  EXPECT_EQ((*ml)->GetKV().State(), ServiceState::kNew);

  ASSERT_TRUE((*ml)->Start(*kav::Background()));
  auto started = capture.WithMessage("Memberlist gossip service started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["join_members"], nlohmann::json::array({"127.0.0.1:1"}));
  EXPECT_EQ(started[0]["bind_addr"], "127.0.0.1");
  // The record shows the configured port 0, not the port the transport actually bound, because
  // Start logs cfg_.bind_port.
  EXPECT_EQ(started[0]["bind_port"], 0);
  EXPECT_EQ((*ml)->GetKV().State(), ServiceState::kRunning);

  // The client reads and writes the ring.
  auto before = (*ml)->Client().Get(*kav::Background(), "ring");
  ASSERT_TRUE(before);
  // Nothing has been written to the key "ring" yet, so Get succeeds with a null value.
  EXPECT_EQ(*before, nullptr);

  ASSERT_TRUE((*ml)->Stop(*kav::Background()));
  EXPECT_EQ(capture.WithMessage("Memberlist KV stopped").size(), 1u);
  EXPECT_EQ((*ml)->GetKV().State(), ServiceState::kTerminated);
}

// The first block fails at construction (unknown codec); the second constructs fine and fails at
// Start, where both the memberlist's and the store's prefixes are added.
TEST(Memberlist, FailuresAreWrapped) {
  kv::StructuredLogAdapter logger;
  {
    MemberlistOptions options;
    options.client_codec = "notACodec";
    auto ml = NewMemberlist("n1", "127.0.0.1:0", {}, logger, nullptr, std::move(options));
    ASSERT_FALSE(ml);
    // rfind with position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(ml.error().What().rfind("failed to create memberlist client: ", 0), 0u) << ml.error().What();
  }
  {
    Inbound* inbound = nullptr;
    MemberlistOptions options;
    options.transport = std::make_unique<FakeTransport>(true, &inbound);
    auto ml = NewMemberlist("n1", "127.0.0.1:0", {}, logger, nullptr, std::move(options));
    ASSERT_TRUE(ml);
    auto r = (*ml)->Start(*kav::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(),
              "failed to start memberlist: failed to start gossip transport: address already in use");
  }
}

// A name server that never answers must not hold up Stop: the seed lookup runs under the store's
// own context, which Stop cancels.
TEST(Memberlist, StopCutsAHangingSeedLookupShort) {
  kav::testing::LogCapture capture;  // the cut-short lookup is logged as a failure
  kv::StructuredLogAdapter logger;
  std::atomic<bool> entered{false};
  std::atomic<bool> cancelled{false};
  MemberlistOptions options;
  // The lookup blocks until its context ends, then records whether the end was a cancellation
  // rather than a deadline.
  options.lookup = [&](const kav::Context& ctx, const std::string&) -> kav::Result<std::vector<std::string>> {
    entered = true;
    ctx.Wait();
    cancelled = ctx.Err() && kav::Is(*ctx.Err(), kav::ErrCanceled());
    return kav::Fail("cut short");
  };
  auto ml = NewMemberlist("n1", "127.0.0.1:0", {"seed.example:7946"}, logger, nullptr, std::move(options));
  ASSERT_TRUE(ml);
  ASSERT_TRUE((*ml)->Start(*kav::Background()));
  // Polls for up to 10 s until the joiner has entered the lookup, so Stop runs while the lookup is
  // hanging.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(entered);
  ASSERT_TRUE((*ml)->Stop(*kav::Background()));
  EXPECT_TRUE(cancelled) << "the lookup ran into its own time-out instead of being cancelled by Stop";
}

TEST(Memberlist, StopOfAFailedStoreSkipsAndSucceeds) {
  kav::testing::LogCapture capture;
  kv::StructuredLogAdapter logger;
  Inbound* inbound = nullptr;
  auto transport = std::make_unique<FakeTransport>(false, &inbound);
  FakeTransport* fake = transport.get();
  MemberlistOptions options;
  options.transport = std::move(transport);
  auto ml = NewMemberlist("n1", "127.0.0.1:0", {}, logger, nullptr, std::move(options));
  ASSERT_TRUE(ml);
  ASSERT_TRUE((*ml)->Start(*kav::Background()));
  ASSERT_NE(inbound, nullptr);
  // Calling OnFailure through the captured Inbound stands for the transport losing its listener
  // after a good start; the store moves to Failed and logs the error.
  inbound->OnFailure(kav::Error("listener gone"));
  EXPECT_EQ((*ml)->GetKV().State(), ServiceState::kFailed);
  EXPECT_TRUE(capture.Contains("gossip transport failed: listener gone"));

  // Stop returns success without touching the store: no transport Stop, and the state stays
  // Failed.
  EXPECT_TRUE((*ml)->Stop(*kav::Background()));
  auto skipped = capture.WithMessage("Memberlist in Failed state, skipping Stop to avoid transport recreation");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["level"], "debug");
  EXPECT_EQ(fake->stops, 0);
  EXPECT_EQ((*ml)->GetKV().State(), ServiceState::kFailed);
}

}  // namespace
}  // namespace quarn::gossip
