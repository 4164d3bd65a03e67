/*
 * Turns a client request into an upstream request that keeps the client's own headers and
 * signature, then hands it to the base forwarder, which streams the answer, captures it, or
 * returns it as a plain exchange. The constructor installs a response hook on the base that passes
 * each answer and its client request first to signing-key learning and then to grant revocation.
 * BuildTransparentRequest picks virtual-host or path style, rebuilds the wire path and adds the
 * proxy headers. The three forwarding methods differ only in which base call they make.
 * ValidateAndGetCredentials runs local validation and returns the gateway's own credential
 * whatever the outcome.
 */
#include "proxy/transparent_forwarder.h"

#include <algorithm>
#include <utility>

#include "auth/auth_info.h"
#include "auth/sigv4.h"
#include "base/http_date.h"
#include "base/url.h"
#include "http/headers.h"
#include "http/wire_format.h"
#include "proxy/chunked_upload.h"
#include "proxy/request_parts.h"
#include "proxy/signing_key_learning.h"
#include "proxy/virtual_host.h"

namespace kav::proxy {
namespace {

// Whether the client signed Content-Encoding, which must then reach the upstream as signed.
bool IsContentEncodingSigned(const http::Request& request) {
  // Auth info that does not parse counts as Content-Encoding not signed.
  const Result<auth::AuthInfo> info = auth::ParseAuthInfo(request);
  if (!info) return false;
  return std::any_of(info->signed_headers.begin(), info->signed_headers.end(),
                     [](const std::string& name) { return http::EqualFold(name, "content-encoding"); });
}

// The client's escaping of `path` when `raw_path` is a valid form of it, else a fresh escaping.
std::string WirePath(const std::string& path, const std::string& raw_path) {
  // The client's escaping is kept only if it decodes back to exactly `path`: raw
  // "/photos/a%20b.jpg" decodes to "/photos/a b.jpg" and is kept, while raw "/photos/other" for
  // path "/photos/a?b" is dropped and re-escaped to "/photos/a%3Fb".
  if (!raw_path.empty()) {
    const Result<std::string> decoded = http::Unescape(raw_path, false);
    if (decoded && *decoded == path) return raw_path;
  }
  // An empty path becomes "/", so the URL always has a path after the host.
  if (path.empty()) return "/";
  return auth::AwsURIEncode(path, /*encode_slash=*/false);
}

// A method must be a non-empty run of token characters; anything else is refused before a URL is
// built.
bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), http::IsTokenChar);
}

}  // namespace

TransparentForwarder::TransparentForwarder(std::unique_ptr<BaseForwarder> base,
                                           std::shared_ptr<const auth::ProxySigner> proxy_signer,
                                           std::string endpoint,
                                           std::shared_ptr<const LocalAuthConfig> local_auth)
    : BaseBackedForwarder(std::move(base)),
      proxy_signer_(std::move(proxy_signer)),
      endpoint_(std::move(endpoint)),
      supports_vhost_(SupportsVHost(endpoint_)),
      local_auth_(local_auth ? std::move(local_auth) : std::make_shared<const LocalAuthConfig>()) {
  // The hook captures the shared config rather than `this`, so the config stays alive for as long
  // as the base holds the hook.
  this->base().SetResponseInterceptor(
      [config = local_auth_](UpstreamResponse& response, const http::Request* client_request) {
        LearnSigningKeys(*config, response, client_request);
        HandleAuthzRevocation(*config, response, client_request);
      });
}

