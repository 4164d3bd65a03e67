// The proxy's one road to the upstream S3 store, and the records that cross it.
//
// A RequestForwarder sends every upstream request of the proxy service: client requests forwarded
// with their answers streamed (or also captured) to the client, requests sent with given
// credentials whose answers the caller reads, and the conditional and whole-object requests the
// gateway signs on its own behalf. Two implementations exist, one per forwarding mode; NewForwarder
// (new_forwarder.h) builds the configured one.
//
// Thread-safe: one forwarder serves all request tasks at once and holds no mutable state of its own.
// Every call blocks on the upstream and ends early when its context ends. For the calls that return
// an upstream answer, an answer of any HTTP status is a success; an error means no answer arrived or
// the request could not be built or signed. Authentication failures are errors that carry an
// AuthError (auth/auth_error.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/headers.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "proxy/upstream/http_client.h"

namespace kav::proxy {

using upstream::UpstreamResponse;

enum class AuthResult : int {
  kAuthValidated = 0,     // the gateway verified the client's signature (and grant, where used)
  kAuthNotValidated = 1,  // it did not
};

// The parameters of the requests the gateway signs on its own behalf, as named value types so that
// no two of them can be swapped unnoticed. They are views: the caller keeps the texts alive for
// the call.

// The object such a request is for: /bucket/key.
struct ObjectRef {
  std::string_view bucket;
  std::string_view key;
};

// The credentials it is signed with. Holds a secret key: never log it.
struct SigningCredentials {
  std::string_view access_key;
  std::string_view secret_key;
};

// What a conditional request asks the upstream to compare with the object it holds.
struct Preconditions {
  std::string_view etag;           // If-None-Match, when not empty
  int64_t last_modified_unix = 0;  // If-Modified-Since, when above 0
};

// The outcome of ValidateAndGetCredentials: the credentials the gateway signs its own requests for
// this client with. Holds a secret key: never log it.
struct ValidatedCredentials {
  AuthResult result = AuthResult::kAuthNotValidated;
  std::string access_key;
  std::string secret_key;

  // Views of the two keys, valid while this object lives.
  SigningCredentials Signing() const { return {access_key, secret_key}; }
};

// The most of a captured body that is kept in memory. Captured answers are small S3 documents
// (a multipart-completion result); a longer body still reaches the client whole, but its capture
// keeps only this much and is not complete.
inline constexpr size_t kMaxCapturedBody = 1 << 20;

// A forwarded answer that was also kept whole.
struct ResponseCapture {
  int status_code = 0;
  http::Headers headers;  // a copy of the upstream answer's headers
  std::string body;       // the body as it arrived, up to kMaxCapturedBody bytes
  // The body was read to its end, written to the client without error, and kept whole.
  bool complete = false;

  int64_t ContentLength() const { return static_cast<int64_t>(body.size()); }
};

// Runs on every upstream answer of Forward, ForwardWithCapture and DoRequestWithCreds before
// anything of it reaches the client or the caller; may change the answer's headers. Gets the
// client's request as received, or nullptr when the forwarder has none to give.
using ResponseInterceptor =
    std::function<void(UpstreamResponse& response, const http::Request* client_request)>;

class RequestForwarder {
 public:
  virtual ~RequestForwarder() = default;

  // GET of /bucket/key signed with `credentials`, with the headers of `preconditions` and Range
  // (when `range` is not empty).
  virtual Result<UpstreamResponse> DoConditionalGetRequest(const ContextPtr& ctx,
                                                           const ObjectRef& object,
                                                           const SigningCredentials& credentials,
                                                           const Preconditions& preconditions,
                                                           std::string_view range) const = 0;

  // HEAD of /bucket/key, conditional as DoConditionalGetRequest, without a range.
  virtual Result<UpstreamResponse> DoConditionalHeadRequest(
      const ContextPtr& ctx, const ObjectRef& object, const SigningCredentials& credentials,
      const Preconditions& preconditions) const = 0;

  // Plain GET of /bucket/key signed with `credentials`.
  virtual Result<UpstreamResponse> DoFullObjectRequest(
      const ContextPtr& ctx, const ObjectRef& object, const SigningCredentials& credentials) const = 0;

  // Forwards the client's request signed with `credentials` and hands the answer back unread; the
  // caller reads its body (and drops it to release the connection).
  virtual Result<UpstreamResponse> DoRequestWithCreds(
      const ContextPtr& ctx, const http::Request& request,
      const SigningCredentials& credentials) const = 0;

  // Forwards the request and streams the answer to the client. A failure after the status was
  // written (the upstream broke off, the client went away) aborts the writer, so the client sees a
  // truncated transfer rather than a short body that looks whole, and is returned.
  virtual Result<void> Forward(const ContextPtr& ctx, http::ResponseWriter& writer,
                               const http::Request& request) const = 0;

  // As Forward, and also keeps the answer in memory (up to kMaxCapturedBody bytes). A failure
  // after the status was written aborts the writer as Forward does, and leaves the capture
  // incomplete instead of returning an error.
  virtual Result<ResponseCapture> ForwardWithCapture(const ContextPtr& ctx,
                                                     http::ResponseWriter& writer,
                                                     const http::Request& request) const = 0;

  // Checks the request's credentials and gives the credentials to sign the gateway's own requests
  // for it with. An error (an AuthError) means the request must be refused.
  virtual Result<ValidatedCredentials> ValidateAndGetCredentials(
      const http::Request& request) const = 0;
};

}  // namespace kav::proxy
