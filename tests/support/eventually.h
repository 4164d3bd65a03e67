// Bounded polling for a condition that another thread makes true: the test fails with a clear
// message instead of hanging, and never sleeps longer than it has to.
// Usage: ASSERT_TRUE(kav::testing::Eventually([&] { return ring.IsReady(); })) << "never ACTIVE";
#pragma once

#include <chrono>
#include <thread>

namespace kav::testing {

// Polls `done` every millisecond until it holds (true) or `limit` passed (false).
template <typename Pred>
bool Eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kav::testing
