// Three kav processes A, B, C (node0..2) over moto in re-signing mode, B and C naming only A as
// their seed and A none (the first node bootstraps), and a node away from them: stopped (SIGSTOP)
// past or short of the ring's heartbeat time-out, restarted on its data, or started while its only
// seed is stopped. Whatever the outage, once a write was acknowledged no node serves what it
// replaced, and the cluster forms again by itself. outage_driver.py is the client (boto3, one
// attempt per request).
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/kav_process.h"
#include "quarn/coordinator/ring/config.h"
#include "support/moto_server.h"
#include "support/run_process.h"

namespace kav::e2e {
namespace {

using namespace std::chrono_literals;
using testing::MotoServer;

constexpr int kNodes = 3;
constexpr int kA = 0, kB = 1, kC = 2;
constexpr char kBucket[] = "e2e-outage";

std::string Join(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) joined += (joined.empty() ? "" : ",") + item;
  return joined;
}

class ClusterOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::FindInPath("moto_server").empty()) GTEST_SKIP() << "moto_server is needed";
    auto moto = MotoServer::Start();
    ASSERT_TRUE(moto.has_value()) << moto.error().What();
    moto_ = std::move(*moto);
    // kav takes only some upstream hosts, localhost one of them.
    upstream_ = moto_->endpoint();
    upstream_.replace(upstream_.find("127.0.0.1"), 9, "localhost");
    ASSERT_FALSE(dir_.path().empty());
    for (int i = 0; i < kNodes; ++i) {
      gossip_ports_[i] = FreePort();
      grpc_ports_[i] = FreePort();
      http_ports_[i] = FreePort();
    }
  }
  void TearDown() override {
    for (auto& node : nodes_) {
      if (node) node->Signal(SIGCONT);  // a stopped process ignores SIGTERM
      node.reset();
    }
    moto_.reset();
  }

  // Node i on its data directory and ports (the same on a restart). A logs at debug: its routing
  // records tell where each cache key lives.
  void StartNode(int i) {
    const std::string id = "node" + std::to_string(i);
    KavProcess::Options options;
    options.config_yaml = ClusterKavConfig(upstream_, id, dir_.path() / id, gossip_ports_[i],
                                           grpc_ports_[i], i == kA ? std::vector<int>{} : std::vector<int>{gossip_ports_[kA]});
    options.env = {{"AWS_ACCESS_KEY_ID", moto_->access_key()}, {"AWS_SECRET_ACCESS_KEY", moto_->secret_key()}};
    options.port = http_ports_[i];
    if (i == kA) options.extra_args = {"--log-level", "debug"};
    auto started = KavProcess::Start(dir_.path(), std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error().What();
    nodes_[i] = std::move(*started);
  }

  // Runs one phase of outage_driver.py against every node started; whether it found all it wanted.
  // A failure prints what the driver found and the nodes' warnings.
  bool Drive(const std::string& phase, const std::vector<std::string>& keys, std::vector<std::string> extra = {}) {
    std::vector<std::string> endpoints;
    for (const auto& node : nodes_) {
      if (node) endpoints.push_back(node->url());
    }
    std::vector<std::string> args = {testing::FindInPath("python3"), testing::SourcePath("tests/e2e/outage_driver.py"),
                                     phase, "--endpoints", Join(endpoints), "--keys", Join(keys), "--bucket", kBucket,
                                     "--access-key", moto_->access_key(), "--secret-key", moto_->secret_key(),
                                     "--region", MotoServer::kRegion};
    args.insert(args.end(), extra.begin(), extra.end());
    const testing::ProcessResult r = testing::RunProcess(args, {}, std::chrono::seconds(300));
    EXPECT_EQ(r.exit_code, 0) << phase << " " << Join(extra) << "\n" << r.out << r.err << Warnings();
    return r.exit_code == 0;
  }

  // The warnings and errors every running node logged: each message once, with its count and its
  // first record.
  std::string Warnings() const {
    std::ostringstream out;
    for (int i = 0; i < kNodes; ++i) {
      if (!nodes_[i]) continue;
      std::map<std::string, std::pair<int, std::string>> seen;
      for (const nlohmann::json& record : nodes_[i]->Records()) {
        const std::string level = record.value("level", "");
        if (level != "warn" && level != "error") continue;
        auto [it, first] = seen.try_emplace(record.value("message", ""), 0, record.dump());
        ++it->second.first;
      }
      out << "node" << i << "'s warnings:\n";
      for (const auto& [message, first] : seen) out << "  " << first.first << " x " << first.second << "\n";
    }
    return out.str();
  }

  // Of `keys` (objects of kBucket), those whose metadata and tombstone A routed to `node_id`, as
  // A's records tell: a write must reach that node for them (a tombstone elsewhere would hide the
  // node's old copy).
  std::vector<std::string> OwnedBy(const std::string& node_id, const std::vector<std::string>& keys) const {
    std::set<std::string> routed;
    for (const nlohmann::json& record : nodes_[kA]->Records()) {
      if (record.value("message", "") == "Successfully routed to node" && record.value("node_id", "") == node_id) {
        routed.insert(record.value("key", ""));
      }
    }
    std::vector<std::string> owned;
    for (const std::string& key : keys) {
      const std::string object = std::string(kBucket) + "|" + key;
      if (routed.contains("meta|" + object) && routed.contains("tomb|" + object)) owned.push_back(key);
    }
    return owned;
  }

  std::unique_ptr<MotoServer> moto_;
  std::string upstream_;
  TempDir dir_;
  std::array<int, kNodes> gossip_ports_{}, grpc_ports_{}, http_ports_{};
  std::array<std::unique_ptr<KavProcess>, kNodes> nodes_;
};

