/*
 * Builds the gateway's credential store from the environment; in transparent mode the AWS pair
 * also becomes the proxy signer, and a missing pair is fatal.
 */
#include "cmd/kav/credentials.h"

#include <cstdlib>

#include "base/log.h"

namespace kav::startup {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable reads as empty, just like one set to an empty value.
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

AwsKeyPair AwsKeysFromEnvironment() {
  return AwsKeyPair{Env("AWS_ACCESS_KEY_ID"), Env("AWS_SECRET_ACCESS_KEY")};
}

GatewayCredentials LoadCredentials(const config::UpstreamConfig& upstream) {
  GatewayCredentials credentials;
  credentials.store = std::make_shared<auth::CredentialStore>();
  credentials.store->LoadFromEnv();  // cannot fail: an empty store is judged below

  if (upstream.IsTransparentProxy()) {
    AwsKeyPair keys = AwsKeysFromEnvironment();
    // Both keys must be non-empty; Fatal ends the process, so no signer is built from half a pair.
    if (!keys.Complete()) log::Fatal("Transparent proxy requires AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
    credentials.proxy_signer =
        std::make_shared<const auth::ProxySigner>(std::move(keys.access_key), std::move(keys.secret_key));
    log::Info("Transparent proxy mode enabled");
  } else if (credentials.store->Count() == 0) {
    log::Warn("No credentials loaded - KAV will reject all requests");
  }
  return credentials;
}

}  // namespace kav::startup
