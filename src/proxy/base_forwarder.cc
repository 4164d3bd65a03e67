/*
 * Sends requests to the upstream store and relays or captures its answers, and signs the gateway's
 * own object requests. Client-driven requests all pass through Send, which counts request bytes,
 * times the call, runs the response interceptor and then strips the signing-keys header. Relay
 * builds on Send: it copies headers, status and body to the client, and can tee the body into a
 * bounded capture through CapturingWriter. Conditional and whole-object requests go through
 * DoSignedObjectRequest instead, which skips the interceptor but still strips the keys.
 */
#include "proxy/base_forwarder.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/copy.h"
#include "base/log.h"
#include "base/url.h"
#include "http/wire_format.h"
#include "metrics/gateway_metrics.h"
#include "proxy/copy_headers.h"

namespace kav::proxy {
namespace {

// What log records name of a forwarded URL.
struct LoggedUrl {
  std::string host;  // host[:port]
  std::string path;  // decoded, without the query: the path the request was signed for
};

// The path is unescaped and the query is left out, so records never carry presign parameters. If
// unescaping fails, the still-escaped path is logged instead.
LoggedUrl LoggedUrlOf(std::string_view url) {
  Result<Url> parsed = ParseUrl(url);
  // Every forwarded URL is the signer's, built from a checked endpoint and an escaped path, so
  // this does not fail; if it ever did, the record names nothing rather than a raw query (which
  // may hold presign parameters).
  if (!parsed) return {};
  LoggedUrl logged;
  logged.host = std::move(parsed->host);
  logged.path = http::Unescape(parsed->path, false).value_or(parsed->path);
  return logged;
}

// Fractional seconds on the monotonic clock, the unit handed to metrics::RecordUpstreamRequest.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Hands an answer's body to the client's writer, keeping up to kMaxCapturedBody bytes of it.
class CapturingWriter final : public kav::Writer {
 public:
  CapturingWriter(kav::Writer& to, std::string& capture) : to_(to), capture_(capture) {}

  // The whole piece always goes to the client; only the capture is bounded. With K as
  // kMaxCapturedBody: a capture holding K-2 bytes and a 5-byte piece gives room 2, appends 2 bytes
  // and sets cut_. A piece that exactly fills the room leaves cut_ false, so a body of exactly K
  // bytes is still complete.
  Result<void> Write(std::span<const char> data) override {
    // Counted before the write, so a piece the client's writer refuses still counts; Relay reports
    // this as outgoing bytes for a capture.
    offered_ += static_cast<int64_t>(data.size());
    const size_t room = kMaxCapturedBody - std::min(capture_.size(), kMaxCapturedBody);
    capture_.append(data.data(), std::min(room, data.size()));
    cut_ = cut_ || data.size() > room;
    return to_.Write(data);
  }

  // Every byte taken from the answer, also those of a piece the client's writer refused.
  int64_t offered() const { return offered_; }
  // The capture stopped at kMaxCapturedBody.
  bool cut() const { return cut_; }

