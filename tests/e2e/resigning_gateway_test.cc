// The real kav binary in re-signing mode in front of moto_server, driven by boto3, the aws CLI and
// raw signed requests (s3_e2e.py): every route, what kav refuses itself, reads, and shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/kav_process.h"
#include "handlers/testing/test_certificate.h"
#include "support/moto_server.h"
#include "support/run_process.h"

namespace kav::e2e {
namespace {

using namespace std::chrono_literals;
using testing::MotoServer;
using testing::ProcessResult;

// kav in re-signing mode over moto on 127.0.0.1, its cache (simple mode) under `dir`.
std::string ResigningConfig(const MotoServer& moto, const std::filesystem::path& dir,
                            const std::string& extra_server = "") {
  // moto listens on 127.0.0.1; the endpoint's host must be "localhost".
  std::string endpoint = moto.endpoint();
  endpoint.replace(endpoint.find("127.0.0.1"), 9, "localhost");
  return ResigningKavConfig(endpoint, dir / "data", extra_server);
}

class ResigningGateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::FindInPath("moto_server").empty() || testing::FindInPath("aws").empty()) return;
    auto started = MotoServer::Start();
    ASSERT_TRUE(started.has_value()) << started.error().What();
    moto_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete moto_;
    moto_ = nullptr;
  }

  void SetUp() override {
    if (moto_ == nullptr) GTEST_SKIP() << "moto_server and the aws CLI are needed";
    ASSERT_FALSE(dir_.path().empty());
  }

  std::unique_ptr<KavProcess> StartKav(const std::string& extra_server = "") {
    KavProcess::Options options;
    options.config_yaml = ResigningConfig(*moto_, dir_.path(), extra_server);
    options.env = {{"AWS_ACCESS_KEY_ID", moto_->access_key()}, {"AWS_SECRET_ACCESS_KEY", moto_->secret_key()}};
    auto kav = KavProcess::Start(dir_.path(), std::move(options));
    EXPECT_TRUE(kav.has_value()) << kav.error().What();
    return kav ? std::move(*kav) : nullptr;
  }

  // Runs one group of the driver against `endpoint`.
  static ProcessResult Drive(const std::string& group, const std::string& endpoint,
                             const std::vector<std::string>& extra = {}) {
    return RunDriver(group,
                     {.endpoint = endpoint,
                      .access_key = moto_->access_key(),
                      .secret_key = moto_->secret_key(),
                      .moto = moto_->endpoint(),
                      .upstream = ""},
                     extra);
  }

  // A kav of its own for one group of the driver, which must pass.
  void DriveFreshKav(const std::string& group) {
    auto kav = StartKav();
    ASSERT_NE(kav, nullptr);
    ProcessResult r = Drive(group, kav->url());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << "\nkav log:\n" << kav->Log();
  }

  static inline MotoServer* moto_ = nullptr;
  TempDir dir_;
};

TEST_F(ResigningGateway, EveryRoutePassesThrough) { DriveFreshKav("routes"); }

TEST_F(ResigningGateway, BadInputIsRefusedWithS3Errors) { DriveFreshKav("bad-input"); }

TEST_F(ResigningGateway, RangesAndConditionalReads) { DriveFreshKav("reads"); }

TEST_F(ResigningGateway, WritesInvalidateTheCache) { DriveFreshKav("invalidation"); }

// Beyond boto3 and the aws CLI: the smoke sets of two more clients, where they are installed.
TEST_F(ResigningGateway, RcloneSmoke) {
  if (testing::FindInPath("rclone").empty()) GTEST_SKIP() << "rclone is not installed";
  DriveFreshKav("rclone");
}

TEST_F(ResigningGateway, S3cmdSmoke) {
  if (testing::FindInPath("s3cmd").empty()) GTEST_SKIP() << "s3cmd is not installed";
  DriveFreshKav("s3cmd");
}

TEST_F(ResigningGateway, AwsCliOverTls) {
  handlers::testing::TestCertificate certificate("kav-e2e-tls");
  ASSERT_EQ(certificate.error(), "");
  auto kav = StartKav(", tls_cert_file: '" + certificate.cert() + "', tls_key_file: '" + certificate.key() + "'");
  ASSERT_NE(kav, nullptr);
  bool https_ready = false;
  for (const nlohmann::json& record : kav->Records()) {
    if (record.value("message", "") == "KAV is ready") https_ready = record.value("protocol", "") == "https";
  }
  EXPECT_TRUE(https_ready) << kav->Log();
  ProcessResult r = Drive("cli", "https://localhost:" + std::to_string(kav->port()),
                          {"--ca-bundle", certificate.cert()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err << "\nkav log:\n" << kav->Log();
}

TEST_F(ResigningGateway, SigtermLetsALargeDownloadFinishThenExitsZero) {
  auto kav = StartKav();
  ASSERT_NE(kav, nullptr);
  ProcessResult r = Drive("sigterm-download", kav->url(), {"--kav-pid", std::to_string(kav->pid())});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err << "\nkav log:\n" << kav->Log();
  std::optional<int> status = kav->WaitExit(40s);
  ASSERT_TRUE(status.has_value()) << "kav still runs after shutdown; log:\n" << kav->Log();
  EXPECT_EQ(*status, 0) << kav->Log();
  // The cache is closed only after the front end stopped and "KAV shutdown complete" was logged.
  std::vector<std::string> messages = Messages(kav->Records());
  auto at = [&](const std::string& message) {
    return std::find(messages.begin(), messages.end(), message) - messages.begin();
  };
  const std::vector<std::string> order = {"Embedded cache ready", "KAV is ready", "Received shutdown signal",
                                          "Stopping HTTP server", "KAV shutdown complete",
                                          "Closing embedded cache client"};
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    ASSERT_LT(at(order[i]), static_cast<std::ptrdiff_t>(messages.size())) << kav->Log();
    if (i > 0) {
      EXPECT_LT(at(order[i - 1]), at(order[i])) << kav->Log();
    }
  }
  // The node kept its data where it was told to.
  for (const char* sub : {"rocksdb", "files", "segments"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "data" / sub)) << sub;
  }
}

// The ready record comes only once the listener is bound: the first connection after it succeeds.
// Each round reopens the cache node on the data the one before left.
TEST_F(ResigningGateway, ReadyMeansListeningAcrossRestartsOnTheSameData) {
  for (int i = 0; i < 3; ++i) {
    auto kav = StartKav();
    ASSERT_NE(kav, nullptr);
    ProcessResult health = testing::RunProcess(
        {testing::FindInPath("curl"), "-sS", "--retry", "0", kav->url() + "/health"});
    EXPECT_EQ(health.out, "OK") << health.err;
    kav->Signal(SIGINT);
    EXPECT_EQ(kav->WaitExit(40s), std::optional<int>(0)) << kav->Log();
  }
}

}  // namespace
}  // namespace kav::e2e
