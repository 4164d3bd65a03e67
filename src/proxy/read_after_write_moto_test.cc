// Read-after-write through the real front end, service and embedded cache node in front of moto:
// writers and racing readers of the same keys at once, every answer checked against what the key
// may hold at that moment (tests/support/read_after_write.py). Longer runs by hand:
// KAV_READ_AFTER_WRITE_SECONDS=180.
#include <gtest/gtest.h>

#include <thread>

#include "handlers/server.h"
#include "proxy/service.h"
#include "proxy/testing/moto_forwarding.h"
#include "proxy/testing/temp_cache.h"
#include "support/moto_server.h"
#include "support/read_after_write.h"

namespace kav::proxy {
namespace {

using kav::testing::MotoServer;
using namespace std::chrono_literals;

TEST(ReadAfterWrite, EveryReadSeesEveryWriteAcknowledgedBeforeItBegan) {
  auto started = testing::StartMotoForwarding();
  ASSERT_TRUE(started.has_value()) << started.error().What();
  auto cache = testing::TempCache::Open();
  ASSERT_TRUE(cache.has_value()) << cache.error().What();
  config::Config config;
  config.upstream.region = MotoServer::kRegion;
  auto service =
      std::make_shared<Service>(std::move(started->forwarder), (*cache)->cache(), config);
  handlers::Server server(service, "127.0.0.1", 0, false);
  ASSERT_TRUE(server.Listen());
  std::thread serving([&] { (void)server.Start(); });

  kav::testing::ReadAfterWriteRun run;
  run.endpoints = {"http://127.0.0.1:" + std::to_string(server.Port())};
  run.bucket = "raw-single";
  run.seed = 30;
  const kav::testing::ProcessResult result = kav::testing::RunReadAfterWrite(*started->moto, run);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;

  (void)server.Stop(*WithTimeout(Background(), 10s));
  serving.join();
}

}  // namespace
}  // namespace kav::proxy
