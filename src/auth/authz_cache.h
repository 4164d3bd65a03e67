// The grants of transparent mode: which access key the upstream recently allowed on which bucket.
//
// Thread-safe (the expiring map locks itself); calls never block on I/O. A purge task drops expired
// grants in the background; Close() or the destructor stops and joins it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/entry_key.h"
#include "auth/purge_schedule.h"
#include "base/clock.h"
#include "base/lru.h"

namespace kav::auth {

inline constexpr size_t kMaxAuthzCacheSize = 1'000'000;
inline constexpr std::chrono::minutes kDefaultAuthzCacheTTL{10};

class AuthzCache {
 public:
  // Grants live `ttl` after their last Grant; zero or less means kDefaultAuthzCacheTTL, more than a
  // century means a century (kMaxEntryTtl). `clock` measures lifetimes and must outlive the cache;
  // `purge_interval` (real time) defaults to a hundredth of the lifetime.
  explicit AuthzCache(std::chrono::nanoseconds ttl, const Clock& clock = SystemClock(),
                      std::optional<std::chrono::nanoseconds> purge_interval = std::nullopt);
  ~AuthzCache() { Close(); }
  AuthzCache(const AuthzCache&) = delete;
  AuthzCache& operator=(const AuthzCache&) = delete;

  // Stops and joins the purge task; the cache still works afterwards. Idempotent.
  void Close();

  // Whether a live grant exists; a lookup does not extend its lifetime.
  bool IsAuthorized(std::string_view access_key, std::string_view bucket);
  // Records a grant, restarting its lifetime.
  void Grant(std::string_view access_key, std::string_view bucket);
  // Withdraws a grant; nothing happens when there is none.
  void Revoke(std::string_view access_key, std::string_view bucket);
  // Grants held; may include grants that expired since the last purge.
  size_t Count() const { return cache_.Len(); }

 private:
  ExpiringLruCache<std::string, std::monostate> cache_;  // access key NUL bucket
  TaskGroup purges_;  // last: stopped before the cache it purges goes
};

}  // namespace kav::auth
