/*
 * Event keeps a flag under a mutex, and every wait is a condition-variable wait on that flag.
 * WaitGroup keeps a count the same way and wakes waiters when the count returns to zero.
 */
#include "base/sync.h"

#include <cassert>

namespace kav {

void Event::Set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  // Notifying after releasing the lock lets woken waiters take mu_ at once.
  cv_.notify_all();
}

bool Event::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

void Event::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_; });
}

bool Event::Wait(const Context& ctx) const {
  // The registration lives until Wait returns, so the context's end can wake this wait.
  ContextRegistration wake = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_ || ctx.Done(); });
  // A set event returns true even when the context has also ended.
  return set_;
}

bool Event::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return set_; });
}

void WaitGroup::Add(int64_t n) {
  bool zero = false;
  {
    std::lock_guard lock(mu_);
    count_ += n;
    // Only checked in builds with assertions enabled.
    assert(count_ >= 0 && "WaitGroup count went negative");
    zero = count_ == 0;
  }
  if (zero) cv_.notify_all();
}

void WaitGroup::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return count_ == 0; });
}

}  // namespace kav
