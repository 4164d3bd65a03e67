// Runs one test case of this same test binary as a child process, for crash tests: the child
// reports its progress on stdout, and the parent reads it and kills the child at a moment of its
// choosing.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace kav::testing {

struct SelfChild {
  pid_t pid = -1;     // -1 when the child could not be started
  int stdout_fd = -1;  // the read end of the child's stdout; the caller closes it
};

// Starts /proc/self/exe with --gtest_filter=`test_name`, the current environment plus `env`, its
// stdout on a pipe and its stderr appended to `stderr_path` (use "/dev/null" to drop it).
SelfChild SpawnSelfTest(const std::string& test_name, const std::map<std::string, std::string>& env,
                        const std::string& stderr_path);

}  // namespace kav::testing
