// Owns a set of threads and joins them: the one way a component starts background work.
// Stop() asks every task to stop (through its stop_token) and joins them; the destructor does the
// same. Spawn and Stop may be called from any thread, but not from inside one of the group's tasks.
#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace kav {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Stop(); }

  // Starts `task` on a new thread; false (and not started) once Stop() was called.
  bool Spawn(std::function<void(std::stop_token)> task) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    threads_.emplace_back(std::move(task));
    return true;
  }

  // Requests stop on every task and joins them. Idempotent.
  void Stop() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      threads.swap(threads_);
    }
    for (auto& t : threads) t.request_stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace kav
