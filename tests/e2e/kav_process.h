// The real kav binary, run in the background by an end-to-end test.
//
// Start writes the configuration into the test's directory, runs kav on 127.0.0.1 and a free port
// (handed to it with --http-port; a port taken in between is retried on another), and returns once
// kav logged "KAV is ready", by which time its listener is bound. Records are JSON lines on
// standard error, kept in a log file the test can read.
//
// Not thread-safe: one test thread drives it. Stop (also run by the destructor) ends the process by
// its ID (SIGTERM, then SIGKILL after a bounded wait), reaps it and removes the log; the process
// also ends if the thread that started it does (PR_SET_PDEATHSIG), so start it from a thread that
// outlives it (a test's main thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kav::e2e {

class KavProcess {
 public:
  struct Options {
    std::string config_yaml;                  // written to <dir>/kav-<n>.yaml
    std::map<std::string, std::string> env;   // added to the current environment
    std::vector<std::string> extra_args;      // after --config and --http-port
    std::optional<int> port;                  // a fixed port (a restart on the same one)
  };

  static Result<std::unique_ptr<KavProcess>> Start(const std::filesystem::path& dir, Options options);
  ~KavProcess();
  KavProcess(const KavProcess&) = delete;
  KavProcess& operator=(const KavProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Everything kav wrote so far, and its JSON records in order.
  std::string Log() const;
  std::vector<nlohmann::json> Records() const;

  // Sends `signal` to kav alone.
  void Signal(int signal) const;
  // Waits up to `limit` for kav to end; its exit status, or nothing when it still runs then. A
  // process ended by a signal gives 128 + the signal's number.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);

  // See the class comment. Idempotent.
  void Stop();

 private:
  KavProcess() = default;

  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> exit_status_;
  std::string log_path_;
};

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

// The text of the records' messages, in order.
std::vector<std::string> Messages(const std::vector<nlohmann::json>& records);

}  // namespace kav::e2e
