/*
 * Handles what an upstream answer teaches about a client's keys and bucket grants.
 * LearnSigningKeys strips the signing-keys header, then, on a 2xx answer with that header and a
 * complete config, uses the access key from the client request's auth info to unwrap the sealed
 * entries. It stores each decoded key in the derived key store, grants object reads in the authz
 * cache and updates gauges. HandleAuthzRevocation undoes such a grant on a 403.
 */
#include "proxy/signing_key_learning.h"

#include <string>
#include <vector>

#include "auth/auth_info.h"
#include "auth/proxy_signer.h"
#include "auth/redact.h"
#include "auth/sigv4.h"
#include "base/log.h"
#include "metrics/gateway_metrics.h"
#include "proxy/plain_object_query.h"
#include "proxy/request_parts.h"

namespace kav::proxy {
namespace {

// A grant lets the client's later reads of any object of the bucket be answered from the cache, so
// only an answer that shows the upstream let the client read an object itself may give one. A
// listing, a bucket's head, an object's ACL or tags are permissions of their own, and so is a
// write (a bucket may take uploads it does not let the uploader read back).
bool IsObjectRead(const http::Request& request, const BucketKey& target) {
  // An empty key means a bucket-level request, such as a listing, which never grants.
  return (request.method == "GET" || request.method == "HEAD") && !target.bucket.empty() &&
         !target.key.empty() && QueryNamesOnlyObject(request.Query());
}

}  // namespace

void LearnSigningKeys(const LocalAuthConfig& config, upstream::UpstreamResponse& response,
                      const http::Request* client_request) {
  const bool present = response.headers.Has(auth::kSigningKeysHeader);
  // The value is copied into an owning string before the header is deleted, so it outlives the
  // removal.
  const std::string sealed(response.headers.Get(auth::kSigningKeysHeader));
  // Deletion comes before every early return, so the header is stripped on non-2xx answers and on
  // failed unwraps alike.
  response.headers.Del(auth::kSigningKeysHeader);
  if (response.status_code < 200 || response.status_code > 299) return;
  if (!present) {
    log::Debug("Signing keys header absent from successful response",
               {{"status", response.status_code}});
    return;
  }
  // Without a client request or a complete config, nothing is learned, but the header is still
  // gone.
  if (client_request == nullptr || !config.Complete()) return;
  const Result<auth::AuthInfo> info = auth::ParseAuthInfo(*client_request);
  if (!info) {
    log::Debug("Failed to parse auth info for signing key learning");
    return;
  }
  const std::string masked_key = auth::MaskAccessKey(info->access_key);
  const Result<std::vector<auth::SigningKeyEntry>> entries =
      config.key_unwrapper->Unwrap(sealed, info->access_key);
  if (!entries) {
    log::Warn("Failed to unwrap signing keys",
              {{"error", entries.error()}, {"access_key", masked_key}});
    return;
  }
  int64_t learned = 0;
  for (const auth::SigningKeyEntry& entry : *entries) {
    const Result<auth::SigningKey> key = auth::SigningKeyFromHex(entry.signing_key);
    if (!key) {
      log::Warn("Failed to decode signing key hex", {{"error", key.error()}, {"date", entry.date}});
      continue;
    }
    // Presence is checked before Store so that learned counts only new (access key, date, region)
    // entries. For example, three entries with one already held give learned = 2; the held one is
    // overwritten anyway.
    const bool held =
        config.derived_key_store->GetSigningKey(info->access_key, entry.date, entry.region).has_value();
    config.derived_key_store->Store(info->access_key, entry.date, entry.region, *key);
    if (!held) ++learned;
  }
  const BucketKey target = ParseBucketKey(*client_request);
  const std::string& bucket = target.bucket;
  // Once unwrap succeeded, the grant depends only on the request's shape, even if no entry
  // decoded.
  if (IsObjectRead(*client_request, target)) config.authz_cache->Grant(info->access_key, bucket);
  if (learned > 0) {
    log::Debug("Signing keys learned successfully",
               {{"bucket", bucket},
                {"keys_learned", learned},
                {"store_size", static_cast<int64_t>(config.derived_key_store->Count())}});
  }
  // The counter rises once per unwrapped answer, not per key.
  metrics::ProxySigningKeysReceived().Increment();
  metrics::DerivedKeyStoreSize().Set(static_cast<double>(config.derived_key_store->Count()));
  metrics::AuthzCacheSize().Set(static_cast<double>(config.authz_cache->Count()));
}

void HandleAuthzRevocation(const LocalAuthConfig& config, const upstream::UpstreamResponse& response,
                           const http::Request* client_request) {
  // Any 403 on the bucket revokes, including one to a write or a listing.
  if (response.status_code != 403 || client_request == nullptr || !config.Complete()) return;
  const Result<auth::AuthInfo> info = auth::ParseAuthInfo(*client_request);
  if (!info) return;
  const std::string bucket = ParseBucketKey(*client_request).bucket;
  config.authz_cache->Revoke(info->access_key, bucket);
  metrics::AuthzCacheSize().Set(static_cast<double>(config.authz_cache->Count()));
  log::Debug("Authorization revoked (upstream 403)",
             {{"access_key", auth::MaskAccessKey(info->access_key)}, {"bucket", bucket}});
}

}  // namespace kav::proxy
