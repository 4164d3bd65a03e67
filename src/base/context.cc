#include "base/context.h"

#include <atomic>
#include <stop_token>
#include <utility>

namespace kav {

const Error& ErrCanceled() {
  static const Error err("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err("context deadline exceeded");
  return err;
}

// One process-wide thread ends contexts whose deadline passed, so that waits registered through
// OnDone wake at the deadline without each context owning a timer. A context that ends earlier, or
// goes away, takes its entry out again, so the schedule holds only live deadlines (an entry would
// otherwise pin the context's memory through its weak pointer until the deadline).
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }

  uint64_t NewId() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  void Schedule(Context::SteadyTime when, uint64_t id, std::weak_ptr<Context> ctx) {
    {
      std::lock_guard lock(mu_);
      due_.emplace(Key{when, id}, std::move(ctx));
    }
    cv_.notify_one();
  }

  void Forget(Context::SteadyTime when, uint64_t id) {
    std::weak_ptr<Context> dropped;  // released after the lock
    std::lock_guard lock(mu_);
    if (auto it = due_.find(Key{when, id}); it != due_.end()) {
      dropped = std::move(it->second);
      due_.erase(it);
    }
  }

 private:
  using Key = std::pair<Context::SteadyTime, uint64_t>;

  DeadlineTimer() : thread_([this](std::stop_token stop) { Run(stop); }) {}

  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (due_.empty()) {
        cv_.wait(lock, stop, [&] { return !due_.empty(); });
        continue;
      }
      const Key first = due_.begin()->first;
      if (std::chrono::steady_clock::now() < first.first) {
        // Wake for the deadline, or earlier when the schedule's head changes.
        cv_.wait_until(lock, stop, first.first,
                       [&] { return due_.empty() || due_.begin()->first != first; });
        continue;
      }
      std::weak_ptr<Context> weak = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      lock.unlock();
      if (ContextPtr ctx = weak.lock()) ctx->End(ErrDeadlineExceeded());
      weak.reset();
      lock.lock();
    }
  }

  std::atomic<uint64_t> next_id_{1};
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, std::weak_ptr<Context>> due_;  // guarded by mu_
  std::jthread thread_;  // last: stops before the members it uses go away
};

ContextRegistration::ContextRegistration(ContextRegistration&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(std::exchange(other.id_, 0)) {}

ContextRegistration& ContextRegistration::operator=(ContextRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    ctx_ = std::move(other.ctx_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ContextRegistration::Reset() {
  if (id_ == 0) return;
  if (ContextPtr ctx = ctx_.lock()) ctx->Deregister(id_);
  ctx_.reset();
  id_ = 0;
}

Context::Context(PrivateTag, ContextPtr parent, std::optional<SteadyTime> deadline, bool cancellable,
                 uint64_t timer_id)
    : parent_(std::move(parent)),
      deadline_(deadline),
      cancellable_(cancellable),
      timer_id_(timer_id) {}

Context::~Context() { ForgetDeadline(); }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lock(mu_);
  return err_;
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return err_.has_value(); });
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return err_.has_value(); });
}

ContextRegistration Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      const uint64_t id = next_id_++;
      callbacks_.emplace(id, Callback{std::move(fn), {}});
      return ContextRegistration(std::const_pointer_cast<Context>(shared_from_this()), id);
    }
  }
  fn();
  return ContextRegistration();
}

ContextRegistration Context::AddChild(std::weak_ptr<Context> child) const {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      const uint64_t id = next_id_++;
      callbacks_.emplace(id, Callback{nullptr, std::move(child)});
      return ContextRegistration(std::const_pointer_cast<Context>(shared_from_this()), id);
    }
  }
  if (ContextPtr c = child.lock()) c->End(Err().value_or(ErrCanceled()));
  return ContextRegistration();
}

void Context::End(const Error& reason) const {
  if (!cancellable_) return;
  std::unique_lock lock(mu_);
  if (err_) return;
  err_ = reason;
  done_.store(true, std::memory_order_release);
  running_thread_ = std::this_thread::get_id();
  cv_.notify_all();
  // Callbacks run one at a time without the lock, so they may take other locks. Each leaves the
  // map before it runs: a registration that ends meanwhile is never started, and Deregister waits
  // for the one that is running (unless it is called from inside that very callback).
  while (!callbacks_.empty()) {
    {
      auto node = callbacks_.extract(callbacks_.begin());
      running_id_ = node.key();
      lock.unlock();
      Callback& callback = node.mapped();
      if (callback.fn) {
        callback.fn();
      } else if (ContextPtr child = callback.child.lock()) {
        child->End(reason);
      }
    }  // the callback and what it holds go away without the lock
    lock.lock();
    running_id_ = 0;
    cv_.notify_all();
  }
  lock.unlock();
  ForgetDeadline();
}

void Context::Deregister(uint64_t id) const {
  decltype(callbacks_)::node_type removed;  // destroyed after the lock is released
  std::unique_lock lock(mu_);
  removed = callbacks_.extract(id);
  cv_.wait(lock, [&] {
    return running_id_ != id || running_thread_ == std::this_thread::get_id();
  });
}

void Context::ForgetDeadline() const {
  if (timer_id_ != 0) DeadlineTimer::Instance().Forget(*deadline_, timer_id_);
}

void Context::LinkToParent() {
  if (!parent_->cancellable_) return;  // the root never ends: nothing to follow
  parent_registration_ = parent_->AddChild(weak_from_this());
}

ContextPtr Background() {
  static const ContextPtr background =
      std::make_shared<Context>(Context::PrivateTag{}, nullptr, std::nullopt, false, 0);
  return background;
}

ContextPtr WithCancel(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>(Context::PrivateTag{}, parent, parent->Deadline(), true, 0);
  ctx->LinkToParent();
  return ctx;
}

ContextPtr WithDeadline(const ContextPtr& parent, Context::SteadyTime deadline) {
  if (auto inherited = parent->Deadline(); inherited && *inherited <= deadline) {
    return WithCancel(parent);
  }
  DeadlineTimer& timer = DeadlineTimer::Instance();
  const uint64_t timer_id = timer.NewId();
  auto ctx = std::make_shared<Context>(Context::PrivateTag{}, parent, deadline, true, timer_id);
  // Scheduled before it follows the parent, so that an end through the parent always finds the
  // entry to take out.
  if (std::chrono::steady_clock::now() >= deadline) {
    ctx->End(ErrDeadlineExceeded());
  } else {
    timer.Schedule(deadline, timer_id, ctx);
  }
  ctx->LinkToParent();
  return ctx;
}

ContextPtr WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  // A time-out too long to represent as a deadline never ends the context.
  if (timeout > Context::SteadyTime::max() - now) return WithCancel(parent);
  return WithDeadline(parent, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

}  // namespace kav
