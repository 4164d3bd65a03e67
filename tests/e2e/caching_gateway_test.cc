// The real kav binary in re-signing mode as a cache: hits and misses, one upstream fetch shared by
// concurrent misses, and the cache across a restart on the same data, driven by real S3 clients
// (the cache groups of s3_e2e.py).
//
// kav's upstream is the test upstream (support/transparent_upstream.h) in front of moto_server: it
// checks kav's re-signed requests with an implementation of its own and logs every request it
// received, which is how the driver proves that a hit never reached the upstream.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "e2e/kav_process.h"
#include "support/run_process.h"

namespace kav::e2e {
namespace {

using namespace std::chrono_literals;
using testing::ProcessResult;

class CachingGateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::FindInPath("moto_server").empty()) return;
    auto stack = StartUpstreamStack();
    ASSERT_TRUE(stack.has_value()) << stack.error().What();
    stack_ = new UpstreamStack(std::move(*stack));
  }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }

  void SetUp() override {
    if (stack_ == nullptr) GTEST_SKIP() << "moto_server is needed";
    ASSERT_FALSE(dir_.path().empty());
  }

  // kav over the test upstream, its cache (simple mode) under the test's directory: a second
  // start reopens the data of the first.
  std::unique_ptr<KavProcess> StartKav() {
    KavProcess::Options options;
    options.config_yaml =
        ResigningKavConfig("http://localhost:" + std::to_string(stack_->upstream->port()), dir_.path() / "data");
    options.env = {{"AWS_ACCESS_KEY_ID", stack_->moto->access_key()}, {"AWS_SECRET_ACCESS_KEY", stack_->moto->secret_key()}};
    auto kav = KavProcess::Start(dir_.path(), std::move(options));
    EXPECT_TRUE(kav.has_value()) << kav.error().What();
    return kav ? std::move(*kav) : nullptr;
  }

  void Drive(const std::string& group, const KavProcess& kav) {
    ProcessResult r = RunDriver(group, {.endpoint = kav.url(),
                                        .access_key = stack_->moto->access_key(),
                                        .secret_key = stack_->moto->secret_key(),
                                        .moto = stack_->moto->endpoint(),
                                        .upstream = stack_->upstream->endpoint()});
    EXPECT_EQ(r.exit_code, 0) << group << ":\n" << r.out << r.err << "\nkav log:\n" << kav.Log();
  }

  static inline UpstreamStack* stack_ = nullptr;
  TempDir dir_;
};

TEST_F(CachingGateway, HitsNeverReachTheUpstreamAndWritesInvalidate) {
  auto kav = StartKav();
  ASSERT_NE(kav, nullptr);
  Drive("cache", *kav);
}

TEST_F(CachingGateway, ConcurrentMissesShareOneUpstreamFetch) {
  auto kav = StartKav();
  ASSERT_NE(kav, nullptr);
  Drive("coalescing", *kav);
}

TEST_F(CachingGateway, CachedObjectsAreHitsAtOnceAfterARestart) {
  {
    auto kav = StartKav();
    ASSERT_NE(kav, nullptr);
    Drive("persist-fill", *kav);
    kav->Signal(SIGTERM);
    ASSERT_EQ(kav->WaitExit(40s), std::optional<int>(0)) << kav->Log();
  }
  auto kav = StartKav();
  ASSERT_NE(kav, nullptr);
  Drive("persist-hits", *kav);
}

}  // namespace
}  // namespace kav::e2e
