#include "proxy/plain_object_query.h"

#include <cctype>
#include <string>

#include "http/request.h"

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

// Every "%" of `text` starts an escape of two hex digits.
bool EscapesAreValid(std::string_view text) {
  for (size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    if (text.size() < i + 3 || http::query_detail::HexValue(text[i + 1]) < 0 ||
        http::query_detail::HexValue(text[i + 2]) < 0) {
      return false;
    }
  }
  return true;
}

bool IsObjectParameter(std::string_view name) { return StartsWithIgnoringCase(name, "X-Amz-") || name == "x-id"; }

}  // namespace

bool QueryNamesOnlyObject(std::string_view raw) {
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (!EscapesAreValid(name) || !EscapesAreValid(value)) continue;
    // Only an encoded name needs decoding; the names of a presigned URL come plain.
    if (name.find_first_of("%+") == std::string_view::npos) {
      if (!IsObjectParameter(name)) return false;
    } else if (Result<std::string> decoded = http::Unescape(name, true); !decoded || !IsObjectParameter(*decoded)) {
      return false;
    }
  }
  return true;
}

}  // namespace kav::proxy
