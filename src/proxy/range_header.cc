/*
 * Turns a "bytes=" Range header value into inclusive byte ranges within an object of a given size.
 * ParseRangeHeader splits the header at commas, trims spaces and tabs, and reads each piece as
 * start-end, start- or -suffix through ParseInt. The first piece that cannot be served ends the
 * parse with an error.
 */
#include "proxy/range_header.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace kav::proxy {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A signed decimal that fills the whole text.
Result<int64_t> ParseInt(std::string_view text) {
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars must consume the whole text, so "5a", " 5" or an overflowing number fail.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return Fail("strconv.ParseInt: parsing \"" + std::string(text) + "\": invalid syntax");
  }
  return value;
}

}  // namespace

Result<std::vector<ByteRange>> ParseRangeHeader(std::string_view header, int64_t total_size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return Fail("invalid range header: missing 'bytes=' prefix");
  header.remove_prefix(kPrefix.size());
  std::vector<ByteRange> ranges;
  while (true) {
    const size_t comma = header.find(',');
    // Without a further comma, substr takes the rest of the header; a blank piece, as between
    // ",,", is skipped.
    const std::string_view piece = Trim(header.substr(0, comma));
    if (!piece.empty()) {
      const size_t dash = piece.find('-');
      if (dash == std::string_view::npos) return Fail("invalid range: missing dash");
      const std::string_view start_text = piece.substr(0, dash);
      const std::string_view end_text = piece.substr(dash + 1);
      ByteRange range;
      if (!start_text.empty()) {
        Result<int64_t> start = ParseInt(start_text);
        if (!start) return Fail(Wrap(start.error(), "invalid range start"));
        range.start = *start;
        range.end = total_size - 1;
        if (!end_text.empty()) {
          Result<int64_t> end = ParseInt(end_text);
          if (!end) return Fail(Wrap(end.error(), "invalid range end"));
          range.end = *end;
        }
      } else {
        Result<int64_t> suffix = ParseInt(end_text);
        if (!suffix) return Fail(Wrap(suffix.error(), "invalid suffix range"));
        // "-500" against 1000 bytes gives 500-999; a suffix of the whole size or more starts at 0.
        range.start = *suffix >= total_size ? 0 : std::max<int64_t>(0, total_size - *suffix);
        range.end = total_size - 1;
      }
      // With total_size 0, every piece fails here.
      if (range.start < 0 || range.start >= total_size) return Fail("range start out of bounds");
      // An end past the object is clipped: "900-5000" against 1000 bytes gives 900-999.
      if (range.end >= total_size) range.end = total_size - 1;
      if (range.end < range.start) return Fail("invalid range: start > end");
      ranges.push_back(range);
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return ranges;
}

}  // namespace kav::proxy
