// A range as the cache RPC protocol carries it. In a get request, an end of 0 (or below) means
// "to the end of the value": that is what every node speaks. An end the request cannot state (0
// itself, the first byte alone, or one before the start) is asked for as one byte from the start,
// of which the asker keeps what its own range holds. The translation lives here, at the
// protocol's edge, only. Free functions; thread-safe; never block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace quarn::server {

struct WireRange {
  int64_t start = 0;
  int64_t end = 0;              // 0: to the end
  std::optional<int64_t> keep;  // the bytes of the answer to keep, when not all of them
};

// How a get of start..end (no end: to the end) is asked for on the wire.
inline WireRange ToWireRange(int64_t start, std::optional<int64_t> end) {
  if (!end) return {start, 0, std::nullopt};
  if (*end > 0) return {start, *end, std::nullopt};
  const int64_t first = std::max<int64_t>(start, 0);
  return {start, std::max<int64_t>(first, 1), std::max<int64_t>(*end - first + 1, 0)};
}

// The range a get request of the wire asks for.
inline std::optional<int64_t> RangeEndFromWire(int64_t end) {
  if (end <= 0) return std::nullopt;
  return end;
}

}  // namespace quarn::server
