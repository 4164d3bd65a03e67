/*
 * Checks MapAuthError against each row of its table, with bare and wrapped sentinels alike. Each
 * check reads the AuthError code, the preserved text, the unwrapping to the original, and the rise
 * of kav_auth_failures_total under the row's reason. A second test shows that an already mapped
 * error keeps its code and is not counted again, even when it is wrapped once more.
 */
#include "proxy/map_auth_error.h"

#include <gtest/gtest.h>

#include "auth/auth_error.h"
#include "auth/errors.h"
#include "proxy/testing/observability_testing.h"

namespace kav::proxy {
namespace {

using auth::AsAuthError;
using auth::AuthError;
using auth::AuthErrorCode;

// Reads the counter's current value for one reason label.
double AuthFailures(std::string_view reason) {
  return testing::MetricValue("kav_auth_failures_total{reason=\"" + std::string(reason) + "\"}");
}

TEST(MapAuthError, MapsValidationFailuresToCodes) {
  struct Case {
    Error err;
    AuthErrorCode code;
    const char* reason;
  };
  const Case cases[] = {
      {auth::ErrSignatureMismatch(), AuthErrorCode::kErrCodeSignatureMismatch, "signature_mismatch"},
      {Wrap(auth::ErrUnknownAccessKey(), "failed to get signing key"),
       AuthErrorCode::kErrCodeInvalidAccessKey, "unknown_access_key"},
      {auth::ErrExpiredRequest(), AuthErrorCode::kErrCodeExpiredRequest, "expired_request"},
      {auth::ErrInvalidDate(), AuthErrorCode::kErrCodeExpiredRequest, "expired_request"},
      {Wrap(auth::ErrMissingAuth(), "failed to parse auth"), AuthErrorCode::kErrCodeMalformedAuth,
       "malformed_auth"},
      {auth::ErrInvalidAuthFormat(), AuthErrorCode::kErrCodeMalformedAuth, "malformed_auth"},
      {auth::ErrUnsupportedAuthScheme(), AuthErrorCode::kErrCodeMalformedAuth, "malformed_auth"},
      {auth::ErrMissingContentHash(), AuthErrorCode::kErrCodeMalformedAuth, "malformed_auth"},
      {Error("disk on fire"), AuthErrorCode::kErrCodeInternal, "internal_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.What());
    // This is read before each mapping, so counts left by earlier rows with the same reason (such
    // as the four malformed_auth rows) do not upset the check.
    const double before = AuthFailures(c.reason);
    const Error mapped = MapAuthError(c.err);
    const AuthError* auth_error = AsAuthError(mapped);
    ASSERT_NE(auth_error, nullptr);
    EXPECT_EQ(auth_error->code, c.code);
    EXPECT_EQ(mapped.What(), c.err.What());  // the text is the validation error's
    EXPECT_TRUE(Is(mapped, c.err));          // and it unwraps to it
    EXPECT_EQ(AuthFailures(c.reason), before + 1);
  }
}

TEST(MapAuthError, LeavesAnAuthErrorAsItIs) {
  const Error first = MapAuthError(auth::ErrSignatureMismatch());
  const double before = AuthFailures("signature_mismatch");
  // Wrapping the mapped error checks that the AuthError is still found through a wrap.
  const Error again = MapAuthError(Wrap(first, "reading request body"));
  EXPECT_EQ(AsAuthError(again)->code, AuthErrorCode::kErrCodeSignatureMismatch);
  EXPECT_EQ(AuthFailures("signature_mismatch"), before);
}

}  // namespace
}  // namespace kav::proxy
