#include "proxy/service_request.h"

#include <charconv>

namespace kav::proxy {

int64_t ExtractTotalSizeFromContentRange(std::string_view content_range) {
  const size_t slash = content_range.rfind('/');
  if (slash == std::string_view::npos) return 0;
  const std::string_view total = content_range.substr(slash + 1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(total.data(), total.data() + total.size(), value);
  if (ec != std::errc() || end != total.data() + total.size()) return 0;
  return value;
}

}  // namespace kav::proxy
