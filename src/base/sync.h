// Small synchronisation helpers: a one-shot event and a wait group. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.h"

namespace kav {

// Becomes set once and stays set; waiters wake when it does.
class Event {
 public:
  void Set();
  bool IsSet() const;
  void Wait() const;
  // True when set; false when `ctx` ended or `timeout` passed first.
  bool Wait(const Context& ctx) const;
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// Counts outstanding work; Wait returns when the count is back at zero.
class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  void Wait() const;
  // True when the count reached zero before `timeout` passed.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace kav
