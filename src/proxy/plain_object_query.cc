#include "proxy/plain_object_query.h"

#include <string_view>

#include "http/headers.h"

namespace kav::proxy {
namespace {

// ASCII letters only, as in the C locale, without a library call per byte (every request asks).
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && http::EqualFold(text.substr(0, prefix.size()), prefix);
}

}  // namespace

bool QueryNamesOnlyObject(const http::QueryValues& query) {
  for (const http::QueryValues::Pair pair : query.All()) {
    if (!StartsWithIgnoringCase(pair.name, "X-Amz-") && pair.name != "x-id") return false;
  }
  return true;
}

}  // namespace kav::proxy