Result<upstream::UpstreamRequest> TransparentForwarder::BuildTransparentRequest(
    const http::Request& request) const {
  const std::string bucket = ParseBucketKey(request).bucket;
  const bool vhost =
      supports_vhost_ && BucketFitsVHost(endpoint_, bucket) && HasNoAuthCredentials(request);
  const Result<Url> base_url = ParseUrl(vhost ? VHostEndpoint(endpoint_, bucket) : endpoint_);
  if (!base_url) return Fail(Wrap(base_url.error(), "failed to parse endpoint"));
  // A URL that parses but lacks a scheme or host would yield "://..." here, so it is refused, and
  // the message shows the redacted endpoint.
  if (base_url->scheme.empty() || base_url->host.empty()) {
    return Fail("failed to parse endpoint: no scheme or host in " + base_url->Redacted());
  }
  if (!IsToken(request.method)) return Fail("failed to create request: invalid method");

  // Both the decoded and the raw path lose the bucket in virtual-host style, so WirePath still
  // compares matching forms. The decoded one is what the proxy signature covers.
  const std::string path = vhost ? RemoveBucketPrefix(request.path, bucket) : request.path;
  const std::string raw_path =
      WirePath(path, vhost ? RemoveBucketPrefix(request.raw_path, bucket) : request.raw_path);

  upstream::UpstreamRequest out;
  out.method = request.method;
  out.url = base_url->scheme + "://" + base_url->host + raw_path;
  // The query goes through as the client sent it, unescaped and unchanged.
  if (!request.raw_query.empty()) out.url += "?" + request.raw_query;

  out.headers = request.headers;
  out.headers.Del("Host");  // the upstream client sends the URL's host
  // X-Amz-Date is only added, never replaced. "Tue, 05 Mar 2024 12:20:30 +0200" becomes
  // "20240305T102030Z", while an unreadable Date leaves the header out without failing.
  if (!out.headers.Has("X-Amz-Date") && out.headers.Has("Date")) {
    if (Result<Clock::TimePoint> date = ParseHTTPDate(out.headers.Get("Date"))) {
      out.headers.Set("X-Amz-Date", auth::FormatAmzDate(*date));
    }
  }
  // When the client signed Content-Encoding, its value must reach the upstream untouched, so the
  // aws-chunked token is added only when it did not.
  if (IsStreamingPayload(request) && !IsContentEncodingSigned(request)) {
    EnsureAWSChunkedEncoding(out.headers);
  }
  // The proxy headers are set after the client's headers are copied, so any proxy header a client
  // sent itself is overwritten.
  proxy_signer_->ComputeProxyHeaders(request.host, request.method, path).SetOn(out.headers);

  // The declared length is copied even with no body. The body is borrowed only when present and
  // the length is not zero.
  out.content_length = request.content_length;
  if (request.body != nullptr && request.content_length != 0) out.body = BorrowBody(*request.body);
  return out;
}

Result<void> TransparentForwarder::Forward(const ContextPtr& ctx, http::ResponseWriter& writer,
                                           const http::Request& request) const {
  // A build failure returns before anything reaches the upstream. Passing the client request lets
  // the response hook learn from the answer.
  KAV_ASSIGN_OR_RETURN(upstream::UpstreamRequest forwarded, BuildTransparentRequest(request));
  return base().ExecuteAndStream(ctx, writer, std::move(forwarded), &request);
}

Result<ResponseCapture> TransparentForwarder::ForwardWithCapture(const ContextPtr& ctx,
                                                                 http::ResponseWriter& writer,
                                                                 const http::Request& request) const {
  KAV_ASSIGN_OR_RETURN(upstream::UpstreamRequest forwarded, BuildTransparentRequest(request));
  return base().ExecuteAndCapture(ctx, writer, std::move(forwarded), &request);
}

// The credentials are ignored; the client's own signature goes upstream, and the hook still sees
// the client request.
Result<UpstreamResponse> TransparentForwarder::DoRequestWithCreds(
    const ContextPtr& ctx, const http::Request& request, const SigningCredentials&) const {
  KAV_ASSIGN_OR_RETURN(upstream::UpstreamRequest forwarded, BuildTransparentRequest(request));
  return base().ExecuteRequest(ctx, std::move(forwarded), &request);
}

Result<ValidatedCredentials> TransparentForwarder::ValidateAndGetCredentials(
    const http::Request& request) const {
  // An error comes only from credentials that do not parse. Every other outcome, validated or not,
  // yields a result carrying the gateway's own key pair.
  LocalValidation validation = ValidateLocally(*local_auth_, request);
  if (validation.error) return Fail(std::move(*validation.error));
  ValidatedCredentials out;
  out.result = validation.Validated() ? AuthResult::kAuthValidated : AuthResult::kAuthNotValidated;
  out.access_key = proxy_signer_->AccessKey();
  out.secret_key = proxy_signer_->SecretKey();
  return out;
}

}  // namespace kav::proxy
