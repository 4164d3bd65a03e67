/*
 * Helpers for end-to-end tests that run the real kav binary. They provide a temporary directory
 * that is removed with its contents, YAML configs for a single re-signing node or a cluster node,
 * a runner for the Python S3 driver, and an upstream stack of moto behind a transparent upstream.
 * KavProcess::Start writes the config, launches kav on a port and waits for its ready record. Log
 * and Records then read the child's output, Records as parsed JSON lines.
 */
#include "e2e/kav_process.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/reserved_port.h"

namespace kav::e2e {
namespace {

using namespace std::chrono_literals;

// Start waits this long for the ready record on each launch, and launches at most kPortAttempts
// times.
constexpr auto kReadyLimit = 30s;
constexpr int kPortAttempts = 3;

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kav-e2e-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place; on failure path_ stays empty, which is what the tests
  // assert against.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // An empty path means mkdtemp failed, so there is nothing to remove; errors are swallowed so the
  // destructor cannot throw.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string ResigningKavConfig(const std::string& upstream_endpoint, const std::filesystem::path& data_dir,
                               const std::string& extra_server) {
  // extra_server is spliced inside the server braces, so it must begin with its own comma, e.g. ",
  // key: value".
  return "server: {bind_ip: 127.0.0.1" + extra_server + "}\n" + "upstream: {endpoint: '" + upstream_endpoint +
         "', region: " + testing::MotoServer::kRegion + ", transparent_proxy: false}\n" + "cache: {disk_path: '" +
         data_dir.string() + "', grpc_addr: '127.0.0.1:0'}\n";
}

std::string ClusterKavConfig(const std::string& upstream_endpoint, const std::string& node_id,
                             const std::filesystem::path& data_dir, int gossip_port, int grpc_port,
                             const std::vector<int>& seed_ports) {
  std::string seeds;
  for (int port : seed_ports) seeds += (seeds.empty() ? "'127.0.0.1:" : ", '127.0.0.1:") + std::to_string(port) + "'";
  return "server: {bind_ip: 127.0.0.1}\n"
         "upstream: {endpoint: '" + upstream_endpoint + "', region: " + testing::MotoServer::kRegion +
         ", transparent_proxy: false}\n"
         "cache: {node_id: " + node_id + ", disk_path: '" + data_dir.string() + "', cluster_addr: '127.0.0.1:" +
         std::to_string(gossip_port) + "', grpc_addr: '127.0.0.1:" + std::to_string(grpc_port) +
         "', seed_nodes: [" + seeds + "]}\n";
}

testing::ProcessResult RunDriver(const std::string& group, const DriverTarget& target,
                                 const std::vector<std::string>& extra) {
  std::vector<std::string> args = {testing::FindInPath("python3"), testing::SourcePath("tests/e2e/s3_e2e.py"),
                                   group, "--endpoint", target.endpoint, "--access-key", target.access_key,
                                   "--secret-key", target.secret_key, "--region", testing::MotoServer::kRegion,
                                   "--moto", target.moto};
  // --upstream is passed only when the target names one.
  if (!target.upstream.empty()) args.insert(args.end(), {"--upstream", target.upstream});
  args.insert(args.end(), extra.begin(), extra.end());
  return testing::RunProcess(args, {}, std::chrono::seconds(300));
}

Result<UpstreamStack> StartUpstreamStack(std::optional<testing::TransparentUpstreamOptions> options) {
  UpstreamStack stack;
  KAV_ASSIGN_OR_RETURN(stack.moto, testing::MotoServer::Start());
  // With no options given, the gateway credentials are moto's own.
  if (!options) {
    options.emplace();
    options->gateway_access_key = stack.moto->access_key();
    options->gateway_secret_key = stack.moto->secret_key();
  }
  KAV_ASSIGN_OR_RETURN(stack.upstream, testing::TransparentUpstream::Start(*stack.moto, *options));
  return stack;
}

// The port is reserved for UDP as well as TCP, so it also serves as a gossip port.
int FreePort() { return testing::ReservePort(/*udp_too=*/true); }

std::vector<std::string> Messages(const std::vector<nlohmann::json>& records) {
  std::vector<std::string> messages;
  for (const nlohmann::json& r : records) messages.push_back(r.value("message", ""));
  return messages;
}

Result<std::unique_ptr<KavProcess>> KavProcess::Start(const std::filesystem::path& dir, Options options) {
  // The counter gives each Start its own config and log names, so several nodes sharing one
  // directory keep separate files.
  static int files = 0;
  const std::filesystem::path config = dir / ("kav-" + std::to_string(++files) + ".yaml");
  std::ofstream(config) << options.config_yaml;

  std::string last_log;
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    std::unique_ptr<KavProcess> kav(new KavProcess());
    // A fixed port is reused on every attempt; only a free port is drawn anew each time.
    kav->port_ = options.port ? *options.port : FreePort();
    std::vector<std::string> args = {testing::KavBinary(), "--config", config.string(), "--http-port",
                                     std::to_string(kav->port_)};
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    const std::string log = (dir / ("kav-" + std::to_string(files) + "-" + std::to_string(attempt) + ".log")).string();
    KAV_ASSIGN_OR_RETURN(kav->child_, testing::BackgroundProcess::Start(args, options.env, log));
    // The ready record is matched as raw JSON text in the child's output.
    if (kav->child_->WaitForOutput("\"message\":\"KAV is ready\"", kReadyLimit)) return kav;
    last_log = kav->Log();
    // WaitExit(0ms) only polls: a child still running here has timed out rather than exited, so no
    // retry follows.
    if (!kav->WaitExit(0ms)) return Fail("kav was not ready within 30 s; log:\n" + last_log);
    // Another process took the port between FreePort and kav's bind: try another one.
    if (options.port || last_log.find("Address already in use") == std::string::npos) break;
  }
  // Reached after an exit for any other reason, or after every attempt lost its port.
  return Fail("kav exited during start-up; log:\n" + last_log);
}

std::string KavProcess::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string KavProcess::Log() const { return child_->Log(); }

std::vector<nlohmann::json> KavProcess::Records() const {
  std::vector<nlohmann::json> records;
  std::istringstream lines(Log());
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, a line that is not JSON yields a non-object and is skipped, so
    // plain-text output never reaches callers.
    nlohmann::json record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (record.is_object()) records.push_back(std::move(record));
  }
  return records;
}

}  // namespace kav::e2e
