#include "config/number.h"

#include <charconv>

namespace kav::config {

std::optional<int64_t> ParseDecimalInt64(std::string_view text) {
  // from_chars takes a leading "-" but not "+", and would take "+-5" once the "+" is gone: strip a
  // "+" only when a digit follows.
  if (text.size() > 1 && text.front() == '+' && text[1] >= '0' && text[1] <= '9') {
    text.remove_prefix(1);
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace kav::config
