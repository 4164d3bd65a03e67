/*
 * Keeps per-key turn state in one map under one mutex: Lock waits until the key is free, marks it
 * held and returns a Turn, whose destructor calls Unlock to clear the mark and wake the waiters.
 */
#include "cache/publish_locks.h"

#include "base/no_destructor.h"

namespace kav::cache {

PublishLocks::Turn::~Turn() {
  // A moved-from Turn has a null locks_ and releases nothing.
  if (locks_ != nullptr) locks_->Unlock(key_);
}

PublishLocks& PublishLocks::Process() {
  static NoDestructor<PublishLocks> locks;  // fills may still run while the process exits
  return *locks;
}

Result<PublishLocks::Turn> PublishLocks::Lock(const Context& ctx, std::string_view key) {
  std::string owned(key);
  ContextRegistration wake = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    released_.notify_all();
  });
  std::unique_lock lock(mu_);
  // This reference stays valid while waiting: Unlock erases only entries nobody waits on, and
  // rehashing keeps references.
  State& state = keys_[owned];
  ++state.waiting;
  released_.wait(lock, [&] { return !state.held || ctx.Done(); });
  --state.waiting;
  if (state.held) {
    return Fail(ctx.Err().value_or(Error("context ended")));
  }
  state.held = true;
  return Turn(this, std::move(owned));
}

size_t PublishLocks::Waiting(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(std::string(key));
  return it == keys_.end() ? 0 : it->second.waiting;
}

void PublishLocks::Unlock(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    auto it = keys_.find(key);
    it->second.held = false;
    if (it->second.waiting == 0) keys_.erase(it);
  }
  released_.notify_all();
}

}  // namespace kav::cache
