// Turns a request-validation failure into the AuthError the front end answers with, and counts it.
// Thread-safe; never blocks.
#pragma once

#include "base/error.h"

namespace kav::proxy {

// The validator's sentinels are recognised also when wrapped; the first matching row decides:
//   signature mismatch                                       -> kErrCodeSignatureMismatch
//   unknown access key                                       -> kErrCodeInvalidAccessKey
//   expired request, or a request date that cannot be read   -> kErrCodeExpiredRequest
//   missing authorisation, unsupported scheme, invalid
//   format, missing content hash                             -> kErrCodeMalformedAuth
//   anything else                                            -> kErrCodeInternal
// Each mapping adds one to kav_auth_failures_total under its reason. An error that already carries
// an AuthError is returned unchanged and not counted again.
Error MapAuthError(const Error& err);

}  // namespace kav::proxy
