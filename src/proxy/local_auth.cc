/*
 * Runs the local checks in a fixed order (parse the credentials, look up a learned key, check the
 * signature, check the bucket grant) and stops at the first one that fails. Every exit goes
 * through Outcome, so each validation is counted exactly once under its label. Only a parse
 * failure carries an error, and that error is mapped to an AuthError.
 */
#include "proxy/local_auth.h"

#include "auth/auth_info.h"
#include "auth/errors.h"
#include "base/log.h"
#include "metrics/gateway_metrics.h"
#include "proxy/map_auth_error.h"
#include "proxy/request_parts.h"

namespace kav::proxy {
namespace {

LocalValidation Outcome(LocalAuthOutcome outcome, std::optional<Error> error = std::nullopt) {
  metrics::RecordLocalAuthValidation(LocalAuthOutcomeLabel(outcome));
  return {outcome, std::move(error)};
}

}  // namespace

std::string_view LocalAuthOutcomeLabel(LocalAuthOutcome outcome) {
  switch (outcome) {
    case LocalAuthOutcome::kMissingAuth:
      return "missing_auth";
    case LocalAuthOutcome::kParseError:
      return "parse_error";
    case LocalAuthOutcome::kUnknownKey:
      return "unknown_key";
    case LocalAuthOutcome::kSignatureMismatch:
      return "signature_mismatch";
    case LocalAuthOutcome::kSuccess:
      return "success";
    case LocalAuthOutcome::kAuthzExpired:
      return "authz_expired";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer,
  // because every listed case returns earlier.
  return "unknown";
}

LocalValidation ValidateLocally(const LocalAuthConfig& config, const http::Request& request) {
  const Result<auth::AuthInfo> info = auth::ParseAuthInfo(request);
  if (!info) {
    // Missing credentials end without an error, so the request can still go upstream; any other
    // parse failure becomes an AuthError that refuses it.
    if (Is(info.error(), auth::ErrMissingAuth())) return Outcome(LocalAuthOutcome::kMissingAuth);
    return Outcome(LocalAuthOutcome::kParseError, MapAuthError(info.error()));
  }
  if (!config.Complete() || !config.derived_key_store->HasKey(info->access_key)) {
    log::Debug("Local auth: unknown key - no signing keys learned for this access key");
    return Outcome(LocalAuthOutcome::kUnknownKey);
  }
  const auth::Validation validation = config.validator->ValidateRequest(request);
  if (!validation.Valid()) {
    log::Debug("Local auth: signature mismatch", {{"error", *validation.error}});
    return Outcome(LocalAuthOutcome::kSignatureMismatch);
  }
  // The grant is looked up under the access key the validator returned, for the bucket parsed from
  // this request.
  const std::string bucket = ParseBucketKey(request).bucket;
  if (config.authz_cache->IsAuthorized(validation.access_key, bucket)) {
    log::Debug("Local auth: validated successfully");
    return Outcome(LocalAuthOutcome::kSuccess);
  }
  log::Debug("Local auth: authz expired for bucket", {{"bucket", bucket}});
  return Outcome(LocalAuthOutcome::kAuthzExpired);
}

}  // namespace kav::proxy
