#include "auth/credential_store.h"

#include <cstdlib>
#include <mutex>

#include <openssl/crypto.h>

#include "auth/errors.h"
#include "auth/redact.h"
#include "base/log.h"

namespace kav::auth {
namespace {

std::string_view Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view{} : std::string_view(value);
}

// The text may reach a log line; a whole access key must not.
Error UnknownAccessKey(std::string_view access_key) {
  return Wrap(ErrUnknownAccessKey(), "access key " + MaskAccessKey(access_key));
}

// The signing key this thread was last given, and what it was asked for. The key is wiped when the
// thread ends.
struct LastSigningKey {
  uint64_t store = 0;  // 0: none yet (store ids start at 1)
  uint64_t generation = 0;
  std::string access_key;
  std::string date;
  std::string region;
  SigningKey key{};

  ~LastSigningKey() { OPENSSL_cleanse(key.data(), key.size()); }
  bool Holds(uint64_t store_id, uint64_t gen, std::string_view a, std::string_view d, std::string_view r) const {
    return store == store_id && generation == gen && access_key == a && date == d && region == r;
  }
};

uint64_t NextStoreId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

CredentialStore::CredentialStore() : id_(NextStoreId()) {}

void CredentialStore::LoadFromEnv() {
  const std::string_view access_key = Env("AWS_ACCESS_KEY_ID");
  const std::string_view secret_key = Env("AWS_SECRET_ACCESS_KEY");
  if (access_key.empty() || secret_key.empty()) return;
  {
    std::unique_lock lock(mu_);
    credentials_.insert_or_assign(std::string(access_key), std::string(secret_key));
    generation_.fetch_add(1, std::memory_order_release);
  }
  log::Info("Loaded credentials from environment", {{"access_key", MaskAccessKey(access_key)}});
}

Result<std::string> CredentialStore::GetSecretKey(std::string_view access_key) const {
  {
    std::shared_lock lock(mu_);
    if (auto it = credentials_.find(access_key); it != credentials_.end()) return it->second;
  }
  return Fail(UnknownAccessKey(access_key));
}

size_t CredentialStore::Count() const {
  std::shared_lock lock(mu_);
  return credentials_.size();
}

bool CredentialStore::HasCredential(std::string_view access_key) const {
  std::shared_lock lock(mu_);
  return credentials_.find(access_key) != credentials_.end();
}

Result<SigningKey> CredentialStore::GetSigningKey(std::string_view access_key, std::string_view date,
                                                  std::string_view region) const {
  thread_local LastSigningKey last;
  if (last.Holds(id_, generation_.load(std::memory_order_acquire), access_key, date, region)) return last.key;
  {
    // Under the read lock, so the secret is not copied; a reload waits for at most one derivation.
    std::shared_lock lock(mu_);
    if (auto it = credentials_.find(access_key); it != credentials_.end()) {
      last.store = id_;
      last.generation = generation_.load(std::memory_order_relaxed);  // stable under the lock
      last.access_key.assign(access_key);
      last.date.assign(date);
      last.region.assign(region);
      last.key = signing_keys_.Get(it->second, date, region);
      return last.key;
    }
  }
  return Fail(UnknownAccessKey(access_key));
}

}  // namespace kav::auth
