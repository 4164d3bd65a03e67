// The byte window a range selects from a value.
//
// A range is (start, end) with both ends inclusive; no end means "to the end of the value".
// The store turns it into a window of the value before it opens the stream, and serves the window
// by positioned reads from its first byte: no byte before the window is read, however deep into a
// large value it starts.
#pragma once

#include <cstdint>
#include <optional>

namespace quarn::storage {

// Bytes [offset, offset + length) of a value.
struct ValueWindow {
  int64_t offset = 0;
  int64_t length = 0;
  bool operator==(const ValueWindow&) const = default;
};

// The window that (start, end) selects from a value of `value_length` bytes. A start at or past the
// end of the value, or an end before the start, selects nothing.
ValueWindow RangeWindow(int64_t value_length, int64_t start, std::optional<int64_t> end);

}  // namespace quarn::storage
