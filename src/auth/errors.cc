/*
 * Defines each validation sentinel through one macro: a function returning a reference to its
 * function-local static Error, built on first call (thread-safe by the language) and the same
 * object every time after, which is what lets Is() recognise it by identity.
 */
#include "auth/errors.h"

namespace kav::auth {

#define KAV_AUTH_SENTINEL(name, text) \
  const Error& name() {               \
    static const Error err(text);     \
    return err;                       \
  }

KAV_AUTH_SENTINEL(ErrUnknownAccessKey, "unknown access key")
KAV_AUTH_SENTINEL(ErrMissingAuth, "missing authorization")
KAV_AUTH_SENTINEL(ErrUnsupportedAuthScheme, "unsupported authorization scheme")
KAV_AUTH_SENTINEL(ErrInvalidAuthFormat, "invalid authorization header format")
KAV_AUTH_SENTINEL(ErrSignatureMismatch, "signature does not match")
KAV_AUTH_SENTINEL(ErrExpiredRequest, "request has expired")
KAV_AUTH_SENTINEL(ErrInvalidDate, "invalid date format")
KAV_AUTH_SENTINEL(ErrMissingContentHash, "missing X-Amz-Content-Sha256 header")

#undef KAV_AUTH_SENTINEL

}  // namespace kav::auth
