// Three kav processes forming one cache cluster on this machine, in re-signing mode over
// moto_server: every node serves S3, one node killed leaves the others serving the right bytes, and
// it rejoins on its own data; one node's cache RPC to another cut (a black hole, a reset), or one
// node stopped, while the rest of the cluster goes on. The nodes' upstream is the test upstream in front of moto, whose log
// of requests shows which reads reached it.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/connect_relay.h"
#include "e2e/kav_process.h"
#include "support/moto_server.h"
#include "support/read_after_write.h"
#include "support/run_process.h"
#include "support/transparent_upstream.h"

namespace kav::e2e {
namespace {

using namespace std::chrono_literals;
using testing::ConnectRelay;
using testing::MotoServer;
using testing::TransparentUpstream;

constexpr int kNodes = 3;

class ClusterGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::FindInPath("moto_server").empty()) GTEST_SKIP() << "moto_server is needed";
    auto stack = StartUpstreamStack();
    ASSERT_TRUE(stack.has_value()) << stack.error().What();
    stack_ = std::move(*stack);
    ASSERT_FALSE(dir_.path().empty());
    for (int i = 0; i < kNodes; ++i) {
      gossip_ports_[i] = FreePort();
      grpc_ports_[i] = FreePort();
      http_ports_[i] = FreePort();
    }
    for (int i = 0; i < kNodes; ++i) ASSERT_TRUE(StartNode(i)) << i;
  }
  void TearDown() override {
    for (auto& node : nodes_) node.reset();
    stack_.upstream.reset();
    stack_.moto.reset();
  }

  bool StartNode(int i) {
    const std::string endpoint = "http://localhost:" + std::to_string(stack_.upstream->port());
    const std::string id = "node" + std::to_string(i);
    KavProcess::Options options;
    options.config_yaml = ClusterKavConfig(endpoint, id, dir_.path() / id, gossip_ports_[i], grpc_ports_[i],
                                           {gossip_ports_.begin(), gossip_ports_.end()});
    options.env = {{"AWS_ACCESS_KEY_ID", stack_.moto->access_key()}, {"AWS_SECRET_ACCESS_KEY", stack_.moto->secret_key()}};
    options.port = http_ports_[i];
    Customize(i, options);
    auto started = KavProcess::Start(dir_.path(), std::move(options));
    EXPECT_TRUE(started.has_value()) << started.error().What();
    if (!started) return false;
    nodes_[i] = std::move(*started);
    return true;
  }

  // What a derived fixture adds to node i's start.
  virtual void Customize(int /*i*/, KavProcess::Options& /*options*/) {}

  void Drive(const std::string& group, int node) {
    testing::ProcessResult r = RunDriver(group, {.endpoint = nodes_[node]->url(),
                                                 .access_key = stack_.moto->access_key(),
                                                 .secret_key = stack_.moto->secret_key(),
                                                 .moto = stack_.moto->endpoint(),
                                                 .upstream = stack_.upstream->endpoint()});
    EXPECT_EQ(r.exit_code, 0) << group << " through node" << node << "\n"
                              << r.out << r.err << "\nnode log:\n" << nodes_[node]->Log();
  }

  void KillNode(int i) {
    nodes_[i]->Signal(SIGKILL);
    ASSERT_TRUE(nodes_[i]->WaitExit(10s).has_value());
  }

  void StopAll() {
    for (int i = 0; i < kNodes; ++i) {
      nodes_[i]->Signal(SIGTERM);
      EXPECT_EQ(nodes_[i]->WaitExit(60s), std::optional<int>(0)) << nodes_[i]->Log();
    }
  }

  UpstreamStack stack_;
  TempDir dir_;
  std::array<int, kNodes> gossip_ports_{}, grpc_ports_{}, http_ports_{};
  std::array<std::unique_ptr<KavProcess>, kNodes> nodes_;
};

