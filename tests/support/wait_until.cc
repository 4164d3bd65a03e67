/*
 * Polls a predicate with growing pauses until it holds or the deadline passes. The result is a
 * gtest assertion result that names the awaited condition, the timeout and the number of checks.
 */
#include "support/wait_until.h"

#include <algorithm>
#include <thread>

namespace kav::testing {

::testing::AssertionResult WaitUntil(const std::function<bool()>& predicate,
                                     std::chrono::milliseconds timeout, std::string_view what) {
  using std::chrono::steady_clock;
  const auto start = steady_clock::now();
  const auto deadline = start + timeout;
  std::chrono::microseconds pause(100);
  int64_t calls = 0;
  for (;;) {
    ++calls;
    if (predicate()) return ::testing::AssertionSuccess();
    const auto now = steady_clock::now();
    if (now >= deadline) {
      return ::testing::AssertionFailure() << what << " did not happen within " << timeout.count()
                                           << " ms (checked " << calls << " times)";
    }
    // The sleep never runs past the deadline, so the last check comes close to it.
    std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
    // Pauses run 100, 200, 400 … 6400 microseconds, then stay capped at 10 ms from the eighth
    // pause on.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

}  // namespace kav::testing
