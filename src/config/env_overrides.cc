// The KAV_* environment variables. A variable that is unset or empty changes nothing, and a value
// that does not parse or is out of bounds is ignored without a message: the setting from the file
// or the default stands.
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "config/number.h"

namespace kav::config {
namespace {

// Helpers that apply one variable when it is set and its value is acceptable.
class Overrider {
 public:
  explicit Overrider(const Getenv& env) : env_(env) {}

  void Text(std::string_view name, std::string& out) const {
    if (std::string v = env_(name); !v.empty()) out = std::move(v);
  }

  // An integer of at least `min`.
  void Int(std::string_view name, int64_t min, int64_t& out) const {
    std::optional<int64_t> v = ParseDecimalInt64(env_(name));
    if (v && *v >= min) out = *v;
  }

  // A duration greater than zero.
  void PositiveDuration(std::string_view name, Duration& out) const {
    std::string text = env_(name);
    if (text.empty()) return;
    auto d = ParseDuration(text);
    if (d && *d > Duration::zero()) out = *d;
  }

  // Exactly "true" or "1" means on; any other value leaves the setting alone.
  bool IsOn(std::string_view name) const {
    std::string v = env_(name);
    return v == "true" || v == "1";
  }

  // An explicit on/off: exactly `a` or `b` stores `if_matched`, any other non-empty value the
  // opposite.
  void Flag(std::string_view name, std::string_view a, std::string_view b, bool if_matched,
            std::optional<bool>& out) const {
    std::string v = env_(name);
    if (v.empty()) return;
    out = (v == a || v == b) ? if_matched : !if_matched;
  }

 private:
  const Getenv& env_;
};

}  // namespace

Getenv ProcessEnvironment() {
  return [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  };
}

std::vector<std::string> SplitEndpoints(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  std::vector<std::string> out;
  while (true) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    size_t first = item.find_first_not_of(kBlanks);
    if (first != std::string_view::npos) {
      item = item.substr(first, item.find_last_not_of(kBlanks) - first + 1);
      out.emplace_back(item);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The order matters: KAV_CACHE_DISABLED decides whether the cache variables are read at all.
void ApplyEnvOverrides(Config& config, const Getenv& env) {
  Overrider o(env);
  o.Text("KAV_UPSTREAM_ENDPOINT", config.upstream.endpoint);
  o.Int("KAV_MAX_IDLE_CONNS_PER_HOST", 1, config.upstream.max_idle_conns_per_host);
  if (o.IsOn("KAV_CACHE_DISABLED")) config.cache.SetEnabled(false);
  if (config.cache.IsEnabled()) {
    CacheConfig& cache = config.cache;
    o.Text("KAV_CACHE_DISK_PATH", cache.disk_path);
    o.Int("KAV_CACHE_MAX_DISK_USAGE", 0, cache.max_disk_usage_bytes);
    o.Text("KAV_CACHE_NODE_ID", cache.node_id);
    o.Text("KAV_CACHE_CLUSTER_ADDR", cache.cluster_addr);
    o.Text("KAV_CACHE_GRPC_ADDR", cache.grpc_addr);
    o.Text("KAV_CACHE_ADVERTISE_ADDR", cache.advertise_addr);
    if (std::string seeds = env("KAV_CACHE_SEED_NODES"); !seeds.empty()) {
      cache.seed_nodes = SplitEndpoints(seeds);
    }
    o.Flag("KAV_CACHE_GRPC_AUTH", "false", "0", false, cache.grpc_auth);
    o.PositiveDuration("KAV_CACHE_TTL", cache.ttl);
  }
  o.Text("KAV_LOG_LEVEL", config.log.level);
  o.Text("KAV_LOG_FORMAT", config.log.format);
  o.Int("KAV_HTTP_PORT", 1, config.server.http_port);
  // Only ever switches profiling on, so the environment cannot undo what the file asked for.
  if (o.IsOn("KAV_PPROF_ENABLED")) config.server.pprof_enabled = true;
  o.Text("KAV_TLS_CERT_FILE", config.server.tls_cert_file);
  o.Text("KAV_TLS_KEY_FILE", config.server.tls_key_file);
  o.Flag("KAV_TRANSPARENT_PROXY", "true", "1", true, config.upstream.transparent_proxy);
  o.PositiveDuration("KAV_AUTHZ_CACHE_TTL", config.credentials.authz_cache_ttl);
}

}  // namespace kav::config
