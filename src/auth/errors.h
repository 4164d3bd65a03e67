// The failures of request validation, recognised by identity (also through wrapping) with Is().
//
// The forwarders map them to S3 answers: ErrSignatureMismatch, ErrUnknownAccessKey and
// ErrExpiredRequest have codes of their own; ErrMissingAuth, ErrUnsupportedAuthScheme,
// ErrInvalidAuthFormat and ErrMissingContentHash mean a malformed authorisation; ErrInvalidDate
// (a request date that cannot be read) is refused like an expired request ("AccessDenied"), since
// it is the client's fault, not the gateway's.
// The returned references live for the whole process; thread-safe.
#pragma once

#include "base/error.h"

namespace kav::auth {

const Error& ErrUnknownAccessKey();       // "unknown access key"
const Error& ErrMissingAuth();            // "missing authorization"
const Error& ErrUnsupportedAuthScheme();  // "unsupported authorization scheme"
const Error& ErrInvalidAuthFormat();      // "invalid authorization header format"
const Error& ErrSignatureMismatch();      // "signature does not match"
const Error& ErrExpiredRequest();         // "request has expired"
const Error& ErrInvalidDate();            // "invalid date format"
const Error& ErrMissingContentHash();     // "missing X-Amz-Content-Sha256 header"

}  // namespace kav::auth
