// Checks the AWS Signature Version 4 credentials of an incoming S3 request: rebuilds the canonical
// request the way the client built it, recomputes the signature with a key from a KeyProvider and
// decides whether the request is genuine and fresh.
//
// Thread-safe: the validator has no mutable state and only reads the request it is given. Calls
// never block on I/O. It shares ownership of its key source.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_info.h"
#include "auth/key_provider.h"
#include "auth/sigv4.h"
#include "base/clock.h"
#include "http/request.h"

namespace kav::auth {

// The largest difference, either way, between the clock and a header-signed request's date, and
// how far in the future a presigned request's date may lie.
inline constexpr std::chrono::minutes kMaxRequestAge{15};
// The bounds of a presigned URL's X-Amz-Expires, in seconds.
inline constexpr int64_t kMinPresignExpires = 1;
inline constexpr int64_t kMaxPresignExpires = 604800;

// What a valid request was signed with. A chunk-signature chain of an aws-chunked upload starts
// from it (its signature is the seed signature). Holds a signing key: never log it.
struct SigningContext {
  SigningKey key{};
  std::string timestamp;  // the request time, "20130524T000000Z"
  std::string scope;      // "20130524/us-east-1/s3/aws4_request"
  std::string signature;  // the request's own signature
};

// The outcome of one validation.
struct Validation {
  // The credential's access key once the request reached its time and signature tests (so also
  // beside ErrExpiredRequest and ErrSignatureMismatch); empty after an earlier failure.
  std::string access_key;
  // Nothing when the signature is valid; otherwise an error that Is() one of the sentinels of
  // auth/errors.h (ErrUnknownAccessKey wrapped as "failed to get signing key: ...", parse failures
  // as "failed to parse auth: ...").
  std::optional<Error> error;
  // Set when the signature is valid.
  std::optional<SigningContext> signing;

  bool Valid() const { return !error.has_value(); }
};

class RequestValidator {
 public:
  // `keys` is shared with whoever else uses it; `clock` must outlive the validator.
  explicit RequestValidator(std::shared_ptr<const KeyProvider> keys,
                            const Clock& clock = SystemClock());

  // Header-signed requests must carry X-Amz-Content-Sha256 and a date (X-Amz-Date, else Date)
  // within kMaxRequestAge of the clock. Presigned requests must carry X-Amz-Date in the timestamp
  // form and X-Amz-Expires between kMinPresignExpires and kMaxPresignExpires; they are refused
  // once expired or when dated more than kMaxRequestAge ahead. A signed-header list that names a
  // header twice, or a valid signature whose list lacks "host", is refused as ErrInvalidAuthFormat.
  Validation ValidateRequest(const http::Request& request) const;

 private:
  Result<SigningContext> ValidateSigned(const http::Request& request, const http::QueryValues& query,
                                        const AuthInfo& info, const SigningKey& key) const;
  Result<SigningContext> ValidatePresigned(const http::Request& request, const http::QueryValues& query,
                                           const AuthInfo& info, const SigningKey& key) const;

  const std::shared_ptr<const KeyProvider> keys_;
  const Clock& clock_;
};

// The validator's canonical request: method, canonical URI of the decoded path, canonical query,
// the client's signed headers in the client's order and spelling (value of "host" from the Host the
// client addressed), the signed-header list and the payload hash, joined with "\n". Exposed for
// tests and diagnostics. REQUIRES: no header named twice in `signed_headers` (ValidateRequest refuses
// such lists), since each mention writes that header's values again.
std::string BuildCanonicalRequest(const http::Request& request, const http::QueryValues& query,
                                  const std::vector<std::string>& signed_headers,
                                  std::string_view payload_hash);

}  // namespace kav::auth
