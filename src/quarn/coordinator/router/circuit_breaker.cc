/*
 * Carries out the breaker's transitions. Failures count up without a lock, and the failure that
 * reaches the threshold opens the circuit by compare-and-swap and records the opening time under
 * the mutex. IsOpen closes the circuit once the period has passed. Only the caller whose swap wins
 * changes the state gauge, logs and counts the opening.
 */
#include "quarn/coordinator/router/circuit_breaker.h"

#include <utility>

#include "base/log.h"
#include "quarn/common/metrics.h"

namespace quarn::router {

CircuitBreaker::CircuitBreaker(std::string node_id, int threshold,
                               std::chrono::milliseconds open_period, const kav::Clock& clock)
    : node_id_(std::move(node_id)),
      threshold_(threshold),
      open_period_(open_period),
      clock_(clock) {}

bool CircuitBreaker::IsOpen() {
  // Fast path: a closed circuit is answered without taking the lock or reading the clock.
  if (circuit_open_.load(std::memory_order_acquire) == 0) return false;
  kav::Clock::TimePoint opened;
  {
    std::lock_guard lock(mu_);
    opened = circuit_open_time_;
  }
  // Exactly the period still counts as open: for a circuit opened at 0 with 30s, a read at 30s
  // sees it open and a read at 30s+1ms closes it.
  if (clock_.Now() - opened <= open_period_) return true;
  int32_t open = 1;
  // Only the caller whose swap wins clears the count and the gauge; the others simply see the
  // circuit closed.
  if (circuit_open_.compare_exchange_strong(open, 0, std::memory_order_acq_rel)) {
    failure_count_.store(0, std::memory_order_relaxed);
    common::Metrics().cluster_circuit_breaker_state.WithLabelValues(node_id_).Set(0);
  }
  return false;
}

void CircuitBreaker::RecordFailure() {
  const int32_t count = failure_count_.fetch_add(1, std::memory_order_relaxed) + 1;
  const kav::Clock::TimePoint now = clock_.Now();
  {
    std::lock_guard lock(mu_);
    last_failure_ = now;
  }
  // With a threshold of 5, the fifth failure and every later one try to open the circuit, and the
  // swap lets only one of them through.
  if (count < threshold_) return;
  {
    // The flag turns under the lock that guards the time, so a reader that saw it open and then
    // takes the lock reads this opening's time, never an older one.
    std::lock_guard lock(mu_);
    int32_t closed = 0;
    if (!circuit_open_.compare_exchange_strong(closed, 1, std::memory_order_acq_rel)) return;
    circuit_open_time_ = now;
  }
  common::Metrics().cluster_circuit_breaker_opened.WithLabelValues(node_id_).Increment();
  common::Metrics().cluster_circuit_breaker_state.WithLabelValues(node_id_).Set(1);
  kav::log::Warn("Circuit breaker opened due to consecutive failures",
                 {{"failure_count", count}, {"node_id", node_id_}});
}

// Leaves an open circuit open; only Reset or the passing of the period closes it.
void CircuitBreaker::RecordSuccess() { failure_count_.store(0, std::memory_order_relaxed); }

void CircuitBreaker::Reset() {
  failure_count_.store(0, std::memory_order_relaxed);
  int32_t open = 1;
  if (circuit_open_.compare_exchange_strong(open, 0, std::memory_order_acq_rel)) {
    common::Metrics().cluster_circuit_breaker_state.WithLabelValues(node_id_).Set(0);
    kav::log::Info("Circuit breaker closed: the node is reachable again", {{"node_id", node_id_}});
  }
}

}  // namespace quarn::router
