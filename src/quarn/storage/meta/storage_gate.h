// Admits operations of the store until it closes, and lets Close wait for those already admitted.
//
// Thread-safe. Enter and Leave never block and take no lock: every read of the store passes the
// gate, so an admission is one atomic add on a counter that few threads share (a thread counts on
// the stripe it was given) and one load of the closed flag. CloseAndWait blocks until every
// admitted operation has left. After CloseAndWait, Enter refuses for good. An operation may leave
// on another thread than the one it entered on.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quarn::storage {

class OperationGate {
 public:
  OperationGate() = default;
  OperationGate(const OperationGate&) = delete;
  OperationGate& operator=(const OperationGate&) = delete;

  // False once the gate is closed; on true the caller must call Leave exactly once.
  bool Enter();
  void Leave();

  // Refuses new operations, then waits for the admitted ones to leave. When `warn_after` passes
  // first, `on_slow` runs once and the wait goes on: nothing may be freed under a running
  // operation.
  template <typename OnSlow>
  void CloseAndWait(std::chrono::nanoseconds warn_after, OnSlow on_slow) {
    closed_.store(true);
    std::unique_lock lock(mu_);
    if (!drained_.wait_for(lock, warn_after, [this] { return Active() == 0; })) {
      lock.unlock();
      on_slow();
      lock.lock();
      drained_.wait(lock, [this] { return Active() == 0; });
    }
  }

  bool Closed() const;

 private:
  static constexpr size_t kStripes = 16;
  struct alignas(64) Stripe {
    std::atomic<int64_t> count{0};  // entries minus leaves on this stripe; may be negative
  };

  Stripe& MyStripe();
  // Operations admitted and not left yet.
  int64_t Active() const;

  std::array<Stripe, kStripes> stripes_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // orders a last Leave's wake-up after CloseAndWait's look at the count
  std::condition_variable drained_;
};

// Holds one admission of an OperationGate for a scope; test `Admitted()` before doing the work.
class GateTicket {
 public:
  explicit GateTicket(OperationGate& gate) : gate_(gate), admitted_(gate.Enter()) {}
  GateTicket(const GateTicket&) = delete;
  GateTicket& operator=(const GateTicket&) = delete;
  ~GateTicket() {
    if (admitted_) gate_.Leave();
  }
  bool Admitted() const { return admitted_; }

 private:
  OperationGate& gate_;
  const bool admitted_;
};

}  // namespace quarn::storage
