// Tests of this binary are quiet when they pass: records below warn are off, except in a test that
// captures them (LogCapture turns debug on and restores this level).
#include <gtest/gtest.h>

#include "base/log.h"

namespace {

class QuietLogs final : public ::testing::Environment {
 public:
  void SetUp() override { kav::log::SetLevel(kav::log::Level::kWarn); }
};

const ::testing::Environment* const kQuietLogs = ::testing::AddGlobalTestEnvironment(new QuietLogs);

}  // namespace
