#include "auth/authz_cache.h"

#include "auth/entry_key.h"

namespace kav::auth {

AuthzCache::AuthzCache(std::chrono::nanoseconds ttl, const Clock& clock,
                       std::optional<std::chrono::nanoseconds> purge_interval)
    : cache_(kMaxAuthzCacheSize, TtlOrDefault(ttl, kDefaultAuthzCacheTTL), clock),
      purges_(PurgeGroupOptions("authz cache purge")) {
  // Fails only when the system refuses a thread; the cache then stays bounded by its size alone.
  (void)purges_.SpawnPeriodic(purge_interval.value_or(PurgeIntervalFor(cache_.Ttl())),
                              [this](const Context&) { cache_.PurgeExpired(); });
}

void AuthzCache::Close() { purges_.Stop(); }

bool AuthzCache::IsAuthorized(std::string_view access_key, std::string_view bucket) {
  std::optional<std::string> grant = JoinEntryKey({access_key, bucket});
  return grant && cache_.Get(*grant).has_value();
}

void AuthzCache::Grant(std::string_view access_key, std::string_view bucket) {
  if (std::optional<std::string> grant = JoinEntryKey({access_key, bucket})) {
    cache_.Add(std::move(*grant), std::monostate{});
  }
}

void AuthzCache::Revoke(std::string_view access_key, std::string_view bucket) {
  if (std::optional<std::string> grant = JoinEntryKey({access_key, bucket})) cache_.Remove(*grant);
}

}  // namespace kav::auth
