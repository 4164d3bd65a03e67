#include "support/failed_suite_set_up.h"

#include <memory>

#include <gtest/gtest.h>

namespace kav::testing {

namespace {

class FailTestsOfAFailedSuiteSetUp : public ::testing::EmptyTestEventListener {
 public:
  // gtest announces a test it is about to skip for its suite's set-up with the test as the current
  // one, so a failure added here is that test's, and outweighs the skip.
  void OnTestStart(const ::testing::TestInfo&) override {
    const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    // Before the suite's first test ends, the suite's own result holds only its set-up's failures.
    if (suite != nullptr && suite->ad_hoc_test_result().Failed()) {
      ADD_FAILURE() << "the set-up of its test suite failed (the failure is above)";
    }
  }
};

}  // namespace

void InstallFailedSuiteSetUpListener() {
  ::testing::UnitTest::GetInstance()->listeners().Append(
      std::make_unique<FailTestsOfAFailedSuiteSetUp>().release());
}

}  // namespace kav::testing
