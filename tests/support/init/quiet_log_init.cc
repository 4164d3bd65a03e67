// Compiled into every test binary, as an interface source of kav_test_support: the binaries use
// gtest's own main, so a static initializer is where the quiet-log listener can join before the
// tests run. It only adds the listener; the logger is touched once the tests start.
#include "support/quiet_log.h"

namespace {

[[maybe_unused]] const bool kQuietLogInstalled = (kav::testing::InstallQuietLog(), true);

}  // namespace