TEST_F(ClusterGateway, ServesThroughEveryNodeAndSurvivesOneKilled) {
  for (int i = 0; i < kNodes; ++i) {
    bool in_cluster = false;
    for (const nlohmann::json& record : nodes_[i]->Records()) {
      if (record.value("message", "") == "Creating embedded cache client") in_cluster = record.value("cluster_mode", false);
    }
    EXPECT_TRUE(in_cluster) << nodes_[i]->Log();
  }
  // The last node to start found the other two already in the ring.
  for (const nlohmann::json& record : nodes_[2]->Records()) {
    if (record.value("message", "") == "Embedded cache ready") {
      EXPECT_EQ(record["nodes"].size(), 3u) << record.dump();
    }
  }
  Drive("reads", 0);
  Drive("invalidation", 1);

  KillNode(2);
  Drive("reads", 0);
  Drive("routes", 1);

  // Back on its own data and addresses.
  ASSERT_TRUE(StartNode(2));
  Drive("reads", 2);
  StopAll();
}

// Clients that pause mid-download through one node get their whole objects, byte-exact, though the
// ring puts most of the bodies on the other nodes.
TEST_F(ClusterGateway, ClientsThatPauseMidDownloadGetTheirWholeObjects) { Drive("pausing-clients", 0); }

// Objects cached across the cluster: a killed node's keys are read through the upstream at once
// (the other keys stay hits), never with wrong bytes, and are hits again once it is back on its
// own data: through that node, and through a node that never tried to reach it while it was down.
// (Node 0 opened its circuit to the dead node and goes on sending that node's keys to the upstream
// until the circuit's 30 s are up.)
TEST_F(ClusterGateway, ADeadNodesKeysComeFromTheUpstreamThenAreCachedAgain) {
  Drive("cluster-fill", 0);
  KillNode(2);
  Drive("cluster-node-lost", 0);
  ASSERT_TRUE(StartNode(2));
  Drive("cluster-rejoined", 2);
  Drive("cluster-rejoined", 1);
  StopAll();
}

// Writes while a node is down cannot reach the parts of their objects that it holds; once it is
// back, those parts must not bring the replaced bytes back.
TEST_F(ClusterGateway, AnObjectOverwrittenWhileANodeIsDownNeverReadsBackOld) {
  Drive("cluster-fill", 0);
  KillNode(2);
  Drive("cluster-overwrite", 0);
  ASSERT_TRUE(StartNode(2));
  Drive("cluster-rejoined-after-overwrite", 2);
  Drive("cluster-rejoined-after-overwrite", 1);
  StopAll();
}

// Writers and racing readers of the same keys through the whole cluster: each write goes through
// one node and is read back through another, while reads through every node race it; no answer
// may show what an acknowledged write replaced.
TEST_F(ClusterGateway, EveryReadThroughAnyNodeSeesEveryWriteAcknowledgedBeforeIt) {
  testing::ReadAfterWriteRun run;
  for (int i = 0; i < kNodes; ++i) run.endpoints.push_back(nodes_[i]->url());
  run.bucket = "raw-cluster";
  run.seed = 36;
  const testing::ProcessResult result = testing::RunReadAfterWrite(*stack_.moto, run);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  StopAll();
}

// A node killed and restarted (it starts empty): a node that opened its circuit to it while it was
// down writes objects right after another node filled the restarted node's fresh cache with them.
// The writes' invalidations must reach the restarted node, however the writer's circuit stands, so
// that no node reads back what a write replaced.
TEST_F(ClusterGateway, WritesRightAfterANodeRestartIsRefilledAreSeenThroughEveryNode) {
  Drive("cluster-fill", 0);
  KillNode(2);
  Drive("cluster-node-lost", 1);  // node 1 fails to reach node 2 and cuts it off
  ASSERT_TRUE(StartNode(2));
  Drive("cluster-rejoined", 0);   // node 0 fills node 2's empty cache with the current bytes
  Drive("cluster-overwrite", 1);  // the writes go through the node that cut node 2 off
  for (int i = 0; i < kNodes; ++i) Drive("cluster-rejoined-after-overwrite", i);
  StopAll();
}

// Node A (node0) reaches the other nodes' cache RPC ports only through a relay of the test's (it runs
// with grpc_proxy set to it), which then cuts A's connections to node C (node2): a black hole, or
// resets. Gossip and B's calls to C go on. A's routing records (it logs at debug) show where the
// cache keys live.
class ClusterPartition : public ClusterGateway {
 protected:
  static constexpr int kA = 0, kC = 2;
  static constexpr char kBucket[] = "e2e-partition";

