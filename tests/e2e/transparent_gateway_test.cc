// The real kav binary in transparent mode in front of the transparent test upstream (over
// moto_server): clients keep their own credentials, kav adds its proxy signature, the upstream
// decides and hands kav the clients' signing keys, which never reach the clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "e2e/kav_process.h"
#include "support/moto_server.h"
#include "support/run_process.h"
#include "support/transparent_upstream.h"

namespace kav::e2e {
namespace {

using namespace std::chrono_literals;
using testing::MotoServer;
using testing::TransparentUpstream;

// kav signs with the gateway pair, which it gets through its environment, and the driver signs
// with the client pair. The upstream receives the client pair as "key:secret".
constexpr const char* kGatewayKey = "AKIDKAVGATEWAY000001";
constexpr const char* kGatewaySecret = "kav-gateway-secret";
constexpr const char* kClientKey = "AKIDCLIENT0000000001";
constexpr const char* kClientSecret = "client-secret";

class TransparentGateway : public ::testing::Test {
 protected:
  // When moto_server is missing, this returns before anything is made. upstream_ then stays null
  // and SetUp skips every test.
  static void SetUpTestSuite() {
    if (testing::FindInPath("moto_server").empty()) return;
    // The upstream knows kav's gateway credential and one client, treats e2e-public as a public
    // bucket, and is given an empty vhost domain.
    auto stack = StartUpstreamStack(testing::TransparentUpstreamOptions{
        .gateway_access_key = kGatewayKey,
        .gateway_secret_key = kGatewaySecret,
        .clients = {std::string(kClientKey) + ":" + kClientSecret},
        .public_buckets = {"e2e-public"},
        .vhost_domain = ""});
    ASSERT_TRUE(stack.has_value()) << stack.error().What();
    // The stack goes on the heap so that it outlives each test. moto_ and upstream_ only borrow
    // from it, so TearDownTestSuite clears them after deleting it.
    stack_ = new UpstreamStack(std::move(*stack));
    moto_ = stack_->moto.get();
    upstream_ = stack_->upstream.get();
  }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
    moto_ = nullptr;
    upstream_ = nullptr;
  }

  // Every test gets a kav of its own with its own data directory, so no cache content carries over
  // between tests.
  void SetUp() override {
    if (upstream_ == nullptr) GTEST_SKIP() << "moto_server is needed";
    ASSERT_FALSE(dir_.path().empty());
    KavProcess::Options options;
    // The configuration carries no credentials, since kav takes the gateway pair from its
    // environment. The upstream endpoint is given as localhost on the port of the test upstream,
    // and the region is moto's.
    options.config_yaml = "server: {bind_ip: 127.0.0.1}\n"
                          "upstream: {endpoint: 'http://localhost:" + std::to_string(upstream_->port()) +
                          "', region: " + MotoServer::kRegion + "}\n"
                          "cache: {disk_path: '" + (dir_.path() / "data").string() + "', grpc_addr: '127.0.0.1:0'}\n";
    options.env = {{"AWS_ACCESS_KEY_ID", kGatewayKey}, {"AWS_SECRET_ACCESS_KEY", kGatewaySecret}};
    auto kav = KavProcess::Start(dir_.path(), std::move(options));
    ASSERT_TRUE(kav.has_value()) << kav.error().What();
    kav_ = std::move(*kav);
  }
  // Ends kav at the end of each test, before the next test's SetUp starts a new one.
  void TearDown() override { kav_.reset(); }

  // The driver signs as the client and talks only to kav. It is also given the upstream's
  // endpoint, whose request log the cache groups read.
  void Drive(const std::string& group) {
    testing::ProcessResult r = RunDriver(group, {.endpoint = kav_->url(),
                                                 .access_key = kClientKey,
                                                 .secret_key = kClientSecret,
                                                 .moto = moto_->endpoint(),
                                                 .upstream = upstream_->endpoint()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << "\nkav log:\n" << kav_->Log();
  }

  static inline UpstreamStack* stack_ = nullptr;
  static inline MotoServer* moto_ = nullptr;
  static inline TransparentUpstream* upstream_ = nullptr;
  TempDir dir_;
  std::unique_ptr<KavProcess> kav_;
};

TEST_F(TransparentGateway, StartsInTransparentMode) {
  std::vector<std::string> messages = Messages(kav_->Records());
  for (const char* record : {"Transparent proxy mode enabled",
                             "Local auth validation enabled for transparent proxy (derived signing keys)"}) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), record), messages.end()) << record << "\n" << kav_->Log();
  }
}

TEST_F(TransparentGateway, EveryRoutePassesThrough) { Drive("routes"); }

TEST_F(TransparentGateway, RangesAndConditionalReads) { Drive("reads"); }

// Only what kav validated itself, and anonymous reads of public objects, are answered from its
// cache; the rest goes to the upstream, which decides.
TEST_F(TransparentGateway, HitsOnlyForRequestsKavValidated) { Drive("transparent-cache"); }

// If the upstream logged nothing, the loop below would pass without checking anything, so an empty
// log fails on its own.
TEST_F(TransparentGateway, TheUpstreamDecides) {
  Drive("transparent");
  // Every request reached the upstream proxy-signed by kav.
  auto seen = upstream_->Requests();
  ASSERT_TRUE(seen.has_value()) << seen.error().What();
  ASSERT_FALSE(seen->empty());
  for (const nlohmann::json& request : *seen) EXPECT_TRUE(request.value("proxied", false)) << request.dump();
}

}  // namespace
}  // namespace kav::e2e
