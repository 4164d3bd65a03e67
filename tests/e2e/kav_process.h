// The real kav binary, run in the background by an end-to-end test.
//
// Start writes the configuration into the test's directory, runs kav on 127.0.0.1 and a free port
// (handed to it with --http-port; a port taken in between is retried on another), and returns once
// kav logged "KAV is ready", by which time its listener is bound. Records are JSON lines on
// standard error, kept in a log file the test can read.
//
// Not thread-safe: one test thread drives it. Stop (also run by the destructor) ends kav's process
// group (see support/background_process.h); start it from a thread that outlives it (a test's main
// thread).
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
#include "support/background_process.h"
#include "support/moto_server.h"
#include "support/run_process.h"
#include "support/transparent_upstream.h"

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
  KavProcess(const KavProcess&) = delete;
  KavProcess& operator=(const KavProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Everything kav wrote so far, and its JSON records in order.
  std::string Log() const;
  std::vector<nlohmann::json> Records() const;

  // Sends `signal` to kav.
  void Signal(int signal) const { child_->Signal(signal); }
  // Waits up to `limit` for kav to end; its exit status (128 + the signal's number for a process
  // ended by a signal), or nothing while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) { return child_->WaitExit(limit); }

  // See the class comment. Idempotent.
  void Stop() { child_->Stop(); }

 private:
  KavProcess() = default;

  std::unique_ptr<testing::BackgroundProcess> child_;
  int port_ = 0;
};

// A temporary directory that goes away, with everything in it, with the object; path() is empty
// when it could not be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The configuration of kav in re-signing mode on 127.0.0.1 over `upstream_endpoint`, its cache in
// simple mode under `data_dir`; `extra_server` is added to the server section (", key: value").
std::string ResigningKavConfig(const std::string& upstream_endpoint, const std::filesystem::path& data_dir,
                               const std::string& extra_server = "");

// The configuration of cluster node `node_id` in re-signing mode on 127.0.0.1 over
// `upstream_endpoint`, its data under `data_dir`, gossip on `gossip_port` and cache RPC on
// `grpc_port` of 127.0.0.1, naming the gossip ports `seed_ports` (of 127.0.0.1) as its seeds.
std::string ClusterKavConfig(const std::string& upstream_endpoint, const std::string& node_id,
                             const std::filesystem::path& data_dir, int gossip_port, int grpc_port,
                             const std::vector<int>& seed_ports);

// What one run of the S3 client driver (tests/e2e/s3_e2e.py) talks to.
struct DriverTarget {
  std::string endpoint;    // kav
  std::string access_key;  // the client's credentials
  std::string secret_key;
  std::string moto;        // the moto_server behind it all
  std::string upstream;    // the test upstream whose request log the cache groups read; "" for none
};

// Runs one group of the driver to its end (at most 300 s).
testing::ProcessResult RunDriver(const std::string& group, const DriverTarget& target,
                                 const std::vector<std::string>& extra = {});

// moto_server and the test upstream (support/transparent_upstream.h) in front of it: the upstream
// checks every signature with an implementation of its own and logs every request it received,
// which is how a test shows what reached the upstream.
struct UpstreamStack {
  std::unique_ptr<testing::MotoServer> moto;
  std::unique_ptr<testing::TransparentUpstream> upstream;
};

// Starts the stack; `options` has no gateway credential for kav in re-signing mode, which signs
// with the same credential as its clients there (moto's), known to the upstream as the gateway's.
Result<UpstreamStack> StartUpstreamStack(std::optional<testing::TransparentUpstreamOptions> options = std::nullopt);

// A port of 127.0.0.1, TCP and UDP, kept for a server this test starts (see support/reserved_port.h).
int FreePort();

// The text of the records' messages, in order.
std::vector<std::string> Messages(const std::vector<nlohmann::json>& records);

}  // namespace kav::e2e
