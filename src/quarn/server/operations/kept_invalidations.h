// Invalidations that this node's own store refused for now (its database stopped by a background
// error, a full volume): kept in memory and applied again until the store takes them. While one is
// kept, a read of its key finds what the store would hold had it been applied, so the cache never
// serves what an acknowledged write replaced for want of a working disk.
//
// Thread-safe. Blocks only under its own lock, never on the store, except in the background task:
// one task (started by the first Keep, stopped by the destructor) applies what is kept every
// kRetryInterval, oldest first, until the store refuses again. `apply` must stay callable until the
// destructor returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "quarn/coordinator/router/invalidation.h"

namespace quarn::server {

class KeptInvalidations {
 public:
  // One attempt at applying `inv` to the store.
  using Apply = std::function<kav::Result<void>(const router::Invalidation& inv)>;

  static constexpr std::chrono::milliseconds kRetryInterval{500};
  static constexpr size_t kCapacity = 4096;

  explicit KeptInvalidations(Apply apply);
  ~KeptInvalidations();
  KeptInvalidations(const KeptInvalidations&) = delete;
  KeptInvalidations& operator=(const KeptInvalidations&) = delete;

  // Keeps `inv` (the newest per key; an overflow drops the oldest, logged as an error) and makes
  // sure the retry task runs. Gives `inv` the next seq.
  void Keep(router::Invalidation inv);

  // The seq the next kept invalidation gets is greater than this: read it before a write starts.
  uint64_t Seq() const { return seq_.load(std::memory_order_acquire); }

  // A put of `key` that started when Seq() was `started` replaced the key's value: a removal kept
  // before that is done (what it removed is gone), and must not remove the newer value later.
  void Replaced(std::string_view key, uint64_t started);

  // Whether anything is kept; cheap, for the read path.
  bool Empty() const { return count_.load(std::memory_order_acquire) == 0; }
  size_t Size() const { return count_.load(std::memory_order_acquire); }

  // Turns `stored` (what the store holds for `key`, nothing when absent) into what a read must
  // find: nothing while a removal is kept, the later of the stored value and a kept marker (as
  // the store would keep it); unchanged when nothing is kept for `key`. True when something was.
  bool Overlay(std::string_view key, std::optional<std::string>& stored) const;
  // Whether an invalidation of `key` is kept.
  bool Holds(std::string_view key) const;
  // Whether a removal of `key` is kept: a read finds nothing, whatever the store holds.
  bool HoldsRemoval(std::string_view key) const;

 private:
  void Retry(const kav::Context& ctx);

  const Apply apply_;
  mutable std::mutex mu_;
  router::PendingInvalidations pending_{kCapacity};  // guarded by mu_
  bool started_ = false;                             // guarded by mu_
  std::atomic<size_t> count_{0};                     // pending_'s size, and what Retry holds
  std::atomic<uint64_t> seq_{0};
  // Last member: its task stops before the rest goes.
  kav::TaskGroup tasks_{kav::TaskGroup::Options{.name = "kept invalidations"}};
};

}  // namespace quarn::server
