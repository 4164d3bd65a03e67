#include <string>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/url.h"
#include "config/config.h"

namespace kav::config {
namespace {

// Settings whose consumers misbehave on a negative value: a negative chunk size cannot be read
// into, a negative TTL expires every entry as it is written, and a negative disk budget evicts the
// whole cache over and over.
Result<void> ValidateNotNegative(const Config& config) {
  struct Setting {
    std::string_view name;
    int64_t value;
  };
  const Setting settings[] = {
      {"cache.ttl", config.cache.ttl.count()},
      {"cache.max_disk_usage_bytes", config.cache.max_disk_usage_bytes},
      {"broadcast.chunk_size", config.broadcast.chunk_size},
  };
  for (const Setting& s : settings) {
    if (s.value < 0) return Fail(fmt::format("{} must not be negative", s.name));
  }
  return {};
}

}  // namespace

Result<void> ValidateUpstreamEndpoint(std::string_view endpoint) {
  auto url = ParseUrl(endpoint);
  if (!url) return Fail(Wrap(url.error(), "invalid upstream endpoint " + Quote(endpoint)));
  const std::string host = url->Hostname();
  if (host == "localhost") return {};
  for (std::string_view suffix : kUpstreamDomainSuffixes) {
    if (host.ends_with(suffix)) return {};
  }
  return Fail(
      fmt::format("upstream endpoint {} is not allowed: its host must be localhost or end in {} or {}",
                  Quote(endpoint), kUpstreamDomainSuffixes[0], kUpstreamDomainSuffixes[1]));
}

Result<void> ValidateTLS(const ServerConfig& server) {
  if (!server.tls_cert_file.empty() && server.tls_key_file.empty()) {
    return Fail("tls_cert_file is set but tls_key_file is missing");
  }
  if (server.tls_cert_file.empty() && !server.tls_key_file.empty()) {
    return Fail("tls_key_file is set but tls_cert_file is missing");
  }
  return {};
}

Result<void> Validate(const Config& config) {
  KAV_RETURN_IF_ERROR(ValidateUpstreamEndpoint(config.upstream.endpoint));
  KAV_RETURN_IF_ERROR(ValidateTLS(config.server));
  return ValidateNotNegative(config);
}

}  // namespace kav::config
