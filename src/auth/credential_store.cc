#include "auth/credential_store.h"

#include <cstdlib>
#include <mutex>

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

}  // namespace

void CredentialStore::LoadFromEnv() {
  const std::string_view access_key = Env("AWS_ACCESS_KEY_ID");
  const std::string_view secret_key = Env("AWS_SECRET_ACCESS_KEY");
  if (access_key.empty() || secret_key.empty()) return;
  {
    std::unique_lock lock(mu_);
    credentials_.insert_or_assign(std::string(access_key), std::string(secret_key));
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
  {
    // Under the read lock, so the secret is not copied; a reload waits for at most one derivation.
    std::shared_lock lock(mu_);
    if (auto it = credentials_.find(access_key); it != credentials_.end()) {
      return signing_keys_.Get(it->second, date, region);
    }
  }
  return Fail(UnknownAccessKey(access_key));
}

}  // namespace kav::auth
