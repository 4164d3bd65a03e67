#include "cmd/kav/startup.h"

#include <string>

#include "base/duration.h"
#include "base/log.h"
#include "base/url.h"
#include "cmd/kav/build_info.h"
#include "metrics/gateway_metrics.h"
#include "quarn/common/metrics.h"

namespace kav::startup {
namespace {

using Group = log::Value::Group;

config::Config BuildConfiguration(const cli::Options& options) {
  if (options.config_path.empty()) return config::NewDefault();
  auto loaded = config::Load(options.config_path);
  if (!loaded) {
    // Logging is not set up yet: the one record of this failed start is for a person to read.
    log::SetFormat(log::Format::kConsole);
    log::Fatal("Failed to load configuration", {{"error", loaded.error()}, {"path", options.config_path}});
  }
  return std::move(*loaded);
}

config::FlagOverrides GivenFlags(const cli::Options& options) {
  config::FlagOverrides flags;
  flags.disable_cache = options.disable_cache;
  if (options.http_port_given) flags.http_port = options.http_port;
  if (options.log_level_given) flags.log_level = options.log_level;
  if (options.log_format_given) flags.log_format = options.log_format;
  return flags;
}

// The endpoint as it may be logged: a password in it is masked.
std::string LoggableEndpoint(const std::string& endpoint) {
  auto url = ParseUrl(endpoint);
  return url ? url->Redacted() : std::string("<unparsable>");
}

void LogStartingRecord(const config::Config& c) {
  const config::ServerConfig& server = c.server;
  const config::CacheConfig& cache = c.cache;
  log::Info("Starting KAV (Varnel)",
            {
                {"version", build::kVersion},
                {"build_time", build::kBuildTime},
                {"git_commit", build::kGitCommit},
                {"server", Group{{"http_port", server.http_port},
                                 {"bind_ip", server.bind_ip},
                                 {"tls_enabled", server.TLSEnabled()},
                                 {"tls_cert_file", server.tls_cert_file},
                                 {"tls_key_file", server.tls_key_file},
                                 {"pprof_enabled", server.pprof_enabled}}},
                {"upstream", Group{{"endpoint", LoggableEndpoint(c.upstream.endpoint)},
                                   {"region", c.upstream.region},
                                   {"max_idle_conns_per_host", c.upstream.max_idle_conns_per_host},
                                   {"transparent_proxy", c.upstream.IsTransparentProxy()}}},
                {"cache", Group{{"enabled", cache.IsEnabled()},
                                {"ttl", FormatDuration(cache.ttl)},
                                {"size_threshold", cache.size_threshold},
                                {"disk_path", cache.disk_path},
                                {"max_disk_usage_bytes", cache.max_disk_usage_bytes},
                                {"node_id", cache.node_id},
                                {"cluster_addr", cache.cluster_addr},
                                {"grpc_addr", cache.grpc_addr},
                                {"advertise_addr", cache.advertise_addr},
                                {"seed_nodes", cache.seed_nodes},
                                {"grpc_auth", cache.IsGRPCAuthEnabled()}}},
                {"credentials", Group{{"authz_cache_ttl", FormatDuration(c.credentials.authz_cache_ttl)}}},
                {"broadcast", Group{{"chunk_size", c.broadcast.chunk_size},
                                    {"channel_buffer", c.broadcast.channel_buffer}}},
                {"log", Group{{"level", c.log.level}, {"format", c.log.format}}},
            });
}

}  // namespace

void SetUpLogging(const config::LogConfig& log) {
  log::SetFormat(log.format == "console" ? log::Format::kConsole : log::Format::kJson);
  log::SetLevel(log::ParseLevel(log.level));
}

config::Config StartUp(const cli::Options& options) {
  // Both metric sets exist before anything else, so /metrics shows every plain one (at 0) whatever
  // the configuration turns out to be, the cache library's also when the cache is disabled.
  quarn::common::Metrics();
  metrics::RegisterGatewayMetrics();
  config::Config config = BuildConfiguration(options);
  config::ApplyFlagOverrides(config, GivenFlags(options));
  SetUpLogging(config.log);
  if (options.config_path.empty()) log::Info("Using default configuration");
  LogStartingRecord(config);
  return config;
}

}  // namespace kav::startup
