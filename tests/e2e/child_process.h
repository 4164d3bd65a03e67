// A program that an end-to-end test runs in the background, with its output in a log file.
//
// The child runs in a process group of its own (so a test can signal it and what it started, as a
// terminal's Ctrl-C would) with an empty signal mask, and is killed if the thread that started it
// ends (PR_SET_PDEATHSIG), so start it from a thread that outlives it (a test's main thread).
// Stop (also run by the destructor) ends it by its process ID: SIGTERM, then SIGKILL after a
// bounded wait; then it reaps it and removes the log.
//
// Not thread-safe: one test thread drives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kav::e2e {

class ChildProcess {
 public:
  // Runs `argv` (argv[0] a path) with `env` added to, or overriding, the current environment, its
  // standard output and error going to `log_path`.
  static Result<std::unique_ptr<ChildProcess>> Start(const std::vector<std::string>& argv,
                                                     const std::map<std::string, std::string>& env,
                                                     std::string log_path);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Everything the child wrote so far.
  std::string Log() const;

  // Sends `signal` to the child alone, or to its whole process group.
  void Signal(int signal) const;
  void SignalGroup(int signal) const;
  // Waits up to `limit` for the child to end; its exit status, or nothing while it still runs. A
  // child ended by a signal gives 128 + the signal's number.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  // Waits up to `limit` until the log contains `text`; false when the child ended first or the
  // time ran out.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);

  // See the class comment; `grace` is the wait between SIGTERM and SIGKILL. Idempotent.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(40));

 private:
  ChildProcess() = default;

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::string log_path_;
};

}  // namespace kav::e2e
