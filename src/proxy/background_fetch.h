// Background whole-object fetches: fills the cache for an object that a request did not fill
// itself (a range answered by the upstream, a revalidation that returned a range).
//
// At most one fetch per object runs at a time, and at most kMaxBackgroundFetches in all: a trigger
// beyond that is skipped and counted, so a burst of range misses cannot start unbounded upstream
// transfers. Each fetch signs its own GET of the whole object, feeds a private broadcaster (never
// shared with clients) and stores the body through the same fill as a client's fetch.
//
// Thread-safe: Trigger may be called from any request task and returns at once; the fetches run on
// the owner's TaskGroup (each bounded by 300 s), whose Stop cancels them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "proxy/broadcast/broadcaster.h"
#include "proxy/cache_fill.h"
#include "proxy/request_forwarder.h"

namespace kav::proxy {

inline constexpr int kMaxBackgroundFetches = 16;

class BackgroundFetcher {
 public:
  BackgroundFetcher(const RequestForwarder& forwarder, const CacheFiller& filler, TaskGroup& tasks)
      : forwarder_(forwarder), filler_(filler), tasks_(tasks) {}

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
  const CacheFiller& filler_;
  TaskGroup& tasks_;
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> active_;  // REQUIRES: mu_ held; "bg:" + bucket + "/" + key
  std::atomic<int64_t> skipped_{0};
};

}  // namespace kav::proxy