  void SetUp() override {
    auto relay = ConnectRelay::Start();
    ASSERT_TRUE(relay.has_value()) << relay.error().What();
    relay_ = std::move(*relay);
    ClusterGateway::SetUp();
  }
  void TearDown() override {
    ClusterGateway::TearDown();
    relay_.reset();
  }
  void Customize(int i, KavProcess::Options& options) override {
    if (i != kA) return;
    options.env["grpc_proxy"] = "http://127.0.0.1:" + std::to_string(relay_->port());
    options.extra_args = {"--log-level", "debug"};
  }

  // Runs one phase of partition_driver.py; its figures.
  // Each boto3 client keeps its connection from one request to the next, as SDKs do; a request
  // answered later than `read_timeout` seconds fails the phase.
  nlohmann::json DrivePhase(const std::string& phase, const std::vector<std::string>& keys,
                            const std::string& version, int read_timeout = 20) {
    std::string endpoints, joined;
    for (int i = 0; i < kNodes; ++i) endpoints += (i ? "," : "") + nodes_[i]->url();
    for (const std::string& key : keys) joined += (joined.empty() ? "" : ",") + key;
    const testing::ProcessResult r = testing::RunProcess(
        {testing::FindInPath("python3"), testing::SourcePath("tests/e2e/partition_driver.py"),
         phase, "--endpoints", endpoints, "--keys", joined, "--version", version, "--bucket",
         kBucket, "--access-key", stack_.moto->access_key(), "--secret-key",
         stack_.moto->secret_key(), "--region", MotoServer::kRegion, "--read-timeout",
         std::to_string(read_timeout)},
        {}, std::chrono::seconds(300));
    EXPECT_EQ(r.exit_code, 0) << phase << " " << version << "\n"
                              << r.out << r.err << "\nnode A's warnings:\n"
                              << Warnings(kA);
    const size_t last = r.out.find_last_of('{');
    return last == std::string::npos ? nlohmann::json::object()
                                     : nlohmann::json::parse(r.out.substr(last), nullptr, false);
  }

  // The node each cache key was routed to by A, as A's records tell.
  std::map<std::string, std::string> RoutedByA() const {
    std::map<std::string, std::string> owners;
    for (const nlohmann::json& record : nodes_[kA]->Records()) {
      if (record.value("message", "") == "Successfully routed to node") {
        owners[record.value("key", "")] = record.value("node_id", "");
      }
    }
    return owners;
  }

  // Of `keys` (objects of kBucket), those whose metadata A routed to `node_id`, and whose
  // tombstone too when `tombstone_too`.
  std::vector<std::string> LivingOn(const std::string& node_id, const std::vector<std::string>& keys,
                                    bool tombstone_too) const {
    const std::map<std::string, std::string> owners = RoutedByA();
    auto on = [&](const std::string& entry) {
      auto found = owners.find(entry);
      return found != owners.end() && found->second == node_id;
    };
    std::vector<std::string> living;
    for (const std::string& key : keys) {
      const std::string object = std::string(kBucket) + "|" + key;
      if (on("meta|" + object) && (!tombstone_too || on("tomb|" + object))) living.push_back(key);
    }
    return living;
  }

  // Fills `keys` (version 1) through the nodes until A routed some of them to `node_id`, at most a
  // few rounds: on a loaded machine, the node that started first may see the last one's tokens only
  // after a first round. Those it routed there.
  std::vector<std::string> FillUntilSomeLiveOn(const std::string& node_id, const std::vector<std::string>& keys,
                                               bool tombstone_too) {
    std::vector<std::string> living;
    for (int round = 0; round < 5 && living.empty(); ++round) {
      DrivePhase("fill", keys, "1");
      living = LivingOn(node_id, keys, tombstone_too);
    }
    return living;
  }

