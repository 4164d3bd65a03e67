// Reading a whole stream straight into a string's own storage: no copy buffer between the stream
// and the string, and no clearing of room the reads fill. For values that are read whole and kept
// in memory (cached metadata, small cached bodies), where a 64 KiB copy buffer would cost more
// than the value.
//
// Free function; blocks as the reader's reads do.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/stream.h"

namespace kav {

// Replaces `out` with the rest of `reader` and returns its length. The first read offers room
// for `expected` bytes and one more (so a stream of the expected length takes one read for its
// bytes and one to see its end), at most 1 MiB: `expected` is a hint, and any value of it is
// safe; each later read doubles the room. `out`'s capacity is reused.
// On failure `out` holds what was read before it.
Result<size_t> ReadInto(Reader& reader, std::string& out, size_t expected = 0);

}  // namespace kav
