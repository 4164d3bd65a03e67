/*
 * Validates each client request against the shared credential store, looks up the secret key for
 * the validated access key, and has the base forwarder's signer sign a new upstream request with
 * that key. Forward and ForwardWithCapture run Validate and then BuildForwardedRequest, and pass
 * the result to the base to stream or capture. DoRequestWithCreds uses credentials supplied by the
 * caller. It validates only when the body carries signed chunks, because only validation yields
 * the signing context that checks them. BuildForwardedRequest decodes a chunked body when needed,
 * adjusts the headers, strips presign parameters from the query and signs the request again.
 */
#include "proxy/signing_forwarder.h"

#include <utility>

#include "base/log.h"
#include "http/headers.h"
#include "proxy/chunked_upload.h"
#include "proxy/map_auth_error.h"

namespace kav::proxy {

// Splits on '&' and unescapes each name up to its first '=', so encoded names still match.
// Matching pairs and empty pairs are dropped, and the rest are appended raw. For example,
// "prefix=a%2Fb&x-amz-signature=ff&list-type=2" becomes "prefix=a%2Fb&list-type=2". A name that
// fails to unescape never counts as a presign parameter, so its pair is kept.
std::string StripPresignParams(std::string_view raw_query) {
  static constexpr std::string_view kPresignParams[] = {
      "X-Amz-Algorithm",     "X-Amz-Credential", "X-Amz-Date",          "X-Amz-Expires",
      "X-Amz-SignedHeaders", "X-Amz-Signature",  "X-Amz-Security-Token"};
  std::string kept;
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    const std::string_view pair = raw_query.substr(0, amp);
    // With no '&' left, substr(0, npos) takes the rest of the query and raw_query becomes empty,
    // which ends the loop.
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    const Result<std::string> name = http::Unescape(pair.substr(0, pair.find('=')), true);
    bool presign = false;
    for (std::string_view param : kPresignParams) {
      presign = presign || (name && http::EqualFold(*name, param));
    }
    // Empty pairs come from "&&", a leading '&' or a trailing '&'.
    if (presign || pair.empty()) continue;
    // The separator goes only between kept pairs, so the result never starts or ends with '&'.
    if (!kept.empty()) kept.push_back('&');
    kept.append(pair);
  }
  return kept;
}

// validator_ is built from the member credential_store_, not from the moved-from parameter. This
// works only because credential_store_ is declared before validator_.
SigningForwarder::SigningForwarder(std::unique_ptr<BaseForwarder> base,
                                   std::shared_ptr<const auth::CredentialStore> credential_store)
    : BaseBackedForwarder(std::move(base)),
      credential_store_(std::move(credential_store)),
      validator_(credential_store_) {}

// On success, returns the access key and secret key marked as validated, plus the signing context
// from validation. A signature failure is logged with the path, and both kinds of failure go
// through MapAuthError.
Result<SigningForwarder::Validated> SigningForwarder::Validate(const http::Request& request) const {
  auth::Validation validation = validator_.ValidateRequest(request);
  if (!validation.Valid()) {
    log::Warn("Request signature validation failed",
              {{"error", *validation.error}, {"path", request.path}});
    return Fail(MapAuthError(*validation.error));
  }
  // The secret is looked up separately from validation. A key that validated but has no
  // retrievable secret still fails here.
  Result<std::string> secret = credential_store_->GetSecretKey(validation.access_key);
  if (!secret) return Fail(MapAuthError(secret.error()));
  Validated out;
  out.credentials.result = AuthResult::kAuthValidated;
  out.credentials.access_key = std::move(validation.access_key);
  out.credentials.secret_key = std::move(*secret);
  out.signing = std::move(validation.signing);
  return out;
}

Result<upstream::UpstreamRequest> SigningForwarder::BuildForwardedRequest(
    const http::Request& request, const SigningCredentials& credentials,
    std::optional<auth::SigningContext> seed) const {
  if (HasSignedChunks(request) && !seed) {
    // Forwarding signed chunks unchecked would let anyone append data to a genuine upload.
    return Fail(MapAuthError(Error("no signing context to check chunk signatures with")));
  }
  // The seed moves into the decoder, which uses it to check chunk signatures while the body
  // streams.
  DecodedBody decoded = DecodeChunkedIfNeeded(request, std::move(seed));
  http::Headers headers = request.headers;
  PrepareForwardedHeaders(headers, decoded.chunked);
  // Presign parameters would make the upstream check a second, stale signature.
  const std::string query = StripPresignParams(request.raw_query);

  auth::RequestToSign to_sign;
  to_sign.method = request.method;
  to_sign.path = request.path;
  to_sign.raw_query = query;
  // has_body is false when the request has no body. In that case content_length below is 0.
  to_sign.has_body = decoded.body != nullptr;
  to_sign.body_hash = decoded.payload_hash;
  // Points at the local copy of the headers, so it is valid only for the SignRequest call below.
  to_sign.client_headers = &headers;
  KAV_ASSIGN_OR_RETURN(auth::SignedRequest signed_request,
                       base().signer().SignRequest(to_sign, credentials.access_key,
                                                   credentials.secret_key));

  upstream::UpstreamRequest out;
  out.method = std::move(signed_request.method);
  out.url = std::move(signed_request.url);
  out.headers = std::move(signed_request.headers);
  out.body = std::move(decoded.body);
  out.content_length = out.body ? decoded.content_length : 0;
  return out;
}

Result<upstream::UpstreamRequest> SigningForwarder::ValidateAndBuild(
    const http::Request& request) const {
  KAV_ASSIGN_OR_RETURN(Validated validated, Validate(request));
  // The seed is the signing context from this same validation, so chunk checks chain from the
  // client's own signature.
  return BuildForwardedRequest(request, validated.credentials.Signing(), std::move(validated.signing));
}

Result<void> SigningForwarder::Forward(const ContextPtr& ctx, http::ResponseWriter& writer,
                                       const http::Request& request) const {
  KAV_ASSIGN_OR_RETURN(upstream::UpstreamRequest forwarded, ValidateAndBuild(request));
  return base().ExecuteAndStream(ctx, writer, std::move(forwarded), nullptr);
}

Result<ResponseCapture> SigningForwarder::ForwardWithCapture(const ContextPtr& ctx,
                                                             http::ResponseWriter& writer,
                                                             const http::Request& request) const {
  KAV_ASSIGN_OR_RETURN(upstream::UpstreamRequest forwarded, ValidateAndBuild(request));
  return base().ExecuteAndCapture(ctx, writer, std::move(forwarded), nullptr);
}

Result<ValidatedCredentials> SigningForwarder::ValidateAndGetCredentials(
    const http::Request& request) const {
  KAV_ASSIGN_OR_RETURN(Validated validated, Validate(request));
  return std::move(validated.credentials);
}

Result<UpstreamResponse> SigningForwarder::DoRequestWithCreds(
    const ContextPtr& ctx, const http::Request& request, const SigningCredentials& credentials) const {
  // Stays empty for requests without signed chunks, so those are forwarded with the caller's
  // credentials and the client signature is never checked.
  std::optional<auth::SigningContext> seed;
  if (HasSignedChunks(request)) {
    // Chunk signatures chain from the request's own signature, which only validation yields.
    KAV_ASSIGN_OR_RETURN(Validated validated, Validate(request));
    seed = std::move(validated.signing);
  }
  KAV_ASSIGN_OR_RETURN(upstream::UpstreamRequest forwarded,
                       BuildForwardedRequest(request, credentials, std::move(seed)));
  return base().ExecuteRequest(ctx, std::move(forwarded), nullptr);
}

}  // namespace kav::proxy
