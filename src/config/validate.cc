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

// An endpoint as written, with everything that could be a password masked: from the first ":"
// of the user info (after "//", or from the start for "user:pw@host" written without a scheme) up
// to the last "@". For texts that do not parse into user info and host: broken user info may hold
// "/", "?" or "#", so nothing narrower is safe, and masking too much only makes the quoted text
// less helpful.
std::string MaskPassword(std::string_view endpoint) {
  const size_t slashes = endpoint.find("//");
  const size_t start = slashes == std::string_view::npos ? 0 : slashes + 2;
  const size_t at = endpoint.rfind('@');
  const size_t colon = endpoint.find(':', start);
  if (at == std::string_view::npos || at < start || colon > at) return std::string(endpoint);
  return fmt::format("{}xxxxx{}", endpoint.substr(0, colon + 1), endpoint.substr(at));
}

// The error for an endpoint that does not parse. It must not quote the endpoint as written (its
// password would reach the fatal start-up record), so the masked text is parsed again: its own
// failure names the fault; if it parses, the fault was inside the masked part.
Error UnparsableEndpointError(std::string_view endpoint) {
  const std::string masked = MaskPassword(endpoint);
  const std::string message = "invalid upstream endpoint " + Quote(masked);
  auto reparsed = ParseUrl(masked);
  if (!reparsed) return Wrap(reparsed.error(), message);
  return Error(fmt::format("{}: parse {}: invalid user info", message, Quote(masked)));
}

}  // namespace

Result<void> ValidateUpstreamEndpoint(std::string_view endpoint) {
  auto url = ParseUrl(endpoint);
  if (!url) return Fail(UnparsableEndpointError(endpoint));
  const std::string host = url->Hostname();
  if (host == "localhost") return {};
  for (std::string_view suffix : kUpstreamDomainSuffixes) {
    if (host.ends_with(suffix)) return {};
  }
  // Quoted with its password masked, as the start-up record shows it.
  const std::string shown = url->has_authority ? url->Redacted() : MaskPassword(endpoint);
  return Fail(
      fmt::format("upstream endpoint {} is not allowed: its host must be localhost or end in {} or {}",
                  Quote(shown), kUpstreamDomainSuffixes[0], kUpstreamDomainSuffixes[1]));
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
