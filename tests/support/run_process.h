// Runs a program to its end and collects what it printed, for tests that drive real binaries.
// Thread-safe; RunProcess blocks until the program ends or is killed at its time limit.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kav::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when the process was killed by a signal or could not start
  bool timed_out = false;  // killed because it outlived the time limit
  std::string out;
  std::string err;
};

// Runs `argv` with `env` added to (or overriding) the current environment and waits at most
// `timeout`; a process still running then is killed.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::seconds timeout = std::chrono::seconds(60));

// The built kav binary (from KAV_BINARY_DIR, set by ctest).
std::string KavBinary();

// The path of `relative` in the source tree (KAV_SOURCE_DIR, set by ctest).
std::string SourcePath(const std::string& relative);

}  // namespace kav::testing
