// The gateway's own credential pair, loaded from AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY.
//
// Thread-safe: loading takes a write lock, every lookup a read lock (a key derivation, once per
// secret, day and region, runs under it). Derived keys are kept in a SigningKeyCache (found by the secret, so a reloaded secret
// never meets a key of the old one). Each thread also remembers the last signing key it was given,
// with the store's load generation: asking again for the same key, day and region between loads
// takes no lock and writes nothing that other threads share. Nothing blocks on I/O.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "auth/key_provider.h"
#include "auth/signing_key_cache.h"

namespace kav::auth {

class CredentialStore final : public KeyProvider {
 public:
  CredentialStore();
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;

  // Stores the pair from the environment when both variables are non-empty; otherwise stores
  // nothing. Never fails: an empty store is the caller's to judge.
  void LoadFromEnv();

  // The secret of `access_key`; fails with ErrUnknownAccessKey (its text naming the key masked).
  Result<std::string> GetSecretKey(std::string_view access_key) const;

  size_t Count() const;
  bool HasCredential(std::string_view access_key) const;

  // The key of the stored secret, derived once per day and region.
  Result<SigningKey> GetSigningKey(std::string_view access_key, std::string_view date,
                                   std::string_view region) const override;
  bool HasKey(std::string_view access_key) const override { return HasCredential(access_key); }

 private:
  const uint64_t id_;  // tells this store's keys from another's in a thread's memory
  std::atomic<uint64_t> generation_{0};  // raised by every load, under mu_
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> credentials_;  // access key -> secret; guarded by mu_
  mutable SigningKeyCache signing_keys_;
};

}  // namespace kav::auth
