/*
 * Picks the forwarding mode from the settings. A proxy signer selects the transparent forwarder;
 * otherwise the re-signing one is built, and it needs a credential store. Both modes are built
 * over one base forwarder for the trimmed endpoint.
 */
#include "proxy/new_forwarder.h"

#include <string_view>
#include <utility>

#include "proxy/base_forwarder.h"
#include "proxy/signing_forwarder.h"
#include "proxy/transparent_forwarder.h"

namespace kav::proxy {

Result<std::unique_ptr<RequestForwarder>> NewForwarder(const ForwarderSettings& settings) {
  std::string_view endpoint = settings.upstream_endpoint;
  if (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  // This is checked before the base forwarder is created, so a wrong mode setting fails without
  // setting up an upstream client.
  if (settings.proxy_signer == nullptr && settings.credential_store == nullptr) {
    return Fail("re-signing forwarder needs a credential store");
  }
  KAV_ASSIGN_OR_RETURN(std::unique_ptr<BaseForwarder> base,
                       BaseForwarder::Create(endpoint, settings.region,
                                             settings.max_idle_conns_per_host,
                                             settings.client_options));
  if (settings.proxy_signer != nullptr) {
    return std::unique_ptr<RequestForwarder>(std::make_unique<TransparentForwarder>(
        std::move(base), settings.proxy_signer, std::string(endpoint), settings.local_auth));
  }
  return std::unique_ptr<RequestForwarder>(
      std::make_unique<SigningForwarder>(std::move(base), settings.credential_store));
}

}  // namespace kav::proxy
