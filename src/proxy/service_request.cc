/*
 * Reads the sizes an upstream answer declares: the total after the last slash of a Content-Range,
 * and the Content-Length. Both go through one strict decimal parser, so a malformed value yields
 * nothing.
 */
#include "proxy/service_request.h"

#include <charconv>

namespace kav::proxy {

namespace {

// A decimal that fills the whole text, without sign.
std::optional<int64_t> ParseLength(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes a leading minus but no plus, so "-1" is refused by value < 0 and "+5" by ec;
  // overflow sets ec, and "12 " leaves end short of the text.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

int64_t ExtractTotalSizeFromContentRange(std::string_view content_range) {
  const size_t slash = content_range.rfind('/');
  if (slash == std::string_view::npos) return 0;
  return ParseLength(content_range.substr(slash + 1)).value_or(0);
}

std::optional<int64_t> DeclaredContentLength(const http::Headers& headers) {
  if (!headers.Has("Content-Length")) return std::nullopt;
  return ParseLength(headers.Get("Content-Length"));
}

}  // namespace kav::proxy
