// Background whole-object fetches: fills the cache for an object that a request did not fill
// itself (a range answered by the upstream, a revalidation that returned a range).
//
// At most one fetch per object runs at a time, and at most kMaxBackgroundFetches in all: a trigger
// beyond that is skipped and counted, so a burst of range misses cannot start unbounded upstream
// transfers. Each fetch signs its own GET of the whole object, feeds a private broadcaster (never
// shared with clients) and stores the body through the same fill as a client's fetch.
//
// Thread-safe: the triggers may be called from any request task and returns at once; the fetches run on
// the owner's TaskGroup (each bounded by 300 s), whose Stop cancels them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "cache/cache.h"
#include "proxy/broadcast/broadcaster.h"
#include "proxy/cache_fill.h"
#include "proxy/request_forwarder.h"

namespace kav::proxy {

inline constexpr int kMaxBackgroundFetches = 16;

class BackgroundFetcher {
 public:
  BackgroundFetcher(const RequestForwarder& forwarder, cache::Cache cache, const CacheFiller& filler,
                    TaskGroup& tasks)
      : forwarder_(forwarder), cache_(std::move(cache)), filler_(filler), tasks_(tasks) {}

  // Whether a fetch could be started for these credentials at all: the cache is on and they can
  // sign the fetch. A caller that must wait before it knows whether it wants a fetch asks first.
  bool MayFetch(const SigningCredentials& credentials) const;

  // What the request that triggers a fetch learned of the cache before.
  enum class CacheReach {
    kAnswered,  // nothing failed
    // A cache call of the request failed (the object's owner did not answer, say): the request
    // asks it nothing more, so no fetch starts (its lookup and its fill would ask it again).
    kFailed,
  };

  // Starts a background fetch of `object` when the cache may take it: MayFetch, the request's
  // cache calls did not fail, the object's `total_size` (when an answer told it; 0 when none could
  // be read) is within the size threshold, and the object is not cached by now (one cache lookup).
  // `public_acl` as for Trigger.
  void TriggerIfMissing(const ObjectRef& object, const SigningCredentials& credentials, bool public_acl,
                        std::optional<int64_t> total_size = std::nullopt,
                        CacheReach reach = CacheReach::kAnswered);

  // Starts a background fetch of bucket/key unless one runs for it or the cap is reached.
  // `public_acl` marks the stored copy public when the upstream's answer names no ACL.
  void Trigger(std::string_view bucket, std::string_view key, const SigningCredentials& credentials,
               bool public_acl);

  // The body of one fetch: the whole-object GET, broadcast to a fill on `broadcaster`.
  Result<void> FetchFullObjectToCache(const ContextPtr& ctx, std::string_view bucket, std::string_view key,
                                      const SigningCredentials& credentials, bool public_acl,
                                      broadcast::Broadcaster& broadcaster) const;

  int Active() const;
  // Triggers skipped because kMaxBackgroundFetches were running.
  int64_t Skipped() const { return skipped_.load(std::memory_order_relaxed); }

 private:
  // Inserts `id` unless present or the cap is reached. False when not inserted.
  bool Claim(const std::string& id, std::string_view bucket, std::string_view key);
  void Release(const std::string& id);

  const RequestForwarder& forwarder_;
  const cache::Cache cache_;
  const CacheFiller& filler_;
  TaskGroup& tasks_;
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> active_;  // REQUIRES: mu_ held; "bg:" + bucket + "/" + key
  std::atomic<int64_t> skipped_{0};
};

}  // namespace kav::proxy
