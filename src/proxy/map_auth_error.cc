/*
 * Turns a validation error into an AuthError code by testing the validator's sentinels in turn,
 * and counts the failure once under its reason label.
 */
#include "proxy/map_auth_error.h"

#include <string_view>

#include "auth/auth_error.h"
#include "auth/errors.h"
#include "metrics/gateway_metrics.h"

namespace kav::proxy {

Error MapAuthError(const Error& err) {
  if (auth::AsAuthError(err) != nullptr) return err;
  // These defaults stand for an error that matches no sentinel, which is counted as internal_error
  // and refused with the internal code.
  auth::AuthErrorCode code = auth::AuthErrorCode::kErrCodeInternal;
  std::string_view reason = "internal_error";
  if (Is(err, auth::ErrSignatureMismatch())) {
    code = auth::AuthErrorCode::kErrCodeSignatureMismatch;
    reason = "signature_mismatch";
  } else if (Is(err, auth::ErrUnknownAccessKey())) {
    code = auth::AuthErrorCode::kErrCodeInvalidAccessKey;
    reason = "unknown_access_key";
  } else if (Is(err, auth::ErrExpiredRequest()) || Is(err, auth::ErrInvalidDate())) {
    // An unreadable date is the client's fault: refused as access denied, not as a gateway error.
    code = auth::AuthErrorCode::kErrCodeExpiredRequest;
    reason = "expired_request";
  } else if (Is(err, auth::ErrMissingAuth()) || Is(err, auth::ErrInvalidAuthFormat()) ||
             Is(err, auth::ErrUnsupportedAuthScheme()) || Is(err, auth::ErrMissingContentHash())) {
    code = auth::AuthErrorCode::kErrCodeMalformedAuth;
    reason = "malformed_auth";
  }
  metrics::RecordAuthFailure(reason);
  // The original error is wrapped, so its text stays the same and Is still finds its sentinel
  // through the result.
  return auth::NewAuthError(code, err);
}

}  // namespace kav::proxy
