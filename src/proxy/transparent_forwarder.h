// The forwarder of transparent mode (the default): each client request goes upstream with the
// client's own headers and signature, plus the four proxy headers that prove the gateway's
// identity, and the upstream decides. Its answers teach the gateway the client's signing keys and
// grants (signing_key_learning.h), with which later requests of the same client are validated
// here (local_auth.h), so that reads can be answered from the cache.
//
// Anonymous requests for a bucket go in virtual-host style (bucket.<upstream host>) when the
// upstream host is a name; everything else goes path style to the endpoint. The gateway's own
// conditional and whole-object requests are signed with its own credential, without proxy headers
// and without the response hook.
//
// Thread-safe: no mutable state of its own; the stores of the local-authentication set lock
// themselves. Calls block on the upstream. Owns its base forwarder; shares the proxy signer and the
// local-authentication set with start-up.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/proxy_signer.h"
#include "proxy/base_backed_forwarder.h"
#include "proxy/local_auth.h"

namespace kav::proxy {

class TransparentForwarder final : public BaseBackedForwarder {
 public:
  // `endpoint` is the upstream's base URL without a trailing "/". Installs its response hook on
  // `base`.
  TransparentForwarder(std::unique_ptr<BaseForwarder> base,
                       std::shared_ptr<const auth::ProxySigner> proxy_signer, std::string endpoint,
                       std::shared_ptr<const LocalAuthConfig> local_auth);

  // `credentials` are not used: the request goes with the client's own signature.
  Result<UpstreamResponse> DoRequestWithCreds(const ContextPtr& ctx, const http::Request& request,
                                              const SigningCredentials& credentials) const override;
  Result<void> Forward(const ContextPtr& ctx, http::ResponseWriter& writer,
                       const http::Request& request) const override;
  Result<ResponseCapture> ForwardWithCapture(const ContextPtr& ctx, http::ResponseWriter& writer,
                                             const http::Request& request) const override;
  // The local validation's result with the gateway's own credential (also when not validated);
  // an error only for credentials that do not parse.
  Result<ValidatedCredentials> ValidateAndGetCredentials(const http::Request& request) const override;

  // The upstream request for the client's request: its method, headers (Host excepted, X-Amz-Date
  // added from a readable Date), body and declared length, the proxy headers, and the URL in
  // virtual-host or path style. Fails with "failed to parse endpoint: ..." or
  // "failed to create request: ...". Exposed for tests.
  Result<upstream::UpstreamRequest> BuildTransparentRequest(const http::Request& request) const;

 private:
  const std::shared_ptr<const auth::ProxySigner> proxy_signer_;
  const std::string endpoint_;
  const bool supports_vhost_;
  const std::shared_ptr<const LocalAuthConfig> local_auth_;
};

}  // namespace kav::proxy
