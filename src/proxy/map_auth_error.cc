#include "proxy/map_auth_error.h"

#include <string_view>

#include "auth/errors.h"
#include "metrics/gateway_metrics.h"
#include "proxy/auth_error.h"

namespace kav::proxy {

Error MapAuthError(const Error& err) {
  if (AsAuthError(err) != nullptr) return err;
  AuthErrorCode code = AuthErrorCode::kErrCodeInternal;
  std::string_view reason = "internal_error";
  if (Is(err, auth::ErrSignatureMismatch())) {
    code = AuthErrorCode::kErrCodeSignatureMismatch;
    reason = "signature_mismatch";
  } else if (Is(err, auth::ErrUnknownAccessKey())) {
    code = AuthErrorCode::kErrCodeInvalidAccessKey;
    reason = "unknown_access_key";
  } else if (Is(err, auth::ErrExpiredRequest()) || Is(err, auth::ErrInvalidDate())) {
    // An unreadable date is the client's fault: refused as access denied, not as a gateway error.
    code = AuthErrorCode::kErrCodeExpiredRequest;
    reason = "expired_request";
  } else if (Is(err, auth::ErrMissingAuth()) || Is(err, auth::ErrInvalidAuthFormat()) ||
             Is(err, auth::ErrUnsupportedAuthScheme()) || Is(err, auth::ErrMissingContentHash())) {
    code = AuthErrorCode::kErrCodeMalformedAuth;
    reason = "malformed_auth";
  }
  metrics::RecordAuthFailure(reason);
  return NewAuthError(code, err);
}

}  // namespace kav::proxy
