#include "handlers/error_handling.h"

#include "base/log.h"
#include "handlers/response_tracker.h"
#include "s3err/error_reply.h"

namespace kav::handlers {

void HandleWithError(http::ResponseWriter& w, http::Request& r, const Operation& op) {
  ResponseTracker tracker(w);
  const http::Headers before = w.Header();
  Result<void> done = op(tracker, r);
  if (done) return;
  if (tracker.Committed()) {
    log::Warn("Error after response headers committed, cannot send error response",
              {{"error", done.error()}, {"path", r.path}});
    // Completing the body now would pass a short answer off as whole; the client must see the
    // transfer break instead.
    tracker.Abort();
    return;
  }
  // Headers the operation set for the answer it meant to give (Content-Encoding, Content-Range,
  // ETag...) would misdescribe the error document.
  tracker.Header() = before;
  HandleError(tracker, r, done.error());
}

void HandleError(http::ResponseWriter& w, const http::Request& r, const Error& err) {
  if (const auth::AuthError* auth = auth::AsAuthError(err)) {
    WriteAuthError(w, r, auth->code, err);
    return;
  }
  s3err::WriteInternalError(w, r, err);
}

std::string_view AuthErrorS3Code(auth::AuthErrorCode code) {
  switch (code) {
    case auth::AuthErrorCode::kErrCodeSignatureMismatch:
      return s3err::kSignatureDoesNotMatch;
    case auth::AuthErrorCode::kErrCodeInvalidAccessKey:
      return s3err::kInvalidAccessKeyId;
    case auth::AuthErrorCode::kErrCodeExpiredRequest:
      return s3err::kAccessDenied;
    case auth::AuthErrorCode::kErrCodeMalformedAuth:
      return s3err::kAuthorizationHeaderMalformed;
    case auth::AuthErrorCode::kErrCodeInternal:
      break;
  }
  return s3err::kInternalError;
}

void WriteAuthError(http::ResponseWriter& w, const http::Request& r, auth::AuthErrorCode code,
                    const Error& err) {
  std::string_view s3_code = AuthErrorS3Code(code);
  log::Warn("Auth error", {{"error", err}, {"path", r.path}, {"s3_code", s3_code}});
  s3err::WriteError(w, r, s3_code);
}

}  // namespace kav::handlers
