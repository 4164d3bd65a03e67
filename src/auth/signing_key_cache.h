// A small cache of derived SigV4 signing keys, so that the four chained HMACs of DeriveSigningKey
// run once per secret, day and region rather than once per request.
//
// Get returns exactly what DeriveSigningKey returns. Entries are found by the secret itself (not by
// the access key), so a secret that changes can never be answered with a key of the old one. The
// cache is bounded: at most `capacity` entries, the least recently used leaving first; and keys of
// days more than kSigningKeyCacheDays before the newest day seen drop out (nothing signed that long
// ago can still be valid). Dates that are not eight digits are derived and never cached.
//
// Thread-safe: one mutex, held only to look up or insert, never while deriving. Never blocks on
// I/O. Holds secrets and keys: never log an entry; storage is wiped when an entry leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/sigv4.h"

namespace kav::auth {

inline constexpr size_t kDefaultSigningKeyCacheSize = 64;
// A presigned URL lives up to seven days; one day more covers dates on either side of midnight.
inline constexpr int64_t kSigningKeyCacheDays = 8;

class SigningKeyCache {
 public:
  explicit SigningKeyCache(size_t capacity = kDefaultSigningKeyCacheSize);
  ~SigningKeyCache();
  SigningKeyCache(const SigningKeyCache&) = delete;
  SigningKeyCache& operator=(const SigningKeyCache&) = delete;

  // DeriveSigningKey(secret_key, date, region), from the cache when it holds it.
  SigningKey Get(std::string_view secret_key, std::string_view date, std::string_view region);

  size_t Size() const;

 private:
  struct Entry {
    uint64_t hash = 0;
    int64_t day = 0;        // days since 1970-01-01 of `date`
    uint64_t last_use = 0;  // tick of the last hit or insertion
    std::string secret;
    std::string date;
    std::string region;
    SigningKey key{};
  };
  static void Wipe(Entry& entry);
  void Insert(Entry entry);  // REQUIRES: mu_ held
  void EraseAt(size_t index);  // REQUIRES: mu_ held

  const size_t capacity_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_; unordered
  uint64_t tick_ = 0;           // guarded by mu_
  int64_t newest_day_ = 0;      // guarded by mu_; the latest day ever inserted
};

}  // namespace kav::auth
