// A background task that calls one function at a fixed interval until it is stopped: the purge
// task of an expiring map.
//
// Thread-safe. The task starts in the constructor; Stop() (also run by the destructor) wakes it at
// once and joins it; it is idempotent and may be called from any thread but the task itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kav::auth {

class PurgeTask {
 public:
  // Runs `purge` every `interval` (of real time) on a thread of its own. `purge` must not block
  // for long; it is never run after Stop() returns.
  PurgeTask(std::chrono::nanoseconds interval, std::function<void()> purge);
  ~PurgeTask() { Stop(); }
  PurgeTask(const PurgeTask&) = delete;
  PurgeTask& operator=(const PurgeTask&) = delete;

  void Stop();

 private:
  void Run(std::stop_token stop);

  const std::chrono::nanoseconds interval_;
  const std::function<void()> purge_;
  std::mutex stop_mu_;  // serialises Stop()
  std::mutex mu_;       // the task's wait
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: it starts once everything it reads exists
};

// The purge interval of a map whose entries live `ttl`: a hundred purges per lifetime, at least
// one millisecond apart.
std::chrono::nanoseconds PurgeIntervalFor(std::chrono::nanoseconds ttl);

}  // namespace kav::auth
