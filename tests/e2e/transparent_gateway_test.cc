// The real kav binary in transparent mode in front of the transparent test upstream (over
// moto_server): clients keep their own credentials, kav adds its proxy signature, the upstream
// decides and hands kav the clients' signing keys, which never reach the clients.
#include <gtest/gtest.h>
#include <stdlib.h>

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

constexpr const char* kGatewayKey = "AKIDKAVGATEWAY000001";
constexpr const char* kGatewaySecret = "kav-gateway-secret";
constexpr const char* kClientKey = "AKIDCLIENT0000000001";
constexpr const char* kClientSecret = "client-secret";

class TransparentGateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::FindInPath("moto_server").empty()) return;
    auto moto = MotoServer::Start();
    ASSERT_TRUE(moto.has_value()) << moto.error().What();
    moto_ = std::move(*moto).release();
    auto upstream = TransparentUpstream::Start(
        *moto_, {.gateway_access_key = kGatewayKey,
                 .gateway_secret_key = kGatewaySecret,
                 .clients = {std::string(kClientKey) + ":" + kClientSecret},
                 .public_buckets = {"e2e-public"},
                 .vhost_domain = ""});
    ASSERT_TRUE(upstream.has_value()) << upstream.error().What();
    upstream_ = std::move(*upstream).release();
  }
  static void TearDownTestSuite() {
    delete upstream_;
    upstream_ = nullptr;
    delete moto_;
    moto_ = nullptr;
  }

  void SetUp() override {
    if (upstream_ == nullptr) GTEST_SKIP() << "moto_server is needed";
    std::string tmpl = (std::filesystem::temp_directory_path() / "kav-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    KavProcess::Options options;
    options.config_yaml = "server: {bind_ip: 127.0.0.1}\n"
                          "upstream: {endpoint: 'http://localhost:" + std::to_string(upstream_->port()) +
                          "', region: " + MotoServer::kRegion + "}\n"
                          "cache: {disk_path: '" + (dir_ / "data").string() + "', grpc_addr: '127.0.0.1:0'}\n";
    options.env = {{"AWS_ACCESS_KEY_ID", kGatewayKey}, {"AWS_SECRET_ACCESS_KEY", kGatewaySecret}};
    auto kav = KavProcess::Start(dir_, std::move(options));
    ASSERT_TRUE(kav.has_value()) << kav.error().What();
    kav_ = std::move(*kav);
  }
  void TearDown() override {
    kav_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  void Drive(const std::string& group) {
    testing::ProcessResult r = testing::RunProcess(
        {testing::FindInPath("python3"), SourcePath("tests/e2e/s3_e2e.py"), group, "--endpoint", kav_->url(),
         "--access-key", kClientKey, "--secret-key", kClientSecret, "--region", MotoServer::kRegion,
         "--moto", moto_->endpoint()},
        {}, 300s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << "\nkav log:\n" << kav_->Log();
  }

  static inline MotoServer* moto_ = nullptr;
  static inline TransparentUpstream* upstream_ = nullptr;
  std::filesystem::path dir_;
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
