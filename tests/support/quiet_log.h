// Quiet test binaries: every test binary logs at warn (or KAV_TEST_LOG_LEVEL: "debug", "info",
// "warn", "error"), holds the records of the running test instead of printing them, and prints
// them only when that test fails, after gtest's failure report. A LogCapture forwards what it
// captures here too, so a failing test that captured records at debug shows them all.
//
// Installed in every test binary before main by a start-up hook (init/quiet_log_init.cc, an
// interface source of kav_test_support). At most the last 10000 records of a test are held.
// Thread-safe: records from every thread are held under one lock.
#pragma once

#include "base/log.h"

namespace kav::testing {

// Adds the listener to this binary's gtest event listeners. Once; later calls do nothing.
void InstallQuietLog();

// The level tests run at: KAV_TEST_LOG_LEVEL when set and not empty, else warn.
log::Level TestLogLevel();

}  // namespace kav::testing
