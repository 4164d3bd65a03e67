// The gateway's configuration tree and how it is built.
//
// A Config is built once at start (defaults < YAML file < KAV_* environment < given flags), then only
// read: share it by const reference; reading from any number of threads is safe. Nothing here blocks
// except Load, which reads one file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace kav::config {

// Built-in defaults of the numeric settings.
inline constexpr int64_t kDefaultHTTPPort = 8080;
inline constexpr Duration kDefaultCacheTTL = std::chrono::hours(24);
inline constexpr int64_t kDefaultCacheSizeThreshold = int64_t{1} << 30;  // 1 GiB
inline constexpr int64_t kDefaultBroadcastChunkSize = 64 * 1024;
inline constexpr int64_t kDefaultBroadcastChannelBuffer = 1024;
inline constexpr int64_t kDefaultMaxIdleConnsPerHost = 100;

// Built-in defaults of the text settings.
inline constexpr std::string_view kDefaultBindIP = "0.0.0.0";
inline constexpr std::string_view kDefaultUpstreamEndpoint = "https://s3.ostrel-storage.net";
inline constexpr std::string_view kDefaultRegion = "auto";
inline constexpr std::string_view kDefaultDiskPath = "/var/cache/kav";
inline constexpr std::string_view kDefaultClusterAddr = ":7000";
inline constexpr std::string_view kDefaultGRPCAddr = ":9000";
inline constexpr std::string_view kDefaultLogLevel = "info";
inline constexpr std::string_view kDefaultLogFormat = "json";

// The upstream endpoint's host must be "localhost" or end in one of these domains of the Ostrel
// storage service (a plain, case-sensitive suffix test).
inline constexpr std::string_view kUpstreamDomainSuffixes[] = {".ostrel.io", ".ostrel-storage.net"};

// YAML section `server`: the HTTP(S) listener.
struct ServerConfig {
  int64_t http_port = 0;       // http_port; default 8080
  std::string bind_ip;         // bind_ip; default "0.0.0.0"
  bool pprof_enabled = false;  // pprof_enabled: serve the runtime-profiling routes
  std::string tls_cert_file;   // tls_cert_file: PEM certificate
  std::string tls_key_file;    // tls_key_file: PEM private key

  // TLS is served only when both files are set.
  bool TLSEnabled() const { return !tls_cert_file.empty() && !tls_key_file.empty(); }

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// YAML section `upstream`: the S3 store requests are forwarded to.
struct UpstreamConfig {
  std::string endpoint;                   // endpoint: base URL; default kDefaultUpstreamEndpoint
  std::string region;                     // region: SigV4 region; default "auto"
  int64_t max_idle_conns_per_host = 0;    // max_idle_conns_per_host; default 100
  std::optional<bool> transparent_proxy;  // transparent_proxy: absent means on

  // Transparent mode unless explicitly switched off (then re-signing mode).
  bool IsTransparentProxy() const { return transparent_proxy.value_or(true); }
  void SetTransparentProxy(bool on) { transparent_proxy = on; }

  friend bool operator==(const UpstreamConfig&, const UpstreamConfig&) = default;
};

// YAML section `credentials`.
struct CredentialsConfig {
  Duration authz_cache_ttl{0};  // authz_cache_ttl: grant lifetime; 0 or negative means 10 minutes

  friend bool operator==(const CredentialsConfig&, const CredentialsConfig&) = default;
};

// YAML section `cache`: the embedded cache node.
struct CacheConfig {
  std::optional<bool> enabled;          // enabled: absent means on
  Duration ttl{0};                      // ttl: lifetime of cached objects; default 24h
  int64_t size_threshold = 0;           // size_threshold: largest cached object, bytes; default 1 GiB
  std::string disk_path;                // disk_path: data directory; default "/var/cache/kav"
  int64_t max_disk_usage_bytes = 0;     // max_disk_usage_bytes: disk budget; 0 means none
  std::string node_id;                  // node_id: set means cluster mode
  std::string cluster_addr;             // cluster_addr: gossip host:port; default ":7000"
  std::string grpc_addr;                // grpc_addr: RPC listen host:port; default ":9000"
  std::string advertise_addr;           // advertise_addr: RPC address told to other nodes
  std::vector<std::string> seed_nodes;  // seed_nodes: gossip addresses to join
  std::optional<bool> grpc_auth;        // grpc_auth: absent means on

