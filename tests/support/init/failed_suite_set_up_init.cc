// Compiled into every test binary, as an interface source of kav_test_support (see
// quiet_log_init.cc): a suite whose set-up failed fails its tests rather than skipping them.
#include "support/failed_suite_set_up.h"

namespace {

[[maybe_unused]] const bool kFailedSuiteSetUpListenerInstalled =
    (kav::testing::InstallFailedSuiteSetUpListener(), true);

}  // namespace
