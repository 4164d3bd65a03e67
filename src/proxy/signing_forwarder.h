// The forwarder of re-signing mode: every client request is validated against the gateway's
// credential store and, when genuine, signed anew for the upstream with the same credential.
//
// aws-chunked uploads are decoded on the way (their chunk signatures checked as they stream, so
// nothing of a chunk that fails is forwarded) and sent as "UNSIGNED-PAYLOAD"; presign parameters
// are removed from the forwarded query, since the forwarded request carries its own signature.
//
// Thread-safe: no mutable state of its own; the credential store and validator are safe for
// concurrent use. Calls block on the upstream. Owns its base forwarder; shares the credential store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/credential_store.h"
#include "auth/request_validator.h"
#include "proxy/base_backed_forwarder.h"

namespace kav::proxy {

class SigningForwarder final : public BaseBackedForwarder {
 public:
  SigningForwarder(std::unique_ptr<BaseForwarder> base,
                   std::shared_ptr<const auth::CredentialStore> credential_store);

  Result<UpstreamResponse> DoRequestWithCreds(const ContextPtr& ctx, const http::Request& request,
                                              const SigningCredentials& credentials) const override;
  Result<void> Forward(const ContextPtr& ctx, http::ResponseWriter& writer,
                       const http::Request& request) const override;
  Result<ResponseCapture> ForwardWithCapture(const ContextPtr& ctx, http::ResponseWriter& writer,
                                             const http::Request& request) const override;
  Result<ValidatedCredentials> ValidateAndGetCredentials(const http::Request& request) const override;

 private:
  struct Validated {
    ValidatedCredentials credentials;
    std::optional<auth::SigningContext> signing;  // seeds the chunk-signature chain
  };

  // Validates the request and looks up its secret key; failures are AuthErrors.
  Result<Validated> Validate(const http::Request& request) const;
  // Validate, then BuildForwardedRequest with the validated credentials.
  Result<upstream::UpstreamRequest> ValidateAndBuild(const http::Request& request) const;
  // The re-signed upstream request for the client's request.
  Result<upstream::UpstreamRequest> BuildForwardedRequest(
      const http::Request& request, const SigningCredentials& credentials,
      std::optional<auth::SigningContext> seed) const;

  const std::shared_ptr<const auth::CredentialStore> credential_store_;
  const auth::RequestValidator validator_;
};

// `raw_query` without the presign parameters (X-Amz-Algorithm, -Credential, -Date, -Expires,
// -SignedHeaders, -Signature, -Security-Token, names compared ignoring case); the other pairs stay
// exactly as they were encoded, in their order.
std::string StripPresignParams(std::string_view raw_query);

}  // namespace kav::proxy