  // How many cache keys of each kind A routed to each node, as A's records tell.
  std::string RoutingSummary() const {
    std::map<std::string, int> counts;
    for (const auto& [key, node] : RoutedByA()) counts[key.substr(0, key.find_first_of("|@")) + " to " + node] += 1;
    std::string out;
    for (const auto& [what, n] : counts) out += what + ": " + std::to_string(n) + "; ";
    return out.empty() ? "nothing" : out;
  }

  std::string Warnings(int node) const {
    std::ostringstream out;
    for (const nlohmann::json& record : nodes_[node]->Records()) {
      const std::string level = record.value("level", "");
      if (level == "warn" || level == "error") out << record.dump() << "\n";
    }
    return out.str();
  }

  void WriteWhileCut(ConnectRelay::Cut cut);

  std::unique_ptr<ConnectRelay> relay_;
};

// Writes through A of objects whose metadata and tombstone live on C, while A's connections to C
// are cut by `cut`: each is answered (the client's read time-out is 20 s), read back right through
// A, served new through B at once (the invalidation reached C through B), and through every node
// once healed. The figures (seconds) go to the test's properties.
void ClusterPartition::WriteWhileCut(ConnectRelay::Cut cut) {
  std::vector<std::string> candidates;
  for (int n = 0; n < 90; ++n) candidates.push_back("obj-" + std::to_string(n));
  // Objects whose metadata and tombstone both live on C: a write through A must invalidate them
  // there, and B reads them from there.
  const std::vector<std::string> on_c = FillUntilSomeLiveOn("node2", candidates, /*tombstone_too=*/true);
  ASSERT_GT(relay_->Tunnels(grpc_ports_[kC]), 0)
      << "node A does not reach node C through the relay";
  ASSERT_FALSE(on_c.empty()) << "no object lives on node C alone; node A routed " << RoutingSummary()
                             << "\nnode A's warnings:\n" << Warnings(kA);

  relay_->Set(grpc_ports_[kC], cut);
  // Reads right after each write fill A's cache towards C: neither the fill nor anything else may
  // hold up the client's next request on its connection for long.
  const nlohmann::json during = DrivePhase("write", on_c, "2", /*read_timeout=*/10);
  relay_->Set(grpc_ports_[kC], ConnectRelay::Cut::kNone);
  const nlohmann::json after = DrivePhase("healed", on_c, "2");
  RecordProperty("during", during.dump());
  RecordProperty("healed", after.dump());
}

TEST_F(ClusterPartition, WritesThroughANodeWhoseConnectionsToTheOwnerAreBlackHoled) {
  WriteWhileCut(ConnectRelay::Cut::kBlackHole);
}

TEST_F(ClusterPartition, WritesThroughANodeWhoseConnectionsToTheOwnerAreReset) {
  WriteWhileCut(ConnectRelay::Cut::kReset);
}

// Node B (node1) stops answering (SIGSTOP) while a client reads through A, one request after
// another on one reused connection, objects whose metadata lives on B: A gives up on B within its
// call bound and answers from the upstream, and the fill of each answer, which cannot reach B,
// holds up neither that answer nor the connection's next request. The client's read time-out
// (5 s: a GET costs at most the call bound, 1 s, more than a miss) makes a request held up by a
// fill a failure: a fill's write to a stopped peer that nothing bounds waits until the peer is
// declared dead or gRPC's keepalive gives up (30 s + 10 s).
TEST_F(ClusterPartition, AStoppedOwnerHoldsUpNoReusedConnection) {
  constexpr int kB = 1;
  std::vector<std::string> candidates;
  for (int n = 0; n < 60; ++n) candidates.push_back("stopped-" + std::to_string(n));
  std::vector<std::string> on_b = FillUntilSomeLiveOn("node1", candidates, /*tombstone_too=*/false);
  ASSERT_GE(on_b.size(), 2u) << "too few objects live on node B";
  if (on_b.size() > 12) on_b.resize(12);

  struct Resume {
    KavProcess& node;
    ~Resume() { node.Signal(SIGCONT); }
  };
  nodes_[kB]->Signal(SIGSTOP);
  const Resume resume{*nodes_[kB]};
  const nlohmann::json reads = DrivePhase("read", on_b, "1", /*read_timeout=*/5);
  RecordProperty("stopped", reads.dump());
}

}  // namespace
}  // namespace kav::e2e
