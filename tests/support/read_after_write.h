// The read-after-write driver (tests/support/read_after_write.py) for C++ tests: writers and racing
// readers of the same keys through one or more gateways, every answer checked against what the
// key may hold at that moment. See the script for the model.
// Thread-safe; Run blocks until the driver ends (bounded).
#pragma once

#include <string>
#include <vector>

#include "support/moto_server.h"
#include "support/run_process.h"

namespace kav::testing {

struct ReadAfterWriteRun {
  std::vector<std::string> endpoints;  // gateway URLs; writers read back through the next one
  std::string bucket;
  int seed = 1;
  // Seconds of traffic: KAV_READ_AFTER_WRITE_SECONDS when set (for longer runs by hand), else this.
  double seconds = 12;
  int writers = 6;
  int keys_per_writer = 6;
  int readers = 6;
};

// Runs the driver with moto's client credentials; exit code 0 means no fault. Its output holds
// the counts and every fault.
ProcessResult RunReadAfterWrite(const MotoServer& moto, const ReadAfterWriteRun& run);

}  // namespace kav::testing
