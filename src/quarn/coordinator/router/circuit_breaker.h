// The circuit breaker of one remote node: counts consecutive failed connection attempts, cuts the
// node off for `open_period` once `threshold` of them happened in a row, then lets one more attempt
// through.
//
// Thread-safe and lock-free on the hot path: the count and the open flag are atomics, and the open
// and close transitions happen by compare-and-swap, so of two racing tasks exactly one opens (or
// closes) the circuit and counts it. A mutex guards only the two times. Nothing blocks. Time comes
// from the injected clock, which must outlive the breaker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace quarn::router {

class CircuitBreaker {
 public:
  CircuitBreaker(std::string node_id, int threshold, std::chrono::milliseconds open_period,
                 const kav::Clock& clock);
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // Whether the circuit is open now. Once more than the open period has passed since it opened, the
  // first caller closes it and resets the count; every caller then sees it closed.
  bool IsOpen();
  // One more consecutive failure; the one that reaches the threshold opens the circuit.
  void RecordFailure();
  // A connection was made: the count starts again from 0.
  void RecordSuccess();
  // The node is known to be reachable again (it came back, or a connection was made while the
  // circuit was open): the circuit closes and the count starts again from 0.
  void Reset();

  int32_t FailureCount() const { return failure_count_.load(std::memory_order_relaxed); }

 private:
  const std::string node_id_;
  const int threshold_;
  const std::chrono::milliseconds open_period_;
  const kav::Clock& clock_;

  std::atomic<int32_t> failure_count_{0};
  std::atomic<int32_t> circuit_open_{0};  // 1 = open

  std::mutex mu_;
  kav::Clock::TimePoint circuit_open_time_;  // guarded by mu_
  kav::Clock::TimePoint last_failure_;       // guarded by mu_
};

}  // namespace quarn::router
