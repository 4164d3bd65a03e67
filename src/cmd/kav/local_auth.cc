/*
 * Assembles transparent mode's local-validation set: a derived-key store with a 48-hour lifetime,
 * a key unwrapper made from the gateway's secret, a validator over that store and a grants cache.
 * An unwrapper that cannot be made is fatal.
 */
#include "cmd/kav/local_auth.h"

#include "base/log.h"

namespace kav::startup {

std::shared_ptr<const proxy::LocalAuthConfig> BuildLocalAuth(const config::CredentialsConfig& credentials,
                                                             std::string_view secret_key) {
  auto local = std::make_shared<proxy::LocalAuthConfig>();
  local->derived_key_store = std::make_shared<auth::DerivedKeyStore>(kLearnedKeyTTL);
  auto unwrapper = auth::KeyUnwrapper::New(secret_key);
  if (!unwrapper) log::Fatal("Failed to initialize key unwrapper for local auth", {{"error", unwrapper.error()}});
  local->key_unwrapper = std::move(*unwrapper);
  // The validator reads the same store that learned keys go into, so it sees keys learned later.
  local->validator = std::make_shared<const auth::RequestValidator>(local->derived_key_store);
  // The cache reads a non-positive lifetime as its default of 10 minutes.
  local->authz_cache = std::make_shared<auth::AuthzCache>(credentials.authz_cache_ttl);
  log::Info("Local auth validation enabled for transparent proxy (derived signing keys)");
  return local;
}

}  // namespace kav::startup
