// gtest skips every test of a suite whose SetUpTestSuite failed, and ctest counts a test whose output
// says "[  SKIPPED ]" as skipped, not failed: a suite that could not start its server (moto too slow
// on a loaded machine, say) would pass a run unseen. The listener installed here fails each such test
// instead, so the set-up's failure fails the run.
#pragma once

namespace kav::testing {

// Installs the listener; gtest owns it. Call once, before the tests run.
void InstallFailedSuiteSetUpListener();

}  // namespace kav::testing
