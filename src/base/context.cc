#include "base/context.h"

#include <stop_token>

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
// OnDone wake at the deadline without each context owning a timer.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void Schedule(Context::SteadyTime when, std::weak_ptr<Context> ctx) {
    {
      std::lock_guard lock(mu_);
      due_.emplace(when, std::move(ctx));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() : thread_([this](std::stop_token stop) { Run(stop); }) {}

  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (due_.empty()) {
        cv_.wait(lock, stop, [&] { return !due_.empty(); });
        continue;
      }
      auto first = due_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        const auto when = first->first;
        cv_.wait_until(lock, stop, when, [&] { return due_.begin()->first < when; });
        continue;
      }
      std::weak_ptr<Context> weak = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      if (ContextPtr ctx = weak.lock()) ctx->End(ErrDeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Context::SteadyTime, std::weak_ptr<Context>> due_;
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

Context::Context(PrivateTag, ContextPtr parent, std::optional<SteadyTime> deadline, bool cancellable)
    : parent_(std::move(parent)), deadline_(deadline), cancellable_(cancellable) {}

Context::~Context() = default;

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
      callbacks_.emplace(id, std::move(fn));
      return ContextRegistration(std::const_pointer_cast<Context>(shared_from_this()), id);
    }
  }
  fn();
  return ContextRegistration();
}

void Context::End(const Error& reason) const {
  if (!cancellable_) return;
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = reason;
    done_.store(true, std::memory_order_release);
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  // Callbacks run one at a time without the lock, so they may take other locks; Deregister waits
  // for the one that is running unless it is called from inside that very callback.
  for (auto& [id, fn] : callbacks) {
    {
      std::lock_guard lock(mu_);
      running_id_ = id;
      running_thread_ = std::this_thread::get_id();
    }
    fn();
    {
      std::lock_guard lock(mu_);
      running_id_ = 0;
    }
    cv_.notify_all();
  }
}

void Context::Deregister(uint64_t id) const {
  std::unique_lock lock(mu_);
  callbacks_.erase(id);
  if (running_thread_ == std::this_thread::get_id()) return;
  cv_.wait(lock, [&] { return running_id_ != id; });
}

ContextPtr Background() {
  static const ContextPtr background =
      std::make_shared<Context>(Context::PrivateTag{}, nullptr, std::nullopt, false);
  return background;
}

ContextPtr Context::Derive(const ContextPtr& parent, std::optional<Context::SteadyTime> deadline) {
  auto ctx = std::make_shared<Context>(Context::PrivateTag{}, parent, deadline, true);
  std::weak_ptr<Context> weak = ctx;
  ctx->parent_registration_ = parent->OnDone([weak, parent_raw = parent.get()] {
    // The parent's reason is set before its callbacks run.
    if (ContextPtr child = weak.lock()) child->End(parent_raw->Err().value_or(ErrCanceled()));
  });
  return ctx;
}

ContextPtr WithCancel(const ContextPtr& parent) { return Context::Derive(parent, parent->Deadline()); }

ContextPtr WithDeadline(const ContextPtr& parent, Context::SteadyTime deadline) {
  if (auto inherited = parent->Deadline(); inherited && *inherited <= deadline) {
    return WithCancel(parent);
  }
  ContextPtr ctx = Context::Derive(parent, deadline);
  if (std::chrono::steady_clock::now() >= deadline) {
    ctx->End(ErrDeadlineExceeded());
  } else {
    DeadlineTimer::Instance().Schedule(deadline, ctx);
  }
  return ctx;
}

ContextPtr WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

}  // namespace kav
