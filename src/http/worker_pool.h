// Reused threads that run jobs in the order they were submitted: the handlers of the HTTP server.
//
// The pool keeps about as many workers as the process may use cores, so that CPU-bound jobs wait
// their turn here, in order, rather than in the kernel's scheduler. Jobs may block (an upstream
// call, a disk read): when the oldest queued job has waited longer than `grow_after`, no worker is
// free, and fewer busy workers than the base count are using the CPU (the rest wait), one more
// worker starts, up to `max_workers`. Workers beyond the base count end after `idle_for` without
// work.
//
// Thread-safe. Owns its threads (the workers and one supervisor); Stop, or the destructor, runs
// the jobs still queued and joins them all.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace kav::http {

class WorkerPool {
 public:
  struct Options {
    size_t base_workers = 1;
    size_t max_workers = 1024;
    std::chrono::nanoseconds grow_after = std::chrono::milliseconds(2);
    std::chrono::nanoseconds idle_for = std::chrono::seconds(10);
  };

  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; it runs on a worker. A job must not throw. After Stop, runs it on the caller.
  void Submit(std::function<void()> job);
  // Runs what is queued, then ends and joins every thread. Idempotent.
  void Stop();
  // Workers alive now.
  size_t Workers() const;

  // The number of cores this process may run on (its CPU affinity), at least 1.
  static size_t UsableCores();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kav::http
