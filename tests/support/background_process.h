// A server process that a test runs in the background: started with its output in a log file,
// waited for until that output announces it is ready, and ended (with whatever it started) when
// the test is done.
//
// Not thread-safe; Stop() (also run by the destructor) blocks for a bounded time while the process
// ends. The process also ends when the thread that started it does (PR_SET_PDEATHSIG), so start it
// from a thread that outlives it, such as a test's main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kav::testing {

class BackgroundProcess {
 public:
  // Reads the process's output so far and gives what the caller waits for ("" while not there).
  using ReadyProbe = std::function<std::string(const std::string& output)>;

  // Runs `argv` (argv[0] an absolute path) with `env` added to, or overriding, the current
  // environment, and waits up to `limit` until `ready` finds what it looks for in the process's
  // output; `found` receives it. Fails when the process exits first or does not become ready in
  // time; the error quotes the log.
  static Result<std::unique_ptr<BackgroundProcess>> Start(
      const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
      const ReadyProbe& ready, std::chrono::seconds limit, std::string* found);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // What the process printed so far (standard output and error together).
  std::string Output() const;

  // Ends the process group (SIGTERM, then SIGKILL after a bounded wait) and removes the log.
  // Idempotent.
  void Stop();

 private:
  BackgroundProcess() = default;

  pid_t pid_ = -1;
  std::string log_path_;
};

// The text that follows `marker` in `output` up to the first character that is not a digit, or ""
// (a port announced as "listening on http://127.0.0.1:<port>").
std::string DigitsAfter(const std::string& output, std::string_view marker);

// The absolute path of `name` found on PATH, or "" when it is not there.
std::string FindInPath(const std::string& name);

}  // namespace kav::testing
