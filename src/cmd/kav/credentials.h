// The gateway's own credentials and the checks of the forwarding mode, read from AWS_ACCESS_KEY_ID
// and AWS_SECRET_ACCESS_KEY at start-up.
//
// Runs once on the main task; never blocks. The returned objects are shared with the components
// that use them and are only read from then on.
#pragma once

#include <memory>
#include <string>

#include "auth/credential_store.h"
#include "auth/proxy_signer.h"
#include "config/config.h"

namespace kav::startup {

// The two AWS variables as the process sees them (empty when unset).
struct AwsKeyPair {
  std::string access_key;
  std::string secret_key;

  bool Complete() const { return !access_key.empty() && !secret_key.empty(); }
};
AwsKeyPair AwsKeysFromEnvironment();

struct GatewayCredentials {
  // Holds the one pair of the environment when both variables are set, else nothing.
  std::shared_ptr<auth::CredentialStore> store;
  // Transparent mode only: the gateway's proof of identity on every upstream request.
  std::shared_ptr<const auth::ProxySigner> proxy_signer;
};

// Loads the credential store. Transparent mode needs both variables: without them the process ends
// with the fatal record "Transparent proxy requires AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY";
// with them it logs "Transparent proxy mode enabled". Re-signing mode with an empty store only
// warns "No credentials loaded - KAV will reject all requests".
GatewayCredentials LoadCredentials(const config::UpstreamConfig& upstream);

}  // namespace kav::startup
