// What both forwarders share: the upstream signer and HTTP client, sending a request and streaming
// or capturing its answer, the requests the gateway signs on its own behalf (conditional GET and
// HEAD, whole-object GET), and the upstream log record.
//
// Thread-safe after construction (SetResponseInterceptor belongs to construction). Calls block on
// the upstream and end early when their context ends. Owns its HTTP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "auth/request_signer.h"
#include "base/context.h"
#include "base/error.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "proxy/request_forwarder.h"
#include "proxy/upstream/http_client.h"

namespace kav::proxy {

class BaseForwarder {
 public:
  // A signer for `endpoint` (one trailing "/" dropped) and `region`, and an upstream client keeping
  // up to `max_idle_conns_per_host` idle connections (100 when 0 or below).
  static Result<std::unique_ptr<BaseForwarder>> Create(std::string_view endpoint, std::string region,
                                                       int64_t max_idle_conns_per_host,
                                                       const upstream::ClientOptions& base_options = {});
  BaseForwarder(auth::RequestSigner signer, std::unique_ptr<upstream::HttpClient> client);

  // REQUIRES: called before the forwarder serves requests.
  void SetResponseInterceptor(ResponseInterceptor interceptor) { interceptor_ = std::move(interceptor); }

  const auth::RequestSigner& signer() const { return signer_; }

  // Sends `request` and streams the answer to `writer`. An error before the answer arrived leaves
  // `writer` untouched. A failure while the body is copied (upstream broke off, client gone) is
  // logged, aborts `writer` (the client sees a truncated transfer) and is returned.
  Result<void> ExecuteAndStream(const ContextPtr& ctx, http::ResponseWriter& writer,
                                upstream::UpstreamRequest request,
                                const http::Request* client_request) const;
  // As ExecuteAndStream, also keeping the answer (up to kMaxCapturedBody bytes of its body; a longer
  // one gives a capture that is not complete). A failure while the body is copied aborts
  // `writer` too, but gives a capture whose `complete` is false instead of an error.
  Result<ResponseCapture> ExecuteAndCapture(const ContextPtr& ctx, http::ResponseWriter& writer,
                                            upstream::UpstreamRequest request,
                                            const http::Request* client_request) const;
  // Sends `request` and returns the answer unread.
  Result<UpstreamResponse> ExecuteRequest(const ContextPtr& ctx, upstream::UpstreamRequest request,
                                          const http::Request* client_request) const;

  // The gateway's own requests for /bucket/key (see RequestForwarder).
  Result<UpstreamResponse> DoConditionalGetRequest(const ContextPtr& ctx, const ObjectRef& object,
                                                   const SigningCredentials& credentials,
                                                   const Preconditions& preconditions,
                                                   std::string_view range) const;
  Result<UpstreamResponse> DoConditionalHeadRequest(const ContextPtr& ctx, const ObjectRef& object,
                                                    const SigningCredentials& credentials,
                                                    const Preconditions& preconditions) const;
  Result<UpstreamResponse> DoFullObjectRequest(const ContextPtr& ctx, const ObjectRef& object,
                                               const SigningCredentials& credentials) const;

 private:
  using Clock = std::chrono::steady_clock;

  // Sends the request, records its duration, runs the interceptor and strips the signing-keys
  // header. Logs and returns a send failure.
  Result<UpstreamResponse> Send(const ContextPtr& ctx, upstream::UpstreamRequest request,
                                const http::Request* client_request, Clock::time_point start) const;
  // Sends the request and copies the answer to the client, keeping it whole when `keep_body`.
  Result<ResponseCapture> Relay(const ContextPtr& ctx, http::ResponseWriter& writer,
                                upstream::UpstreamRequest request,
                                const http::Request* client_request, bool keep_body) const;
  Result<UpstreamResponse> DoSignedObjectRequest(const ContextPtr& ctx, std::string_view method,
                                                 const ObjectRef& object,
                                                 const SigningCredentials& credentials,
                                                 const http::Headers& extra_headers,
                                                 std::string_view failure_message) const;
  void LogUpstreamResponse(std::string_view method, std::string_view url,
                           const http::Request* client_request, int status,
                           Clock::time_point start) const;

  const auth::RequestSigner signer_;
  const std::unique_ptr<upstream::HttpClient> client_;
  ResponseInterceptor interceptor_;
};

// An HTTP date in the fixed-length GMT form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(int64_t unix_seconds);

}  // namespace kav::proxy
