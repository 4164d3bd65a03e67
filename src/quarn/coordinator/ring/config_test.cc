/*
 * Checks that ring defaults raise only values that are too small, and that the lifecycler setup
 * fills in the node's identity, token path and defaults. It also checks that both configs convert
 * into the settings their consumers take.
 */
#include "quarn/coordinator/ring/config.h"

#include <gtest/gtest.h>

namespace quarn::ring {
namespace {

using namespace std::chrono_literals;

TEST(RingConfig, DefaultsRaiseWhatIsTooSmall) {
  struct Case {
    std::chrono::milliseconds period, timeout;
    int factor;
    std::chrono::milliseconds want_period, want_timeout;
    int want_factor;
  };
  // Each row gives the inputs, then the expected period, timeout and factor; zero and negative
  // values take the defaults.
  const Case cases[] = {
      {0ms, 0ms, 0, 500ms, 60s, 1},
      {-5ms, 10s, -1, 500ms, 60s, 1},
      {40s, 61s, 3, 40s, 80s, 3},  // at least two periods
      {1s, 90s, 2, 1s, 90s, 2},    // large enough values stay
  };
  for (const Case& c : cases) {
    // Aggregate order is period, timeout, factor, matching the struct's field order.
    Config cfg{c.period, c.timeout, c.factor};
    cfg.ApplyDefaults();
    EXPECT_EQ(cfg.heartbeat_period, c.want_period);
    EXPECT_EQ(cfg.heartbeat_timeout, c.want_timeout);
    EXPECT_EQ(cfg.replication_factor, c.want_factor);
    // The ring client's view must carry the raised values, not the raw ones.
    EXPECT_EQ(cfg.ToRingConfig().heartbeat_timeout, c.want_timeout);
    EXPECT_EQ(cfg.ToRingConfig().replication_factor, c.want_factor);
  }
}

TEST(LifecyclerConfig, SetupFillsTheNodeAndTheDefaults) {
  // A null config is the only failure, and it is reported by this exact message.
  EXPECT_EQ(SetupLifecyclerConfig("n", "a:1", "/d", nullptr).error().What(), "base config is required");

  LifecyclerConfig cfg;
  // Set to false only to show that setup forces removal on shutdown, which the false
  // keep_instance_on_shutdown below confirms.
  cfg.unregister_on_shutdown = false;
  ASSERT_TRUE(SetupLifecyclerConfig("node-1", "10.0.0.1:9000", "/var/cache/kav/", &cfg));
  EXPECT_EQ(cfg.instance_id, "node-1");
  EXPECT_EQ(cfg.num_tokens, 512);
  // The trailing slash of the data directory does not double the separator in the derived path.
  EXPECT_EQ(cfg.tokens_file_path, "/var/cache/kav/coordinator/ring-tokens");
  // 60 s is max(2 × 500 ms, 60 s), because the default period is applied before the timeout floor.
  EXPECT_EQ(cfg.ring_config.heartbeat_timeout, 60s);
  const LifecyclerSettings settings = cfg.ToLifecyclerSettings();
  EXPECT_EQ(settings.id, "node-1");
  EXPECT_EQ(settings.addr, "10.0.0.1:9000");
  EXPECT_EQ(settings.heartbeat_period, 500ms);
  EXPECT_FALSE(settings.keep_instance_on_shutdown);

  LifecyclerConfig own;
  // A preset token path must survive setup even though a data directory is given.
  own.tokens_file_path = "/elsewhere/tokens";
  own.instance_port = 9100;
  ASSERT_TRUE(SetupLifecyclerConfig("node-2", "host", "/d", &own));
  EXPECT_EQ(own.tokens_file_path, "/elsewhere/tokens");
  EXPECT_EQ(own.ToLifecyclerSettings().addr, "host:9100");

  LifecyclerConfig no_disk;
  // With no data directory the token path stays empty, and an address without a port is registered
  // as given.
  ASSERT_TRUE(SetupLifecyclerConfig("node-3", ":9000", "", &no_disk));
  EXPECT_EQ(no_disk.tokens_file_path, "");
  EXPECT_EQ(no_disk.ToLifecyclerSettings().addr, ":9000");
}

}  // namespace
}  // namespace quarn::ring
