// Cancellation and deadlines that cross API boundaries and threads.
//
// A Context ends once, either cancelled (ErrCanceled) or because its deadline passed
// (ErrDeadlineExceeded); ending a context ends all contexts derived from it. Blocked waits end early
// by registering a callback with OnDone (Channel, Event and the HTTP and upstream clients do).
// Thread-safe. Contexts are shared: the functions below return shared pointers, and a derived context
// keeps its parent alive. Operations take `const Context&`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"

namespace kav {

// "context canceled" and "context deadline exceeded"; recognise them with Is().
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context;
using ContextPtr = std::shared_ptr<Context>;

// Ends a callback registration; after its destructor returns the callback is not running and will
// not start. Move-only.
class ContextRegistration {
 public:
  ContextRegistration() = default;
  ContextRegistration(ContextRegistration&& other) noexcept;
  ContextRegistration& operator=(ContextRegistration&& other) noexcept;
  ContextRegistration(const ContextRegistration&) = delete;
  ContextRegistration& operator=(const ContextRegistration&) = delete;
  ~ContextRegistration() { Reset(); }
  void Reset();

 private:
  friend class Context;
  ContextRegistration(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  std::weak_ptr<Context> ctx_;
  uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  bool Done() const { return done_.load(std::memory_order_acquire); }
  // Why the context ended (ErrCanceled or ErrDeadlineExceeded), or nothing while it is live.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<SteadyTime> Deadline() const { return deadline_; }

  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  void Wait() const;

  // Runs `fn` once when the context ends: at once on this thread when it already has, otherwise on
  // the thread that ends it. `fn` must not block for long and must not call back into this context.
  [[nodiscard]] ContextRegistration OnDone(std::function<void()> fn) const;

  // Ends this context and its descendants with ErrCanceled. No effect on Background() or on a context
  // that already ended.
  void Cancel() { End(ErrCanceled()); }

 private:
  friend ContextPtr Background();
  friend ContextPtr WithCancel(const ContextPtr& parent);
  friend ContextPtr WithDeadline(const ContextPtr& parent, SteadyTime deadline);
  friend class ContextRegistration;
  friend class DeadlineTimer;

  struct PrivateTag {};

 public:
  // `timer_id` is the entry of this context's own deadline in the deadline timer, 0 for none.
  Context(PrivateTag, ContextPtr parent, std::optional<SteadyTime> deadline, bool cancellable,
          uint64_t timer_id);

 private:
  // Makes this context end when its parent does. Called once, right after construction.
  void LinkToParent();
  void End(const Error& reason) const;
  // Like OnDone with a callback that ends `child` for the same reason, without a function object.
  ContextRegistration AddChild(std::weak_ptr<Context> child) const;
  void Deregister(uint64_t id) const;
  void ForgetDeadline() const;

  const ContextPtr parent_;
  const std::optional<SteadyTime> deadline_;
  const bool cancellable_;
  const uint64_t timer_id_;

  mutable std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::optional<Error> err_;
  // What runs when the context ends: a function, or (when `fn` is empty) a derived context to end.
  struct Callback {
    std::function<void()> fn;
    std::weak_ptr<Context> child;
  };
  mutable std::map<uint64_t, Callback> callbacks_;
  mutable uint64_t next_id_ = 1;
  mutable uint64_t running_id_ = 0;  // the callback being run by End(), if any
  mutable std::thread::id running_thread_;
  ContextRegistration parent_registration_;  // ends this context when the parent ends
};

// The root context: never ends.
ContextPtr Background();
// A context that ends when Cancel() is called on it or when `parent` ends.
ContextPtr WithCancel(const ContextPtr& parent);
// A context that also ends with ErrDeadlineExceeded at `deadline` (or `timeout` from now).
ContextPtr WithDeadline(const ContextPtr& parent, Context::SteadyTime deadline);
ContextPtr WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout);

}  // namespace kav