  bool IsEnabled() const { return enabled.value_or(true); }
  void SetEnabled(bool on) { enabled = on; }
  bool IsGRPCAuthEnabled() const { return grpc_auth.value_or(true); }
  void SetGRPCAuth(bool on) { grpc_auth = on; }

  friend bool operator==(const CacheConfig&, const CacheConfig&) = default;
};

// YAML section `broadcast`: sharing one upstream fetch between readers.
struct BroadcastConfig {
  int64_t chunk_size = 0;      // chunk_size: read size of broadcast bodies; default 65536
  int64_t channel_buffer = 0;  // channel_buffer: chunks buffered per listener; default 1024

  friend bool operator==(const BroadcastConfig&, const BroadcastConfig&) = default;
};

// YAML section `log`. Neither value is validated: an unknown level means info, an unknown format
// means JSON.
struct LogConfig {
  std::string level;   // level: "debug", "info", "warn" or "error"; default "info"
  std::string format;  // format: "json" or "console"; default "json"

  friend bool operator==(const LogConfig&, const LogConfig&) = default;
};

// The whole gateway configuration, sections in their YAML order.
struct Config {
  ServerConfig server;
  UpstreamConfig upstream;
  CredentialsConfig credentials;
  CacheConfig cache;
  BroadcastConfig broadcast;
  LogConfig log;

  friend bool operator==(const Config&, const Config&) = default;
};

// Looks up an environment variable; returns the empty text when it is unset. Tests pass their own.
using Getenv = std::function<std::string(std::string_view name)>;

// The process environment.
Getenv ProcessEnvironment();

// Reads the YAML file at `path` (unknown keys ignored; a wrongly typed value is an error naming its
// key), fills defaults, applies the KAV_* environment and validates. Returns a complete, valid
// Config or the read, parse or validation error. Blocks on reading the file.
Result<Config> Load(const std::filesystem::path& path, const Getenv& env = ProcessEnvironment());

// The same without a file: defaults, environment, validation.
Result<Config> BuildDefault(const Getenv& env = ProcessEnvironment());

// BuildDefault, ending the process with the fatal record "invalid default configuration: <error>"
// (exit status 1) when the result is invalid.
Config NewDefault(const Getenv& env = ProcessEnvironment());

// The command-line flags that override a built configuration; only the ones given are set. They
// are applied after validation and are not validated.
struct FlagOverrides {
  bool disable_cache = false;
  std::optional<int64_t> http_port;
  std::optional<std::string> log_level;
  std::optional<std::string> log_format;
};
void ApplyFlagOverrides(Config& config, const FlagOverrides& flags);

// The building steps, exposed for tests and for callers that assemble a Config themselves.
// ApplyDefaults fills every defaulted setting that is zero or empty.
void ApplyDefaults(Config& config);
// ApplyEnvOverrides applies the KAV_* variables; values that do not parse are ignored.
void ApplyEnvOverrides(Config& config, const Getenv& env);
// Validate checks the upstream endpoint, the TLS pair and the numeric bounds; first error wins.
Result<void> Validate(const Config& config);
Result<void> ValidateUpstreamEndpoint(std::string_view endpoint);
Result<void> ValidateTLS(const ServerConfig& server);

// Splits a comma-separated list, trimming blanks around each item and dropping empty items.
std::vector<std::string> SplitEndpoints(std::string_view text);

}  // namespace kav::config