std::vector<std::string> Keys(const std::string& prefix, int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back(prefix + "-" + std::to_string(i));
  return keys;
}

// The owner B of cached objects stopped while they are written (version 2) through A and C;
// reads through every node from the moment B goes on must serve what was written.
struct StopCase {
  const char* name;
  std::chrono::seconds stop;
  std::vector<double> writes_at;  // seconds into the stop, one write each
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StoppedOwner : public ClusterOutage, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StoppedOwner, ServesNoObjectAWriteReplacedOnceItGoesOn) {
  const StopCase& c = GetParam();
  for (int i = 0; i < kNodes; ++i) ASSERT_NO_FATAL_FAILURE(StartNode(i));
  ASSERT_TRUE(Drive("formed", {}, {"--nodes", "3"}));
  const std::vector<std::string> candidates = Keys("stop", 120);
  ASSERT_TRUE(Drive("fill", candidates, {"--through", "0"}));
  std::vector<std::string> on_b = OwnedBy("node1", candidates);
  ASSERT_GE(on_b.size(), c.writes_at.size()) << "too few objects live on node B\n" << Warnings();
  on_b.resize(c.writes_at.size());

  std::string writes_at;
  for (double t : c.writes_at) writes_at += (writes_at.empty() ? "" : ",") + std::to_string(t);
  Drive("stopped-writes", on_b,
        {"--pid", std::to_string(nodes_[kB]->pid()), "--stop-for", std::to_string(c.stop.count()), "--writes-at",
         writes_at, "--through", "0,2", "--version", "2", "--read-for", "4"});
}

// Past the heartbeat time-out the ring names no owner for B's keys: writes from then on must still
// reach B, or make it check what it holds. No setting shortens the time-out (a minute at the
// least), so this case stops B a little longer than that.
constexpr auto kStale = std::chrono::duration_cast<std::chrono::seconds>(quarn::ring::kMinHeartbeatTimeout);

INSTANTIATE_TEST_SUITE_P(
    Stops, StoppedOwner,
    ::testing::Values(
        // Longer than the call bound and the RPC keep-alive's wait: the writers keep the
        // invalidations for B, which must not serve its copies before it has them.
        StopCase{"ShortOfTheHeartbeatTimeOut", 14s, {1, 2, 3, 4}},
        // The first writes to reach B's keys come after the time-out: no writer has cut B off yet.
        StopCase{"PastTheHeartbeatTimeOut", kStale + 12s,
                 {kStale.count() + 3.0, kStale.count() + 4.0, kStale.count() + 5.0, kStale.count() + 6.0}}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// The seedless node A restarted on its data (after SIGTERM, or kill -9): its first reads fill its
// cache, then B writes the objects anew. No node may serve the old bytes, and A must find B and C
// again though it names no seed.
class RestartedSeedlessNode : public ClusterOutage, public ::testing::WithParamInterface<int> {};

TEST_P(RestartedSeedlessNode, RejoinsAndServesNoOldObject) {
  for (int i = 0; i < kNodes; ++i) ASSERT_NO_FATAL_FAILURE(StartNode(i));
  ASSERT_TRUE(Drive("formed", {}, {"--nodes", "3"}));
  const std::vector<std::string> keys = Keys("restart", 12);
  ASSERT_TRUE(Drive("fill", keys, {"--through", "1"}));

  nodes_[kA]->Signal(GetParam());
  ASSERT_TRUE(nodes_[kA]->WaitExit(60s).has_value()) << nodes_[kA]->Log();
  ASSERT_NO_FATAL_FAILURE(StartNode(kA));
  Drive("read", keys, {"--through", "0", "--version", "1"});
  ASSERT_TRUE(Drive("write", keys, {"--through", "1", "--version", "2"}));
  Drive("read", keys, {"--version", "2"});
  Drive("formed", {}, {"--nodes", "3", "--within", "45"});
  Drive("read", keys, {"--version", "2"});
}

INSTANTIATE_TEST_SUITE_P(Signals, RestartedSeedlessNode, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == SIGTERM ? std::string("Terminated") : std::string("Killed");
                         });

// C started while A, its only seed, is stopped: it cannot join, so it must not serve what it
// caches meanwhile as if it were alone, and once A goes on the three form one cluster.
TEST_F(ClusterOutage, ANodeStartedBesideItsStoppedOnlySeedServesNoOldObject) {
  ASSERT_NO_FATAL_FAILURE(StartNode(kA));
  ASSERT_NO_FATAL_FAILURE(StartNode(kB));
  ASSERT_TRUE(Drive("formed", {}, {"--nodes", "2"}));
  const std::vector<std::string> keys = Keys("seed", 12);
  ASSERT_TRUE(Drive("fill", keys, {"--through", "1"}));

  nodes_[kA]->Signal(SIGSTOP);  // continued by TearDown should the test end first
  ASSERT_NO_FATAL_FAILURE(StartNode(kC));
  Drive("read", keys, {"--through", "2", "--version", "1"});
  ASSERT_TRUE(Drive("write", keys, {"--through", "1", "--version", "2"}));
  Drive("read", keys, {"--through", "2", "--version", "2"});

  nodes_[kA]->Signal(SIGCONT);
  Drive("formed", {}, {"--nodes", "3", "--within", "45"});
  Drive("read", keys, {"--version", "2"});
}

}  // namespace
}  // namespace kav::e2e
