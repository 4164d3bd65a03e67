/*
 * Decides whether an upstream endpoint can carry the bucket as its first host label, and rewrites
 * the endpoint and the path for that style. Each function parses the endpoint on its own, so no
 * order of calls is needed; a parse failure means "no" or "leave unchanged".
 */
#include "proxy/virtual_host.h"

#include <arpa/inet.h>

#include "base/url.h"

namespace kav::proxy {
namespace {

// The buffer is sized for an IPv6 address so that both tries can share it; the host counts as an
// address when either family accepts it.
bool IsIpAddress(const std::string& host) {
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

bool SupportsVHost(std::string_view endpoint) {
  const Result<Url> url = ParseUrl(endpoint);
  if (!url) return false;
  const std::string host = url->Hostname();
  return !host.empty() && !IsIpAddress(host) && host != "localhost";
}

bool BucketFitsVHost(std::string_view endpoint, std::string_view bucket) {
  if (bucket.empty()) return false;
  // A dotless bucket fits any scheme; "my.bucket" fits an http endpoint but not an https one.
  if (bucket.find('.') == std::string_view::npos) return true;
  const Result<Url> url = ParseUrl(endpoint);
  return url && url->scheme != "https";
}

std::string VHostEndpoint(std::string_view endpoint, std::string_view bucket) {
  const Result<Url> url = ParseUrl(endpoint);
  if (bucket.empty() || !url) return std::string(endpoint);
  // Only the scheme, user info, host and path are rebuilt, so any query or fragment of the
  // endpoint is dropped.
  std::string out = url->scheme.empty() ? std::string() : url->scheme + ":";
  out += "//";
  if (url->has_user_info) {
    out += url->user;
    if (url->has_password) out += ":" + url->password;
    out += "@";
  }
  out.append(bucket);
  out += "." + url->host + url->path;
  return out;
}

std::string RemoveBucketPrefix(std::string_view path, std::string_view bucket) {
  if (bucket.empty() || !path.starts_with('/') || !path.substr(1).starts_with(bucket)) {
    return std::string(path);
  }
  const std::string_view rest = path.substr(1 + bucket.size());
  if (rest.empty()) return "/";
  // With bucket "b", "/bx/k" leaves rest "x/k", which does not start with "/", so the path comes
  // back unchanged.
  if (rest.starts_with('/')) return std::string(rest);
  return std::string(path);
}

}  // namespace kav::proxy
