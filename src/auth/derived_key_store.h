// The signing keys of transparent mode, learned from the upstream's answers, so that later
// requests of the same clients can be validated here.
//
// Thread-safe: each of its two expiring maps locks itself; Store makes two insertions one after the
// other, so a reader may briefly see a key before its access key is marked. Calls never block on
// I/O. Each map has a purge task of its own, stopped and joined by Close() or the destructor.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/entry_key.h"
#include "auth/key_provider.h"
#include "auth/purge_schedule.h"
#include "base/clock.h"
#include "base/lru.h"

namespace kav::auth {

inline constexpr size_t kMaxDerivedKeyStoreSize = 100'000;
inline constexpr size_t kMaxAccessKeyCacheSize = 100'000;
inline constexpr std::chrono::hours kDefaultDerivedKeyTTL{48};

class DerivedKeyStore final : public KeyProvider {
 public:
  // Entries live `ttl` after their last Store; zero or less means kDefaultDerivedKeyTTL, more than a
  // century means a century (kMaxEntryTtl). `clock` measures lifetimes and must outlive the store;
  // `purge_interval` (real time) defaults to a hundredth of the lifetime.
  explicit DerivedKeyStore(std::chrono::nanoseconds ttl, const Clock& clock = SystemClock(),
                           std::optional<std::chrono::nanoseconds> purge_interval = std::nullopt);
  ~DerivedKeyStore() override { Close(); }
  DerivedKeyStore(const DerivedKeyStore&) = delete;
  DerivedKeyStore& operator=(const DerivedKeyStore&) = delete;

  // Stops and joins the purge tasks; lookups and stores still work afterwards. Idempotent.
  void Close();

  // Learns `key` for this access key, date and region; both lifetimes start again.
  void Store(std::string_view access_key, std::string_view date, std::string_view region,
             const SigningKey& key);

  // Fails with ErrUnknownAccessKey itself (not wrapped) when nothing live was learned for exactly
  // this access key, date and region.
  Result<SigningKey> GetSigningKey(std::string_view access_key, std::string_view date,
                                   std::string_view region) const override;

  // Whether any key of `access_key` was learned and is still live.
  bool HasKey(std::string_view access_key) const override;

  // Entries in the key map; may include entries that expired since the last purge.
  size_t Count() const { return keys_.Len(); }

 private:
  mutable ExpiringLruCache<std::string, SigningKey> keys_;  // access NUL date NUL region -> key
  mutable ExpiringLruCache<std::string, std::monostate> access_keys_;
  TaskGroup purges_;  // one task per map; last: stopped before the maps it purges go
};

}  // namespace kav::auth
