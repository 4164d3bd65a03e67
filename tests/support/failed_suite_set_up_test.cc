#include "support/failed_suite_set_up.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/run_process.h"

namespace kav::testing {
namespace {

constexpr const char* kChildEnv = "KAV_FAILED_SET_UP_CHILD";
// What ctest takes for a skipped test wherever a test's output holds it, a failure's message too.
constexpr std::string_view kSkipLine = "[  SKIPPED ]";

// Runs as a child of the test below: its suite's set-up fails, as a server's that does not come up.
class FailedSuiteSetUpChild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv(kChildEnv) != nullptr) FAIL() << "the server did not come up";
  }
};

TEST_F(FailedSuiteSetUpChild, NeedsTheServer) {
  if (std::getenv(kChildEnv) == nullptr)
    GTEST_SKIP() << "runs only as the child of FailedSuiteSetUp";
}

TEST(FailedSuiteSetUp, FailsTheSuitesTestsInsteadOfSkippingThem) {
  const ProcessResult child =
      RunProcess({"/proc/self/exe", "--gtest_filter=FailedSuiteSetUpChild.*"}, {{kChildEnv, "1"}});
  const std::string output = child.out + child.err;
  // The child's output, shown with its skip lines renamed, so that this test's failure stays one.
  std::string shown = output;
  for (size_t at = shown.find(kSkipLine); at != std::string::npos; at = shown.find(kSkipLine, at)) {
    shown.replace(at, kSkipLine.size(), "[ (skipped) ]");
  }
  EXPECT_EQ(child.exit_code, 1) << shown;
  EXPECT_NE(output.find("[  FAILED  ] FailedSuiteSetUpChild.NeedsTheServer"), std::string::npos)
      << shown;
  EXPECT_EQ(output.find(kSkipLine), std::string::npos) << shown;
}

}  // namespace
}  // namespace kav::testing
