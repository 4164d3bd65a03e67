// Admits operations of the store until it closes, and lets Close wait for those already admitted.
//
// Thread-safe. Enter and Leave never block for long (one short mutex hold); CloseAndWait blocks
// until every admitted operation has left. After CloseAndWait, Enter refuses for good.
#pragma once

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
    std::unique_lock lock(mu_);
    closed_ = true;
    if (!drained_.wait_for(lock, warn_after, [this] { return active_ == 0; })) {
      lock.unlock();
      on_slow();
      lock.lock();
      drained_.wait(lock, [this] { return active_ == 0; });
    }
  }

  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable drained_;
  int64_t active_ = 0;
  bool closed_ = false;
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