 private:
  // Borrowed: Relay keeps the client's writer and the capture string alive for the whole copy.
  kav::Writer& to_;
  std::string& capture_;
  int64_t offered_ = 0;
  bool cut_ = false;
};

}  // namespace

std::string FormatHTTPDate(int64_t unix_seconds) {
  return http::HttpDate(static_cast<std::time_t>(unix_seconds));
}

BaseForwarder::BaseForwarder(auth::RequestSigner signer, std::unique_ptr<upstream::HttpClient> client)
    : signer_(std::move(signer)), client_(std::move(client)) {}

// Only the idle-connection limit overrides the base options. It is clamped on the high side only,
// so 5'000'000'000 becomes 2147483647, while zero and negatives pass through unchanged. If the
// client cannot be created, that error is returned.
Result<std::unique_ptr<BaseForwarder>> BaseForwarder::Create(std::string_view endpoint,
                                                             std::string region,
                                                             int64_t max_idle_conns_per_host,
                                                             const upstream::ClientOptions& base_options) {
  upstream::ClientOptions options = base_options;
  options.max_idle_conns_per_host =
      max_idle_conns_per_host > std::numeric_limits<int>::max()
          ? std::numeric_limits<int>::max()
          : static_cast<int>(max_idle_conns_per_host);
  KAV_ASSIGN_OR_RETURN(std::unique_ptr<upstream::HttpClient> client,
                       upstream::HttpClient::Create(options));
  return std::make_unique<BaseForwarder>(auth::RequestSigner(endpoint, std::move(region)),
                                         std::move(client));
}

Result<UpstreamResponse> BaseForwarder::Send(const ContextPtr& ctx, upstream::UpstreamRequest request,
                                             const http::Request* client_request,
                                             Clock::time_point start) const {
  // Counted from the declared length before sending, so it counts also when the send then fails.
  if (request.content_length > 0 && request.body != nullptr) {
    metrics::BytesTransferred("in").Increment(static_cast<double>(request.content_length));
  }
  // Copied because the request is moved into client_->Do, but metrics and logs still need them
  // afterwards.
  const std::string method = request.method;
  const std::string url = request.url;
  Result<UpstreamResponse> response = client_->Do(ctx, std::move(request));
  // Failures are recorded too, with the error flag set, so duration counts include failed sends.
  metrics::RecordUpstreamRequest(method, SecondsSince(start), !response.has_value());
  if (!response) {
    log::Error("Failed to forward request",
               {{"error", response.error()}, {"method", method}, {"path", LoggedUrlOf(url).path}});
    return response;
  }
  // The interceptor runs before the deletion, so it can read the keys header and edit what the
  // client gets. Deleting afterwards removes the header even if the interceptor set it.
  if (interceptor_) interceptor_(*response, client_request);
  // Whatever the interceptor did, the client's signing keys never leave the gateway.
  response->headers.Del(kSigningKeysHeader);
  return response;
}

Result<ResponseCapture> BaseForwarder::Relay(const ContextPtr& ctx, http::ResponseWriter& writer,
                                             upstream::UpstreamRequest request,
                                             const http::Request* client_request,
                                             bool keep_body) const {
  // Taken before the send, so the logged upstream_ms covers both the send and the body copy.
  const Clock::time_point start = Clock::now();
  const std::string method = request.method;
  const std::string url = request.url;
  KAV_ASSIGN_OR_RETURN(UpstreamResponse response,
                       Send(ctx, std::move(request), client_request, start));
  ResponseCapture capture;
  capture.status_code = response.status_code;
  if (keep_body) capture.headers = response.headers;
  CopyHeaders(writer.Header(), response.headers);
  // This commits the status, so a later failure can no longer become an error reply.
  writer.WriteHeader(response.status_code);
  // Built in both modes but written to only when keep_body; otherwise cut() stays false and
  // complete depends on the copy alone.
  CapturingWriter tee(writer, capture.body);
  CopyStats copied;  // what reached the client, also when the copy failed
  const Result<int64_t> copy = keep_body ? kav::Copy(tee, *response.body, &copied)
                                         : kav::Copy(writer, *response.body, &copied);
  if (!copy) {
    log::Warn(keep_body ? "Failed to fully capture response body"
                        : "Failed to copy response body to client",
              {{"error", copy.error()}});
    // The status is out, so no error reply is possible; what reached the client must not be
    // completed into an answer that looks whole (a final chunk, or a length computed from the
    // bytes received).
    writer.Abort();
  }
  // A body one byte longer than kMaxCapturedBody copies fine, yet gives false here.
  capture.complete = copy.has_value() && !tee.cut();
  // A capture counts every byte offered to the client, refused pieces included; a stream counts
  // what Copy reports as delivered.
  metrics::BytesTransferred("out").Increment(static_cast<double>(keep_body ? tee.offered() : copied.Bytes()));
  response.body.reset();  // the connection goes back to the pool before the record is written
  LogUpstreamResponse(method, url, client_request, response.status_code, start);
  // A capture reports a broken copy through `complete`; a stream has only its error to tell the
  // caller that the operation failed after it committed.
  if (!copy && !keep_body) return std::unexpected(copy.error());
  return capture;
}

Result<void> BaseForwarder::ExecuteAndStream(const ContextPtr& ctx, http::ResponseWriter& writer,
                                             upstream::UpstreamRequest request,
                                             const http::Request* client_request) const {
  KAV_RETURN_IF_ERROR(Relay(ctx, writer, std::move(request), client_request, /*keep_body=*/false));
  return {};
}

Result<ResponseCapture> BaseForwarder::ExecuteAndCapture(const ContextPtr& ctx,
                                                         http::ResponseWriter& writer,
                                                         upstream::UpstreamRequest request,
                                                         const http::Request* client_request) const {
  return Relay(ctx, writer, std::move(request), client_request, /*keep_body=*/true);
}

Result<UpstreamResponse> BaseForwarder::ExecuteRequest(const ContextPtr& ctx,
                                                       upstream::UpstreamRequest request,
                                                       const http::Request* client_request) const {
  // The clock starts here, so only the send is timed. The body is left to the caller, so no
  // outgoing bytes are counted and no upstream response record is written.
  return Send(ctx, std::move(request), client_request, Clock::now());
}

// Signs a body-less request for "/bucket/key" with the caller's credentials, declaring the payload
// unsigned. It is sent directly rather than through Send, so no interceptor runs and no request
// bytes are counted. A signing error returns before anything is sent. A send failure is logged
// under failure_message with bucket and key rather than the URL.
Result<UpstreamResponse> BaseForwarder::DoSignedObjectRequest(
    const ContextPtr& ctx, std::string_view method, const ObjectRef& object,
    const SigningCredentials& credentials, const http::Headers& extra_headers,
    std::string_view failure_message) const {
  const std::string path = fmt::format("/{}/{}", object.bucket, object.key);
  auth::RequestToSign to_sign;
  to_sign.method = method;
  to_sign.path = path;
  to_sign.body_hash = "UNSIGNED-PAYLOAD";
  to_sign.client_headers = &extra_headers;
  KAV_ASSIGN_OR_RETURN(auth::SignedRequest signed_request,
                       signer_.SignRequest(to_sign, credentials.access_key, credentials.secret_key));
  upstream::UpstreamRequest request;
  request.method = std::move(signed_request.method);
  request.url = std::move(signed_request.url);
  request.headers = std::move(signed_request.headers);
  request.content_length = 0;

  const Clock::time_point start = Clock::now();
  Result<UpstreamResponse> response = client_->Do(ctx, std::move(request));
  metrics::RecordUpstreamRequest(method, SecondsSince(start), !response.has_value());
  if (!response) {
    log::Error(failure_message,
               {{"error", response.error()}, {"bucket", object.bucket}, {"key", object.key}});
    return response;
  }
  response->headers.Del(kSigningKeysHeader);
  return response;
}

namespace {

// If-None-Match and If-Modified-Since as `preconditions` ask for them.
http::Headers ConditionalHeaders(const Preconditions& preconditions) {
  // Each header is added only when its field is set. An empty etag and a last_modified_unix of 0
  // or below are skipped, so empty preconditions give an unconditional request.
  http::Headers headers;
  if (!preconditions.etag.empty()) headers.Set("If-None-Match", std::string(preconditions.etag));
  if (preconditions.last_modified_unix > 0) {
    headers.Set("If-Modified-Since", FormatHTTPDate(preconditions.last_modified_unix));
  }
  return headers;
}

}  // namespace

Result<UpstreamResponse> BaseForwarder::DoConditionalGetRequest(
    const ContextPtr& ctx, const ObjectRef& object, const SigningCredentials& credentials,
    const Preconditions& preconditions, std::string_view range) const {
  http::Headers extra = ConditionalHeaders(preconditions);
  // An empty range asks for the whole object.
  if (!range.empty()) extra.Set("Range", std::string(range));
  return DoSignedObjectRequest(ctx, "GET", object, credentials, extra, "Conditional GET failed");
}

Result<UpstreamResponse> BaseForwarder::DoConditionalHeadRequest(
    const ContextPtr& ctx, const ObjectRef& object, const SigningCredentials& credentials,
    const Preconditions& preconditions) const {
  return DoSignedObjectRequest(ctx, "HEAD", object, credentials, ConditionalHeaders(preconditions),
                               "Conditional HEAD failed");
}

Result<UpstreamResponse> BaseForwarder::DoFullObjectRequest(
    const ContextPtr& ctx, const ObjectRef& object, const SigningCredentials& credentials) const {
  return DoSignedObjectRequest(ctx, "GET", object, credentials, http::Headers(),
                               "Background fetch failed");
}

void BaseForwarder::LogUpstreamResponse(std::string_view method, std::string_view url,
                                        const http::Request* client_request, int status,
                                        Clock::time_point start) const {
  // Checked first, so nothing is parsed or timed while debug records are off.
  if (!log::Enabled(log::Level::kDebug)) return;
  const LoggedUrl parts = LoggedUrlOf(url);
  // The Host the client sent is preferred. With no client request, or an empty Host, the
  // upstream's host[:port] from the URL stands in.
  const std::string_view host =
      client_request != nullptr && !client_request->host.empty() ? std::string_view(client_request->host)
                                                                 : std::string_view(parts.host);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  log::Debug("Upstream response", {{"method", method},
                                   {"path", parts.path},
                                   {"host", host},
                                   {"status", status},
                                   {"upstream_ms", elapsed}});
}

}  // namespace kav::proxy
