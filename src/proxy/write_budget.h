// The time one write's answer may wait for its cache invalidations, shared by all of them: those of
// its keys before it goes upstream, those after its 2xx (or after an upstream that gave no answer).
// One bound for the whole write, whatever the number of its keys: each phase runs its keys side by
// side, at most kWriteFanOut at once, under what is left of the bound. A key whose turn comes after
// the bound ended still goes to the cache, with the ended context: the cache then keeps it for
// later delivery without waiting (see quarn/embedded/cache_client.h).
//
// Not thread-safe: the write's request task drives it, one phase at a time. The threads of a phase
// are its own and are joined before the phase returns; a write of one key runs it on the caller's
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>

#include "base/context.h"

namespace kav::proxy {

// Invalidations of one write that run at once: each waits mostly on an owner's answer.
inline constexpr size_t kWriteFanOut = 8;

class WriteBudget {
 public:
  // `parent` ends every phase early (the Service stopping); `total` is the bound of the whole write.
  WriteBudget(ContextPtr parent, std::chrono::nanoseconds total) : parent_(std::move(parent)), left_(total) {}

  // Runs `invalidate` for every key of `keys` under a context bounded by what is left, and charges
  // the time the phase took. Returns when every key's call returned.
  void ForEachKey(std::span<const std::string> keys,
                  const std::function<void(const std::string& key, const Context& bounded)>& invalidate);

  std::chrono::nanoseconds Left() const { return left_; }

 private:
  const ContextPtr parent_;
  std::chrono::nanoseconds left_;
};

}  // namespace kav::proxy
