// The SigV4 credentials of one incoming request, read from its Authorization header or, for
// presigned URLs, from its query string.
// Free functions and a plain value type; thread-safe, non-blocking.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "http/request.h"

namespace kav::auth {

struct AuthInfo {
  std::string access_key;
  bool is_presigned = false;                // the credentials came from the query string
  std::vector<std::string> signed_headers;  // in the client's order and letter case
  std::string signature;                    // lower-case hex as the client sent it
  std::string region;                       // may be empty (header form with a short scope)
  std::string date;                         // yyyymmdd of the credential scope; may be empty
};

// Reads the credentials: from a non-empty Authorization header when there is one, otherwise from
// the X-Amz-* query parameters. Fails with ErrUnsupportedAuthScheme (not "AWS4-HMAC-SHA256"),
// ErrInvalidAuthFormat (no "Credential=<key>/", or a query credential of fewer than four parts) or
// ErrMissingAuth (neither form present). A header without SignedHeaders or Signature parses; it
// fails later as a signature mismatch.
Result<AuthInfo> ParseAuthInfo(const http::Request& request);
// The same over the request's query parameters, already parsed by the caller.
Result<AuthInfo> ParseAuthInfo(const http::Request& request, const http::QueryValues& query);

// True when the request carries presigned credentials: no (or an empty) Authorization header and a
// non-empty X-Amz-Credential query value.
bool IsPresignedRequest(const http::Request& request, const http::QueryValues& query);

}  // namespace kav::auth
