// New: the settings it refuses (with their exact messages, in the order they are checked) and what
// it builds from the ones it accepts, without binding a socket or starting a task.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quarn/coordinator/coordinator/coordinator.h"
#include "quarn/coordinator/coordinator/testing/coordinator_testing.h"
#include "support/log_capture.h"

namespace quarn::coordinator::testing {
namespace {

// One refused setting: `change` breaks a valid node configuration, and the error New returns must
// equal `want` exactly, so a reworded message fails the test.
struct BadSetting {
  const char* name;
  std::function<void(Config&)> change;
  std::string want;  // the whole error text
};

// Each case starts from the valid NodeConfig and breaks one rule, or several to show which is
// checked first.
TEST(CoordinatorNew, RefusesBadSettingsWithTheirMessages) {
  ScratchDir dir;
  // Byte offsets in the node ID cases: in "node\t1" the tab follows four bytes, at 4; the two-byte
  // ü fills 0–1 and the three-byte € fills 2–4, so the newline sits at 5; the 0xff byte at 0
  // passes and 0x01 at 1 is refused.
  const BadSetting cases[] = {
      {"no node ID", [](Config& c) { c.my_node_id.clear(); },
       "invalid node ID: node ID is required in cluster mode"},
      {"node ID of 257 bytes", [](Config& c) { c.my_node_id = std::string(257, 'n'); },
       "invalid node ID: node ID exceeds maximum length of 256 characters"},
      {"tab at byte 4", [](Config& c) { c.my_node_id = "node\t1"; },
       "invalid node ID: node ID contains control character at position 4"},
      {"DEL", [](Config& c) { c.my_node_id = "ab\x7f"; },
       "invalid node ID: node ID contains control character at position 2"},
      {"position after multi-byte characters is a byte offset",
       [](Config& c) { c.my_node_id = "\xc3\xbc\xe2\x82\xac\n"; },  // "ü€\n"
       "invalid node ID: node ID contains control character at position 5"},
      {"a byte that is not UTF-8 passes, the next one is judged",
       [](Config& c) { c.my_node_id = "\xff\x01"; },
       "invalid node ID: node ID contains control character at position 1"},
      {"no listen address", [](Config& c) { c.listen_addr.clear(); },
       "listen address is required in cluster mode"},
      {"listen port 0", [](Config& c) { c.listen_addr = "127.0.0.1:0"; },
       "listen address port must be between 1 and 65535, got 0"},
      {"listen port 65536", [](Config& c) { c.listen_addr = ":65536"; },
       "listen address port must be between 1 and 65535, got 65536"},
      {"listen port negative", [](Config& c) { c.listen_addr = ":-1"; },
       "listen address port must be between 1 and 65535, got -1"},
      {"listen port by name", [](Config& c) { c.listen_addr = "host:http"; },
       "listen address port must be a number, got \"http\""},
      {"listen address without port", [](Config& c) { c.listen_addr = "localhost"; },
       "listen address must be in format host:port or :port, got \"localhost\": address localhost: "
       "missing port in address"},
      // The data directory is checked before the cluster address.
      {"no data directory, bad cluster address too",
       [](Config& c) {
         // Both settings are broken, yet only the disk path message is expected, which pins the
         // order of these two checks.
         c.disk_path.clear();
         c.cluster_addr = "nonsense";
       },
       "disk path is required in cluster mode"},
      {"no cluster address", [](Config& c) { c.cluster_addr.clear(); },
       "cluster address is required in cluster mode"},
      {"cluster port 0", [](Config& c) { c.cluster_addr = ":0"; },
       "cluster address port must be between 1 and 65535, got 0"},
      {"second seed empty",
       [](Config& c) {
         // Seed indexes count from zero, so the empty second entry is reported as seed address 1.
         c.seeds = {"10.0.0.1:7946", ""};
       },
       "seed address 1 is empty"},
      {"seed without host", [](Config& c) { c.seeds = {":7000"}; },
       "seed address 0 must have a host, got \":7000\""},
      {"seed without port", [](Config& c) { c.seeds = {"seed-a"}; },
       "seed address 0 must be in format host:port or IP:port, got \"seed-a\": address seed-a: "
       "missing port in address"},
      {"seed port by name",
       [](Config& c) {
         // The first seed is valid, so the error names index 1 and quotes only the port text.
         c.seeds = {"a:1", "b:gossip"};
       },
       "seed address 1 port must be a number, got \"gossip\""},
      {"seed port out of range", [](Config& c) { c.seeds = {"a:70000"}; },
       "seed address 0 port must be between 1 and 65535, got 70000"},
      // Node ID before listen address, before seeds: the first failure wins.
      {"several bad settings",
       [](Config& c) {
         // Three checks fail at once; only the node ID message is expected because validation
         // stops at the first failure.
         c.my_node_id.clear();
         c.listen_addr.clear();
         c.seeds = {""};
       },
       "invalid node ID: node ID is required in cluster mode"},
  };
  for (const BadSetting& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh configuration per case, with newly reserved ports, keeps one case's change from
    // leaking into the next.
    Config config = NodeConfig("node-a", dir.Path());
    c.change(config);
    auto made = Coordinator::New(config);
    // ASSERT ends the case when New succeeds, so error() is read only on a failed result.
    ASSERT_FALSE(made) << "accepted";
    EXPECT_EQ(made.error().What(), c.want);
  }
}

// Boundary values that must pass: a 256-byte ID (one under the refused 257), port 65535, port 1 on
// a bracketed IPv6 host, a port with a leading plus sign, and seeds naming a host, an IPv6 literal
// and an IPv4 address.
TEST(CoordinatorNew, AcceptsTheEdgesOfTheRules) {
  ScratchDir dir;
  const std::vector<std::function<void(Config&)>> accepted = {
      [](Config& c) { c.my_node_id = std::string(256, 'n'); },
      [](Config& c) {
        // U+0085 is encoded as two bytes, both at or above 0x80, and is accepted while tab,
        // newline, 0x01 and DEL are refused, so only single-byte controls count; the stray 0xff
        // passes as well.
        c.my_node_id = "node \xc2\x85 \xf0\x9f\x98\x80 \xff";
      },  // space, C1, emoji, junk
      [](Config& c) { c.listen_addr = ":65535"; },
      [](Config& c) { c.listen_addr = "[::1]:1"; },
      [](Config& c) { c.listen_addr = "any-host:+9000"; },
      [](Config& c) {
        c.seeds = {"seed-a:7946", "[fd00::1]:7946", "10.0.0.1:1"};
      },
  };
  for (size_t i = 0; i < accepted.size(); ++i) {
    SCOPED_TRACE(i);
    Config config = NodeConfig("node-a", dir.Path());
    accepted[i](config);
    auto made = Coordinator::New(config);
    // The streamed error text is built only when the assertion fails, so error() is never read on
    // success.
    ASSERT_TRUE(made) << made.error().What();
    EXPECT_NE(*made, nullptr);
  }
}

// No ScratchDir or ports are needed: with enabled false, New succeeds with a null coordinator
// without checking the bad ID, the empty seed or the empty addresses.
TEST(CoordinatorNew, DisabledGivesNoCoordinatorWhateverTheSettings) {
  Config config;
  config.enabled = false;
  config.my_node_id = "bad\tid";
  config.seeds = {""};
  auto made = Coordinator::New(config);
  ASSERT_TRUE(made) << made.error().What();
  EXPECT_EQ(*made, nullptr);
}

TEST(CoordinatorNew, AnEmptySeedListIsAllowedAndSaidSo) {
  ScratchDir dir;
  kav::testing::LogCapture log;
  // NodeConfig's seed list defaults to empty, which New accepts and reports once at info level.
  auto made = Coordinator::New(NodeConfig("node-a", dir.Path()));
  ASSERT_TRUE(made) << made.error().What();
  ASSERT_EQ(log.WithMessage("No seed addresses provided, allowing empty seeds").size(), 1u);
  EXPECT_EQ(log.WithMessage("No seed addresses provided, allowing empty seeds")[0]["level"],
            "info");
}

// The ring registers the advertise address when there is one, else the listen address as written
// (an empty host included); the tokens file sits in the data directory.
TEST(CoordinatorNew, RegisteredAddressAndRingSettings) {
  ScratchDir dir;
  struct Case {
    std::string listen, advertise, registered;
  };
  // Each row gives the listen address, the advertise address and the address expected in the ring;
  // with no advertise address the listen address is used as written, even ":9000" with no host.
  const Case cases[] = {
      {"127.0.0.1:9000", "", "127.0.0.1:9000"},
      {":9000", "", ":9000"},
      {":9000", "cache-a.example:9000", "cache-a.example:9000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen + " / " + c.advertise);
    Config config = NodeConfig("node-a", dir.Path());
    config.listen_addr = c.listen;
    config.advertise_addr = c.advertise;
    auto made = Coordinator::New(config);
    ASSERT_TRUE(made) << made.error().What();
    const ring::LifecyclerConfig& ring = (*made)->GetConfig().lifecycler_config;
    EXPECT_EQ(ring.instance_addr, c.registered);
    EXPECT_EQ(ring.instance_id, "node-a");
    // Fixed ring settings expected in every case here: 512 tokens, replication factor 1, and
    // unregistering on shutdown.
    EXPECT_EQ(ring.num_tokens, 512);
    EXPECT_EQ(ring.ring_config.replication_factor, 1);
    EXPECT_TRUE(ring.unregister_on_shutdown);
    // disk_path is the scratch directory plus the node ID, so the tokens file lands at
    // <scratch>/node-a/coordinator/ring-tokens.
    EXPECT_EQ(ring.tokens_file_path, config.disk_path + "/coordinator/ring-tokens");
    EXPECT_EQ((*made)->GetLocalNodeID(), "node-a");
  }
}

// The router gets the given settings (or the defaults) with the node's dial options after its own;
// the caller's settings are left alone.
TEST(CoordinatorNew, RouterSettingsWithTheNodesDialOptionsLast) {
  ScratchDir dir;
  std::vector<std::string> ran;
  // Makes a dial option that only records its name in `ran` when applied, so the order in which
  // the router's options run can be read back.
  auto option = [&ran](std::string name) {
    return [&ran, name](router::DialSettings&) { ran.push_back(name); };
  };
  Config config = NodeConfig("node-a", dir.Path());
  config.grpc_dial_options = {option("node")};

  auto defaults = Coordinator::New(config);
  ASSERT_TRUE(defaults) << defaults.error().What();
  const router::RouterConfig& d = (*defaults)->GetRouter().Config();
  EXPECT_EQ(d.max_retries, 3);
  EXPECT_EQ(d.connection_timeout, std::chrono::seconds(5));
  // Without router_config the defaults hold (3 retries, 5 s connection timeout) and the node's one
  // dial option is the only option.
  ASSERT_EQ(d.grpc_dial_options.size(), 1u);

  router::RouterConfig given;
  given.max_retries = 7;
  given.grpc_dial_options = {option("own")};
  config.router_config = given;
  auto configured = Coordinator::New(config);
  ASSERT_TRUE(configured) << configured.error().What();
  const router::RouterConfig& r = (*configured)->GetRouter().Config();
  EXPECT_EQ(r.max_retries, 7);
  router::DialSettings settings;
  // Applying the options in list order records the router config's own option first, then the
  // node's appended one.
  for (const router::DialOption& o : r.grpc_dial_options) o(settings);
  EXPECT_EQ(ran, (std::vector<std::string>{"own", "node"}));
  // The caller's router_config still holds only its own option, so New appended the node's option
  // to a copy.
  EXPECT_EQ(config.router_config->grpc_dial_options.size(), 1u);
}

// Nothing is bound before Start: the gossip port stays free, and a coordinator that never started
// stops at once.
TEST(CoordinatorNew, BindsNothingUntilStart) {
  ScratchDir dir;
  Config config = NodeConfig("node-a", dir.Path());
  auto made = Coordinator::New(config);
  ASSERT_TRUE(made) << made.error().What();
  const int port = std::stoi(config.cluster_addr.substr(config.cluster_addr.rfind(':') + 1));
  // TCP and UDP must both be bindable on the gossip port, showing New opened neither socket.
  EXPECT_TRUE(PortIsFree(port));
  EXPECT_FALSE((*made)->IsReady());
  EXPECT_EQ((*made)->GetEpoch(), 0u);
  const cache::ClusterState state = (*made)->GetClusterState();
  EXPECT_EQ(state.nodes_size(), 0);
  EXPECT_EQ(state.epoch(), 0u);
  const auto started = std::chrono::steady_clock::now();
  // Stop must succeed, and the time it takes is checked against kLeavingTimeout right after.
  ASSERT_TRUE((*made)->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLeavingTimeout)
      << "Stop waited for a ring that never ran";
}

}  // namespace
}  // namespace quarn::coordinator::testing
