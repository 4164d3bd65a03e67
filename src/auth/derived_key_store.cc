/*
 * Keeps learned signing keys in one expiring LRU map, keyed by the joined access key, date and
 * region, and marks each access key in a second map so HasKey can answer without a date or region.
 * Store writes both maps and restarts both lifetimes; GetSigningKey reads only the first. Both
 * maps get the same lifetime, and each has its own periodic purge task in purges_.
 */
#include "auth/derived_key_store.h"

#include "auth/entry_key.h"
#include "auth/errors.h"

namespace kav::auth {

DerivedKeyStore::DerivedKeyStore(std::chrono::nanoseconds ttl, const Clock& clock,
                                 std::optional<std::chrono::nanoseconds> purge_interval)
    : keys_(kMaxDerivedKeyStoreSize, TtlOrDefault(ttl, kDefaultDerivedKeyTTL), clock),
      access_keys_(kMaxAccessKeyCacheSize, TtlOrDefault(ttl, kDefaultDerivedKeyTTL), clock),
      purges_(PurgeGroupOptions("derived key store purge")) {
  // Each fails only when the system refuses a thread; the maps then stay bounded by size alone.
  (void)purges_.SpawnPeriodic(purge_interval.value_or(PurgeIntervalFor(keys_.Ttl())),
                              [this](const Context&) { keys_.PurgeExpired(); });
  (void)purges_.SpawnPeriodic(purge_interval.value_or(PurgeIntervalFor(access_keys_.Ttl())),
                              [this](const Context&) { access_keys_.PurgeExpired(); });
}

void DerivedKeyStore::Close() { purges_.Stop(); }

void DerivedKeyStore::Store(std::string_view access_key, std::string_view date,
                            std::string_view region, const SigningKey& key) {
  std::optional<std::string> entry = JoinEntryKey({access_key, date, region});
  // A part holding NUL makes no key, so neither map is touched and the access key is not marked.
  if (!entry) return;
  keys_.Add(std::move(*entry), key);
  access_keys_.Add(std::string(access_key), std::monostate{});
}

Result<SigningKey> DerivedKeyStore::GetSigningKey(std::string_view access_key,
                                                  std::string_view date,
                                                  std::string_view region) const {
  std::optional<std::string> entry = JoinEntryKey({access_key, date, region});
  std::optional<SigningKey> key = entry ? keys_.Get(*entry) : std::nullopt;
  // A part with NUL, an absent entry and an expired one all fail alike, with the sentinel itself.
  if (!key) return Fail(ErrUnknownAccessKey());
  return *key;
}

bool DerivedKeyStore::HasKey(std::string_view access_key) const {
  // Stored access keys never hold NUL, so a looked-up key holding one finds nothing.
  return access_keys_.Get(std::string(access_key)).has_value();
}

}  // namespace kav::auth
