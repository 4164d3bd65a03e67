// Signs the requests the gateway sends upstream with a credential (re-signed client requests,
// revalidations, background fetches) with AWS Signature Version 4, for one endpoint and region.
//
// Thread-safe: one signer serves every request task at once; its only mutable state is a
// self-locking cache of derived signing keys, shared by copies of the signer.
// SignRequest never blocks and returns a new request description owned by the caller; the HTTP
// client sends it with the body and cancellation context the caller holds.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/signing_key_cache.h"
#include "auth/sigv4.h"
#include "base/clock.h"
#include "base/error.h"
#include "http/headers.h"

namespace kav::auth {

// What to sign. Views are borrowed for the duration of the call.
struct RequestToSign {
  std::string_view method{};
  // The decoded path ("/bucket/a b+c", escapes resolved). Kept apart from the query, so a key
  // holding "?" is signed and sent as the key it is.
  std::string_view path{};
  // The query as it arrived, still encoded, without "?"; empty for none.
  std::string_view raw_query{};
  // Whether a body will be sent (so an unknown payload hash is announced as unsigned).
  bool has_body = false;
  // The payload hash to announce and sign: the client's X-Amz-Content-Sha256,
  // "UNSIGNED-PAYLOAD", or empty (the empty-body hash without a body, "UNSIGNED-PAYLOAD" with one).
  std::string_view body_hash{};
  // The client's headers to copy from (see ShouldCopyHeader), or none.
  const http::Headers* client_headers = nullptr;
};

// A signed upstream request, ready for the HTTP client.
struct SignedRequest {
  std::string method;
  std::string url;        // scheme://host[:port] + encoded path [+ "?" + query]
  http::Headers headers;  // the copied client headers, X-Amz-Date, X-Amz-Content-Sha256, Host and
                          // Authorization; send Host exactly as given here
};

// Whether a client header travels upstream with a re-signed request: the conditional, range and
// content headers, every x-amz-* header, and the service's own headers except the proxy headers.
bool ShouldCopyHeader(std::string_view name);

class RequestSigner {
 public:
  // `endpoint` is the upstream URL (one trailing "/" is dropped); `region` the SigV4 region.
  // An endpoint that does not parse makes every SignRequest fail. `clock` must outlive the signer.
  RequestSigner(std::string_view endpoint, std::string region, const Clock& clock = SystemClock());

  const std::string& Endpoint() const { return endpoint_; }
  const std::string& Region() const { return region_; }

  // Builds and signs the upstream request at the clock's current time. Fails with
  // "failed to parse endpoint: ..." or "failed to create request: ..." (a method that is not an
  // HTTP token, a query or header value that could not be sent as it is).
  Result<SignedRequest> SignRequest(const RequestToSign& request, std::string_view access_key,
                                    std::string_view secret_key) const;

 private:
  struct ParsedEndpoint {
    std::string scheme;  // "http" or "https"
    std::string host;    // host[:port] as the Host header carries it
  };
  static Result<ParsedEndpoint> ParseEndpoint(std::string_view endpoint);
  // Signs `request` (whose headers are final but for Authorization) as of `now` and sets its
  // Authorization header.
  void SignHttp(SignedRequest& request, std::string_view canonical_uri, std::string_view raw_query,
                std::string_view payload_hash, std::string_view access_key,
                std::string_view secret_key, Clock::TimePoint now) const;

  const std::string endpoint_;
  const std::string region_;
  const Clock& clock_;
  const Result<ParsedEndpoint> parsed_;
  const std::shared_ptr<SigningKeyCache> signing_keys_;
};

}  // namespace kav::auth
