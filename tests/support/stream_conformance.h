// One conformance check for every kav::Reader implementation, so that each new stream (a stored
// value, a request body, an upstream body) is held to the same contract instead of its own
// near-copy of these tests:
//   - it delivers exactly the expected bytes whatever the buffer size, then 0 again and again;
//     an empty buffer reads 0 without consuming anything;
//   - a file range it offers holds exactly its remaining bytes, SkipFile moves within it and
//     refuses to move past it;
//   - Copy into a writer that sends files moves the same bytes, and none through user space when
//     the stream offered its whole content as a file range.
// Failures are reported as non-fatal gtest failures under a trace naming the check.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/stream.h"

namespace kav::testing {

// `open` makes a fresh stream over `want` on each call (the checks consume streams).
void ExpectReaderContract(const std::function<std::unique_ptr<Reader>()>& open,
                          std::string_view want);

}  // namespace kav::testing
