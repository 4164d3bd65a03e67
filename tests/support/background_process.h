// A program that a test runs in the background, with its standard output and error in a log file:
// a server waited for until its output announces it is ready, or a gateway a test signals and
// whose exit status it checks.
//
// The process runs in a process group of its own (so that a test can signal it and what it
// started, as a terminal's Ctrl-C would, and Stop ends the lot) with an empty signal mask, and is
// killed if the thread that started it ends (PR_SET_PDEATHSIG), so start it from a thread that
// outlives it (a test's main thread). Stop (also run by the destructor) ends the group: SIGTERM,
// then SIGKILL after a bounded wait; then it reaps the process and removes the log.
//
// Not thread-safe: one test thread drives it. The waits block for at most the time they are given.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kav::testing {

class BackgroundProcess {
 public:
  // Reads the process's output so far and gives what the caller waits for ("" while not there).
  using ReadyProbe = std::function<std::string(const std::string& output)>;

  // Runs `argv` (argv[0] an absolute path) with `env` added to, or overriding, the current
  // environment, its output going to `log_path` (a new temporary file when empty).
  static Result<std::unique_ptr<BackgroundProcess>> Start(const std::vector<std::string>& argv,
                                                          const std::map<std::string, std::string>& env,
                                                          std::string log_path = "");
  // As above, then waits up to `limit` until `ready` finds what it looks for in the process's
  // output; `found` receives it. Fails when the process exits first or does not become ready in
  // time; the error quotes the log.
  static Result<std::unique_ptr<BackgroundProcess>> Start(
      const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
      const ReadyProbe& ready, std::chrono::seconds limit, std::string* found);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // What the process printed so far (standard output and error together).
  std::string Log() const;

  // Sends `signal` to the process alone, or to its whole process group.
  void Signal(int signal) const;
  void SignalGroup(int signal) const;
  // Waits up to `limit` for the process to end; its exit status, or nothing while it still runs.
  // A process ended by a signal gives 128 + the signal's number.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  // Waits up to `limit` until the log contains `text`; false when the process ended first or the
  // time ran out.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);

  // See the class comment; `grace` is the wait between SIGTERM and SIGKILL. Idempotent.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(40));

 private:
  BackgroundProcess() = default;

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::string log_path_;
};

// The text that follows `marker` in `output` up to the first character that is not a digit, or ""
// (a port announced as "listening on http://127.0.0.1:<port>").
std::string DigitsAfter(const std::string& output, std::string_view marker);

// The absolute path of `name` found on PATH, or "" when it is not there.
std::string FindInPath(const std::string& name);

}  // namespace kav::testing
