// The one bounded polling wait of the tests: for state that a background task reaches at a time
// the test cannot know (a queue drained, a file removed, a record logged). Waits whose waker the
// test controls should block on it instead (an Event, a future, BlockingCall).
//
// Usage:
//   ASSERT_TRUE(WaitUntil([&] { return Rows().empty(); }, 30s, "the deletion queue drains"));
// On failure the assertion says what did not happen and how long the test waited.
// Thread-safe as far as the predicate is; blocks the caller for at most `timeout` plus one call
// of the predicate.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include <gtest/gtest.h>

namespace kav::testing {

// Calls `predicate` (at once, then with a short sleep between calls that grows to 10 ms) until it
// returns true or `timeout` passes.
::testing::AssertionResult WaitUntil(const std::function<bool()>& predicate,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                     std::string_view what = "the awaited condition");

}  // namespace kav::testing
