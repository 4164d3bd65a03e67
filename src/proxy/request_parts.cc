/*
 * Splits a request's path into bucket and key, and tells whether the request carries credentials
 * either in an Authorization header or in an X-Amz-Credential query parameter.
 */
#include "proxy/request_parts.h"

#include <string_view>

namespace kav::proxy {

BucketKey ParseBucketKey(const http::Request& request) {
  std::string_view path = request.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {std::string(path), ""};
  // Only the first slash splits, so "/b/x/y" gives bucket "b" and key "x/y".
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

bool HasNoAuthCredentials(const http::Request& request) {
  if (!request.headers.Get("Authorization").empty()) return false;
  const http::QueryValues query = request.Query();
  return query.Get("X-Amz-Credential").empty();
}

}  // namespace kav::proxy
