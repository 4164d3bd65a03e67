// Authentication failures as the request forwarders report them, with the code the front end
// answers by.
//
// An auth error is an ordinary Error that carries an AuthError payload: its text is the text of the
// validation error it was made from, and it unwraps to that error, so the validator's sentinels are
// still recognised through it with Is(). The front end finds the code with As<AuthError>(err) and
// answers:
//   kErrCodeSignatureMismatch -> "SignatureDoesNotMatch" (403)
//   kErrCodeInvalidAccessKey  -> "InvalidAccessKeyId" (403)
//   kErrCodeExpiredRequest    -> "AccessDenied" (403)
//   kErrCodeMalformedAuth     -> "AuthorizationHeaderMalformed" (400)
//   kErrCodeInternal          -> "InternalError" (500)
// Values are immutable and safe to share between threads.
#pragma once

#include "base/error.h"

namespace kav::auth {

enum class AuthErrorCode : int {
  kErrCodeSignatureMismatch = 0,
  kErrCodeInvalidAccessKey = 1,
  kErrCodeExpiredRequest = 2,
  kErrCodeMalformedAuth = 3,
  kErrCodeInternal = 4,
};

// The payload that marks an Error as an authentication failure.
struct AuthError {
  AuthErrorCode code = AuthErrorCode::kErrCodeInternal;
};

// An error with the text of `err`, unwrapping to `err`, marked with `code`.
inline Error NewAuthError(AuthErrorCode code, const Error& err) {
  // The whole text of `err` becomes this error's own, and `err` stays linked (but not printed
  // twice), so that wrapping an auth error reads as wrapping `err` would.
  return Error::WithPayload(err.What(), AuthError{code}, &err, Error::CauseText::kHidden);
}

// The code of an authentication failure anywhere in the chain, or nullptr when `err` is none.
inline const AuthError* AsAuthError(const Error& err) { return As<AuthError>(err); }

}  // namespace kav::auth
