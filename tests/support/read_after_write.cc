/*
 * Builds the command line for the Python read-after-write driver and runs it under RunProcess,
 * with the environment moto gives for the first endpoint; run.endpoints must not be empty.
 */
#include "support/read_after_write.h"

#include <chrono>
#include <cstdlib>

#include "support/background_process.h"

namespace kav::testing {

ProcessResult RunReadAfterWrite(const MotoServer& moto, const ReadAfterWriteRun& run) {
  // When KAV_READ_AFTER_WRITE_SECONDS is set, its value replaces run.seconds.
  double seconds = run.seconds;
  if (const char* given = std::getenv("KAV_READ_AFTER_WRITE_SECONDS"); given != nullptr)
    seconds = std::atof(given);
  std::string endpoints;
  for (const std::string& endpoint : run.endpoints)
    endpoints += (endpoints.empty() ? "" : ",") + endpoint;
  // python3 is looked up first because execve in RunProcess does no PATH search.
  const std::vector<std::string> argv = {FindInPath("python3"),
                                         SourcePath("tests/support/read_after_write.py"),
                                         endpoints,
                                         run.bucket,
                                         std::to_string(seconds),
                                         std::to_string(run.seed),
                                         std::to_string(run.writers),
                                         std::to_string(run.keys_per_writer),
                                         std::to_string(run.readers)};
  // Writes and reads that were under way when the time ran out still finish.
  const auto limit = std::chrono::seconds(static_cast<int64_t>(seconds) + 240);
  // The limit adds 240 s to the whole seconds of traffic, e.g. 12.7 gives 252 s.
  return RunProcess(argv, moto.ClientEnv(run.endpoints.front()), limit);
}

}  // namespace kav::testing
