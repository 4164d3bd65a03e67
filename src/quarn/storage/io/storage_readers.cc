/*
 * Clamps an inclusive (start, end) range to a value: for length 10, start 7 and end 20, the window
 * is offset 7, length 3.
 */
#include "quarn/storage/io/storage_readers.h"

#include <algorithm>

namespace quarn::storage {

ValueWindow RangeWindow(int64_t value_length, int64_t start, std::optional<int64_t> end) {
  const int64_t first = std::max<int64_t>(start, 0);
  if (first >= value_length) return {value_length, 0};
  const int64_t last = end ? std::min(*end, value_length - 1) : value_length - 1;
  if (last < first) return {first, 0};
  return {first, last - first + 1};
}

}  // namespace quarn::storage
