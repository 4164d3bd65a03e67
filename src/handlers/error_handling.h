// Running a proxy operation and answering its error: an S3 XML error reply while nothing of the
// response went out, only a log record afterwards.
// Thread-safe (no state). Blocks while the operation and the reply run.
#pragma once

#include <functional>

#include "auth/auth_error.h"
#include "base/error.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace kav::handlers {

using Operation = std::function<Result<void>(http::ResponseWriter&, http::Request&)>;

// Runs `op` with a ResponseTracker around `w` and answers its error (see the file comment). The
// error reply carries none of the headers that `op` set before it failed.
void HandleWithError(http::ResponseWriter& w, http::Request& r, const Operation& op);

// An AuthError anywhere in the chain: its mapped S3 code; anything else: "InternalError" (500).
void HandleError(http::ResponseWriter& w, const http::Request& r, const Error& err);

// "SignatureDoesNotMatch", "InvalidAccessKeyId", "AccessDenied" (expired request),
// "AuthorizationHeaderMalformed", and "InternalError" for the internal code or any other value.
std::string_view AuthErrorS3Code(auth::AuthErrorCode code);

// Logs the warning "Auth error" and writes the reply of the mapped code.
void WriteAuthError(http::ResponseWriter& w, const http::Request& r, auth::AuthErrorCode code,
                    const Error& err);

}  // namespace kav::handlers
