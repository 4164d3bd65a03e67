// The test upstream itself: it must refuse wrongly signed requests, or the forwarder tests that rely
// on it prove nothing.
#include "support/moto_server.h"

#include <gtest/gtest.h>

#include "support/run_process.h"

namespace kav::testing {
namespace {

// One moto server serves the whole suite: SetUpTestSuite starts it once and releases it from its
// unique_ptr into the static pointer, and TearDownTestSuite deletes it. Any state a test leaves in
// it, such as buckets or the signature check's setting, is still there for the test that runs
// next.
class MotoServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = MotoServer::Start();
    // When the start fails, gtest reports the failure and moto_ stays null.
    ASSERT_TRUE(started.has_value()) << started.error().What();
    moto_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete moto_;  // stops the server
    moto_ = nullptr;
  }

  // Runs the aws CLI with moto's own client environment, replacing only the secret, so a call
  // signs either correctly or wrongly. `args` is taken by value so the CLI's path can be put in
  // front of it.
  static ProcessResult Aws(std::vector<std::string> args, const std::string& secret) {
    auto env = moto_->ClientEnv(moto_->endpoint());
    env["AWS_SECRET_ACCESS_KEY"] = secret;
    args.insert(args.begin(), FindInPath("aws"));
    return RunProcess(args, env);
  }

  static inline MotoServer* moto_ = nullptr;
};

// The steps depend on their order. The bucket is made with the right secret. A wrong secret then
// fails with SignatureDoesNotMatch. With the check off, the same wrong secret passes. With the
// check back on, it fails again and the right secret passes, so the check is left on when the test
// ends.
TEST_F(MotoServerTest, ChecksSignaturesUnlessSwitchedOff) {
  ASSERT_FALSE(FindInPath("aws").empty());
  ProcessResult made = Aws({"s3api", "create-bucket", "--bucket", "fixture-check"}, moto_->secret_key());
  ASSERT_EQ(made.exit_code, 0) << made.err;

  ProcessResult wrong = Aws({"s3api", "list-objects-v2", "--bucket", "fixture-check"}, "not-the-secret");
  EXPECT_NE(wrong.exit_code, 0);
  EXPECT_NE(wrong.err.find("SignatureDoesNotMatch"), std::string::npos) << wrong.err;

  ASSERT_TRUE(moto_->SetAuth(false).has_value());
  ProcessResult unchecked = Aws({"s3api", "list-objects-v2", "--bucket", "fixture-check"}, "not-the-secret");
  EXPECT_EQ(unchecked.exit_code, 0) << unchecked.err;

  ASSERT_TRUE(moto_->SetAuth(true).has_value());
  wrong = Aws({"s3api", "list-objects-v2", "--bucket", "fixture-check"}, "not-the-secret");
  EXPECT_NE(wrong.err.find("SignatureDoesNotMatch"), std::string::npos) << wrong.err;
  ProcessResult right = Aws({"s3api", "list-objects-v2", "--bucket", "fixture-check"}, moto_->secret_key());
  EXPECT_EQ(right.exit_code, 0) << right.err;
}

// Uses a server of its own, not the suite's, so stopping it cannot affect the other tests. After
// two Stop calls, curl must fail to reach the endpoint.
TEST(MotoServerLifecycle, StopEndsTheServer) {
  auto started = MotoServer::Start();
  ASSERT_TRUE(started.has_value()) << started.error().What();
  const std::string endpoint = (*started)->endpoint();
  (*started)->Stop();
  (*started)->Stop();  // idempotent
  ProcessResult probe = RunProcess({FindInPath("curl"), "-sS", "-o", "/dev/null", endpoint + "/"});
  EXPECT_NE(probe.exit_code, 0) << "the server still answers after Stop";
}

}  // namespace
}  // namespace kav::testing
