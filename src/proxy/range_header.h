// The Range header of a GET, read against the object's size.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kav::proxy {

// One requested range, both ends inclusive.
struct ByteRange {
  int64_t start = 0;
  int64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The ranges of a "bytes=" header against an object of `total_size` bytes, clipped to it. An error
// names the first piece that cannot be served; a header of nothing but "bytes=" and blank pieces
// gives an empty list.
Result<std::vector<ByteRange>> ParseRangeHeader(std::string_view header, int64_t total_size);

}  // namespace kav::proxy
