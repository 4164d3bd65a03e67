/*
 * Checks the two settings an embedded node cannot run without and returns the first one that
 * fails.
 */
#include "quarn/embedded/config.h"

namespace quarn::embedded {

kav::Result<void> Validate(const Config& config) {
  if (config.disk_path.empty()) return kav::Fail("DiskPath is required");
  if (config.ttl <= std::chrono::nanoseconds::zero()) return kav::Fail("TTL must be positive");
  return {};
}

}  // namespace quarn::embedded
