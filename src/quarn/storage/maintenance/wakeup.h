// A reusable wake-up signal for a background task that otherwise runs on a timer.
//
// Notify marks the signal and wakes the waiter; WaitFor returns at once when the signal is marked
// (and clears it), or once `timeout` passed. Notifications while nobody waits are kept as one, so
// none is lost between two waits. Thread-safe; meant for one waiter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quarn::storage {

class Wakeup {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }

  // True when woken by Notify, false when the timeout passed.
  bool WaitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    const bool woken = cv_.wait_for(lock, timeout, [this] { return pending_; });
    pending_ = false;
    return woken;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
};

}  // namespace quarn::storage
