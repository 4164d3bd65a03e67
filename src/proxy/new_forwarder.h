// Builds the request forwarder of the configured forwarding mode. Thread-safe; NewForwarder does not
// block (connections are opened by the first requests). The caller owns the forwarder it returns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "auth/credential_store.h"
#include "auth/proxy_signer.h"
#include "base/error.h"
#include "proxy/local_auth.h"
#include "proxy/request_forwarder.h"
#include "proxy/upstream/http_client.h"

namespace kav::proxy {

struct ForwarderSettings {
  // The gateway's credentials; re-signing mode validates every client request against them.
  std::shared_ptr<const auth::CredentialStore> credential_store;
  // The upstream's base URL; one trailing "/" is dropped.
  std::string upstream_endpoint;
  std::string region;
  // Idle upstream connections kept per host (and in total); 0 or below means 100.
  int64_t max_idle_conns_per_host = 0;
  // Transparent mode's proof of the gateway's identity; nullptr selects re-signing mode.
  std::shared_ptr<const auth::ProxySigner> proxy_signer;
  // Transparent mode's learned keys and grants; without them no request is validated locally.
  std::shared_ptr<const LocalAuthConfig> local_auth;
  // Time limits of the upstream client; the defaults are the production ones.
  upstream::ClientOptions client_options;
};

// The re-signing forwarder, or the transparent one when a proxy signer is given. Fails when the
// upstream client cannot be set up, or re-signing mode has no credential store.
Result<std::unique_ptr<RequestForwarder>> NewForwarder(const ForwarderSettings& settings);

}  // namespace kav::proxy
