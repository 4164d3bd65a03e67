#include "proxy/plain_object_query.h"

#include <cctype>
#include <string_view>

namespace kav::proxy {
namespace {

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool QueryNamesOnlyObject(const http::QueryValues& query) {
  for (const http::QueryValues::Pair pair : query.All()) {
    if (!StartsWithIgnoringCase(pair.name, "X-Amz-") && pair.name != "x-id") return false;
  }
  return true;
}

}  // namespace kav::proxy
