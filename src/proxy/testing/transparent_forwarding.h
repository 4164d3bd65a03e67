// Test helper for the proxy tests of transparent mode: moto, the transparent-mode test upstream in
// front of it (tests/support/transparent_upstream.*), and the transparent forwarder with local
// validation, reaching the upstream under a host name and its buckets' sub-domains.
// For tests only (header-only). Start from a thread that outlives the servers (a test's main
// thread); blocks until both are up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "auth/authz_cache.h"
#include "auth/derived_key_store.h"
#include "auth/key_unwrapper.h"
#include "auth/proxy_signer.h"
#include "auth/request_validator.h"
#include "base/error.h"
#include "proxy/local_auth.h"
#include "proxy/new_forwarder.h"
#include "proxy/testing/forwarder_testing.h"
#include "support/moto_server.h"
#include "support/transparent_upstream.h"

namespace kav::proxy::testing {

struct TransparentForwardingOptions {
  // The gateway's own credential, which the upstream checks the proxy signature with.
  std::string gateway_access_key;
  std::string gateway_secret_key;
  // The clients whose signatures the upstream accepts.
  std::vector<ClientCredentials> clients;
  // Buckets that anonymous requests may read.
  std::vector<std::string> public_buckets;
  // Clients that may list and write but whose object reads the upstream refuses.
  std::vector<ClientCredentials> no_object_reads;
  // The upstream's host name (so anonymous requests may go to "<bucket>.<host>"), and the buckets
  // whose sub-domains lead to it; nothing else resolves.
  std::string upstream_host;
  std::vector<std::string> buckets;
};

struct TransparentForwarding {
  std::unique_ptr<kav::testing::MotoServer> moto;
  std::unique_ptr<kav::testing::TransparentUpstream> upstream;
  std::unique_ptr<RequestForwarder> forwarder;
};

inline Result<TransparentForwarding> StartTransparentForwarding(const TransparentForwardingOptions& options) {
  TransparentForwarding started;
  KAV_ASSIGN_OR_RETURN(started.moto, kav::testing::MotoServer::Start());
  kav::testing::TransparentUpstreamOptions upstream;
  upstream.gateway_access_key = options.gateway_access_key;
  upstream.gateway_secret_key = options.gateway_secret_key;
  for (const ClientCredentials& c : options.clients) upstream.clients.push_back(c.access_key + ":" + c.secret_key);
  upstream.public_buckets = options.public_buckets;
  for (const ClientCredentials& c : options.no_object_reads) upstream.no_object_reads.push_back(c.access_key);
  upstream.vhost_domain = options.upstream_host;
  KAV_ASSIGN_OR_RETURN(started.upstream, kav::testing::TransparentUpstream::Start(*started.moto, upstream));

  auto keys = std::make_shared<auth::DerivedKeyStore>(auth::kDefaultDerivedKeyTTL);
  auto local = std::make_shared<LocalAuthConfig>();
  local->derived_key_store = keys;
  local->validator = std::make_shared<auth::RequestValidator>(keys);
  KAV_ASSIGN_OR_RETURN(local->key_unwrapper, auth::KeyUnwrapper::New(options.gateway_secret_key));
  local->authz_cache = std::make_shared<auth::AuthzCache>(auth::kDefaultAuthzCacheTTL);

  const std::string port = std::to_string(started.upstream->port());
  ForwarderSettings settings;
  settings.upstream_endpoint = "http://" + options.upstream_host + ":" + port + "/";
  settings.region = "us-east-1";
  settings.proxy_signer = std::make_shared<auth::ProxySigner>(options.gateway_access_key, options.gateway_secret_key);
  settings.local_auth = local;
  settings.client_options.resolve_overrides.push_back(options.upstream_host + ":" + port + ":127.0.0.1");
  for (const std::string& bucket : options.buckets) {
    settings.client_options.resolve_overrides.push_back(bucket + "." + options.upstream_host + ":" + port +
                                                        ":127.0.0.1");
  }
  KAV_ASSIGN_OR_RETURN(started.forwarder, NewForwarder(settings));
  return started;
}

}  // namespace kav::proxy::testing
