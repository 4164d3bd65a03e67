// Local validation of transparent mode: what the gateway learned from the upstream (the clients'
// signing keys and their grants on buckets) decides whether it may answer a client itself.
//
// A request is validated here only when its signature checks out under a learned key and its
// access key holds a live grant on the request's bucket; anything else is "not validated" and goes
// to the upstream, which decides. Only credentials that cannot be parsed are refused outright.
//
// Thread-safe: the stores lock themselves; nothing here blocks on I/O.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "auth/authz_cache.h"
#include "auth/derived_key_store.h"
#include "auth/key_unwrapper.h"
#include "auth/request_validator.h"
#include "base/error.h"
#include "http/request.h"

namespace kav::proxy {

// The local-authentication set that start-up builds in transparent mode; shared with it.
struct LocalAuthConfig {
  std::shared_ptr<auth::DerivedKeyStore> derived_key_store;
  std::shared_ptr<const auth::RequestValidator> validator;  // over derived_key_store
  std::shared_ptr<const auth::KeyUnwrapper> key_unwrapper;
  std::shared_ptr<auth::AuthzCache> authz_cache;

  // All four are present (a set with any of them missing validates nothing and learns nothing).
  bool Complete() const {
    return derived_key_store && validator && key_unwrapper && authz_cache;
  }
};

// How one local validation ended; each is counted under its label in
// kav_local_auth_validations_total.
enum class LocalAuthOutcome {
  kMissingAuth,        // no credentials: not validated
  kParseError,         // credentials that do not parse: refused with an AuthError
  kUnknownKey,         // no key learned for the access key: not validated
  kSignatureMismatch,  // the validator refused it (signature, time, no key for date and region)
  kSuccess,            // signature valid and a live grant on the bucket: validated
  kAuthzExpired,       // signature valid, no live grant: not validated
};

std::string_view LocalAuthOutcomeLabel(LocalAuthOutcome outcome);

struct LocalValidation {
  LocalAuthOutcome outcome = LocalAuthOutcome::kMissingAuth;
  std::optional<Error> error;  // the AuthError of kParseError

  bool Validated() const { return outcome == LocalAuthOutcome::kSuccess; }
};

// Validates `request` with what `config` learned and counts the outcome. With an incomplete
// config, parsable credentials end as kUnknownKey.
LocalValidation ValidateLocally(const LocalAuthConfig& config, const http::Request& request);

}  // namespace kav::proxy
