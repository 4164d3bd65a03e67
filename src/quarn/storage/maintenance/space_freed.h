// A broadcast signal that bytes on disk were freed: a record released its value, the deletion queue
// removed a file, the recompactor retired a segment. Puts waiting for room under the disk budget
// wait on it instead of looking at the footprint on a timer.
//
// A waiter reads Epoch before it looks at what it waits for, then waits past that epoch, so a
// notification between the look and the wait is never lost. Close wakes every waiter and keeps
// later waits from blocking. Thread-safe: any number of notifiers and waiters. Never blocks but
// in WaitPast.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quarn::storage {

class SpaceFreed {
 public:
  uint64_t Epoch() const {
    std::lock_guard lock(mu_);
    return epoch_;
  }

  void Notify() {
    {
      std::lock_guard lock(mu_);
      ++epoch_;
    }
    cv_.notify_all();
  }

  // Returns once Notify was called after `epoch` was read, Close was called, or `deadline` passed.
  void WaitPast(uint64_t epoch, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return closed_ || epoch_ != epoch; });
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t epoch_ = 0;   // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace quarn::storage
