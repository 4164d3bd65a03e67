/*
 * Drives the breaker with a fake clock, so the open period passes only when a test advances the
 * clock.
 */
#include "quarn/coordinator/router/circuit_breaker.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quarn/common/metrics.h"
#include "support/log_capture.h"

namespace quarn::router {
namespace {

using namespace std::chrono_literals;

// Many tasks failing at once: the circuit opens exactly once, and closes exactly once after its
// period, however the tasks race.
TEST(CircuitBreaker, RacingFailuresOpenItOnce) {
  kav::testing::LogCapture logs;
  kav::FakeClock clock;
  CircuitBreaker breaker("racing", 5, 30s, clock);
  auto& opened = common::Metrics().cluster_circuit_breaker_opened.WithLabelValues("racing");
  // The metric is process-wide, so the opening is checked as a difference from this value.
  const double before = opened.Value();

  std::vector<std::jthread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        breaker.RecordFailure();
        (void)breaker.IsOpen();
      }
    });
  }
  tasks.clear();  // joins

  EXPECT_EQ(opened.Value(), before + 1);
  // Failures keep counting while the circuit is open: 8 tasks times 100 failures each.
  EXPECT_EQ(breaker.FailureCount(), 800);
  EXPECT_TRUE(breaker.IsOpen());
  // Just past the 30s period, so the next IsOpen closes the circuit and clears the count.
  clock.Advance(30s + 1ms);
  EXPECT_FALSE(breaker.IsOpen());
  EXPECT_EQ(breaker.FailureCount(), 0);
  EXPECT_FALSE(breaker.IsOpen());
}

TEST(CircuitBreaker, SuccessStartsTheCountAgain) {
  kav::FakeClock clock;
  CircuitBreaker breaker("recovering", 3, 30s, clock);
  breaker.RecordFailure();
  breaker.RecordFailure();
  breaker.RecordSuccess();
  breaker.RecordFailure();
  breaker.RecordFailure();
  // The two failures after the success stay below the threshold of 3; with the earlier two
  // counted, the circuit would be open.
  EXPECT_FALSE(breaker.IsOpen()) << "failures before a success counted towards the threshold";
}

}  // namespace
}  // namespace quarn::router
