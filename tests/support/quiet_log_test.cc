/*
 * Tests quiet logging for tests. A child test is run as a new process of this same binary; it logs
 * at info and at warn, and at debug inside a LogCapture. The parent checks that the warn record
 * and the captured debug record show up only when the child fails, and that the info record never
 * does. Two more tests check the log level that tests run at and the message WaitUntil gives when
 * it times out.
 */
#include "support/quiet_log.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/log_capture.h"
#include "support/run_process.h"
#include "support/wait_until.h"

namespace kav::testing {
namespace {

constexpr const char* kChildEnv = "KAV_QUIET_LOG_CHILD";

// Runs as a child of the test below: logs at several levels, some of it under a capture, and
// fails when asked to.
TEST(QuietLogChild, LogsAndFailsWhenAsked) {
  const char* mode = std::getenv(kChildEnv);
  // Only the parent test sets the variable, so in an ordinary test run this case is skipped.
  if (mode == nullptr) GTEST_SKIP() << "runs only as the child of QuietLog";
  log::Info("info outside a capture");
  log::Warn("warn outside a capture");
  {
    LogCapture capture;
    log::Debug("debug inside a capture");
  }
  if (std::string(mode) == "fail") ADD_FAILURE() << "failing as asked";
}

TEST(QuietLog, OnlyAFailingTestShowsItsRecordsIncludingCapturedOnes) {
  for (const char* mode : {"pass", "fail"}) {
    SCOPED_TRACE(mode);
    // The child is this binary, filtered to the child case; the mode reaches it through the
    // environment.
    const ProcessResult child =
        RunProcess({"/proc/self/exe", "--gtest_filter=QuietLogChild.*"}, {{kChildEnv, mode}});
    const std::string output = child.out + child.err;
    const bool failed = std::string(mode) == "fail";
    EXPECT_EQ(child.exit_code, failed ? 1 : 0) << output;
    EXPECT_EQ(output.find("warn outside a capture") != std::string::npos, failed) << output;
    EXPECT_EQ(output.find("debug inside a capture") != std::string::npos, failed) << output;
    // Info is below the warn level, so it stays out of the output whether the child passes or
    // fails.
    EXPECT_EQ(output.find("info outside a capture"), std::string::npos) << "below warn: " << output;
  }
}

TEST(QuietLog, TestsRunAtWarnUnlessTheEnvironmentSaysOtherwise) {
  if (std::getenv("KAV_TEST_LOG_LEVEL") == nullptr) {
    EXPECT_EQ(log::GetLevel(), log::Level::kWarn);
  }
  EXPECT_EQ(log::GetLevel(), TestLogLevel());
}

TEST(WaitUntil, SaysWhatDidNotHappenAndForHowLong) {
  // A zero timeout still succeeds when the predicate is already true, so WaitUntil checks the
  // predicate at least once.
  EXPECT_TRUE(WaitUntil([] { return true; }, std::chrono::milliseconds(0)));
  int calls = 0;
  // The predicate turns true only on its third call, so this passes only if WaitUntil asks again
  // after a false answer.
  EXPECT_TRUE(WaitUntil([&] { return ++calls == 3; }, std::chrono::seconds(10)));
  const ::testing::AssertionResult failed =
      WaitUntil([] { return false; }, std::chrono::milliseconds(20), "the queue drains");
  ASSERT_FALSE(failed);
  EXPECT_NE(std::string(failed.message()).find("the queue drains did not happen within 20 ms"),
            std::string::npos)
      << failed.message();
}

}  // namespace
}  // namespace kav::testing
