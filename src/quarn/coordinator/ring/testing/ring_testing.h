// What the ring manager's tests share: a scratch directory per node, one in-process store and one
// fake clock for every simulated node, and a node builder with quick heartbeats.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "quarn/coordinator/kv/log_adapter.h"
#include "quarn/coordinator/kv/memory_client.h"
#include "quarn/coordinator/ring/ring_manager.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace quarn::ring::testing {

using kav::testing::WaitUntil;
using namespace std::chrono_literals;

// The ring's records with message `msg`, as the key/value bridge wrote them (the bridge's label as
// the record's message, the ring's message in the field "msg").
inline std::vector<nlohmann::json> KvRecords(const kav::testing::LogCapture& log,
                                             std::string_view msg) {
  std::vector<nlohmann::json> out;
  for (nlohmann::json& record : log.WithMessage(kv::kLogAdapterLabel)) {
    if (record.value("msg", "") == msg) out.push_back(std::move(record));
  }
  return out;
}

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_level_ = kav::log::GetLevel();
    kav::log::SetLevel(kav::log::Level::kWarn);  // quiet unless a test captures the records
    std::string pattern = (std::filesystem::temp_directory_path() / "ring-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    kav::log::SetLevel(previous_level_);
  }

  // The settings of node `id`: its data directory under the scratch root, heartbeats every 20 ms.
  LifecyclerConfig ConfigFor(const std::string& id) {
    LifecyclerConfig cfg;
    cfg.ring_config.heartbeat_period = 20ms;
    EXPECT_TRUE(SetupLifecyclerConfig(id, id + ":9000", (root_ / id).string(), &cfg));
    return cfg;
  }

  std::unique_ptr<RingManager> NewNode(LifecyclerConfig cfg, uint64_t seed = 1) {
    auto rm = RingManager::NewRingManager(std::move(cfg), kv_,
                                          RingManagerOptions{.clock = &clock_, .token_seed = seed});
    EXPECT_TRUE(rm) << rm.error().What();
    return std::move(*rm);
  }

  // A node started and ACTIVE.
  std::unique_ptr<RingManager> StartNode(const std::string& id, uint64_t seed = 1) {
    auto rm = NewNode(ConfigFor(id), seed);
    auto ctx = kav::WithTimeout(kav::Background(), 10s);
    auto started = rm->Start(*ctx);
    EXPECT_TRUE(started) << started.error().What();
    auto ready = rm->WaitReady(*ctx);
    EXPECT_TRUE(ready) << id << " never became ACTIVE";
    return rm;
  }

  static void StopNode(RingManager& rm) {
    auto stopped = rm.Stop(*kav::WithTimeout(kav::Background(), 10s));
    EXPECT_TRUE(stopped) << stopped.error().What();
  }

  // The ring descriptor the store holds now.
  std::shared_ptr<const proto::Desc> StoredDesc() {
    auto value = kv_.Get(*kav::Background(), kRingKey).value();
    return std::dynamic_pointer_cast<const proto::Desc>(value);
  }

  kav::log::Level previous_level_ = kav::log::Level::kInfo;
  std::filesystem::path root_;
  kv::MemoryClient kv_;
  kav::FakeClock clock_{std::chrono::system_clock::now()};
};

}  // namespace quarn::ring::testing
