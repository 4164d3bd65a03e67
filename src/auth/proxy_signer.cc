/*
 * Builds the four proxy headers for one upstream request. The forwarded host and access key go in
 * as given, and the clock's time goes in as decimal Unix seconds. The signature is a hex
 * HMAC-SHA256, under the secret key, of the host, timestamp, method and path joined by newlines.
 */
#include "auth/proxy_signer.h"

#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"

namespace kav::auth {

// Set replaces any header of the same name, so client-supplied copies cannot remain beside these
// values.
void ProxyHeaders::SetOn(http::Headers& headers) const {
  headers.Set(kForwardedHostHeader, forwarded_host);
  headers.Set(kProxyAccessKeyHeader, proxy_access_key);
  headers.Set(kProxyTimestampHeader, proxy_timestamp);
  headers.Set(kProxySignatureHeader, proxy_signature);
}

ProxySigner::ProxySigner(std::string access_key, std::string secret_key, const Clock& clock)
    : access_key_(std::move(access_key)), secret_key_(std::move(secret_key)), clock_(clock) {}

ProxyHeaders ProxySigner::ComputeProxyHeaders(std::string_view forwarded_host,
                                              std::string_view method,
                                              std::string_view path) const {
  ProxyHeaders out;
  out.forwarded_host = std::string(forwarded_host);
  out.proxy_access_key = access_key_;
  // The timestamp is in whole seconds, so repeated calls within one second give the same timestamp
  // and signature.
  out.proxy_timestamp = std::to_string(UnixSeconds(clock_.Now()));
  // The secret keys this HMAC as it is, without the SigV4 "AWS4" prefix.
  const std::string signed_text =
      fmt::format("{}\n{}\n{}\n{}", forwarded_host, out.proxy_timestamp, method, path);
  out.proxy_signature = HexEncode(HmacSHA256(secret_key_, signed_text));
  return out;
}

}  // namespace kav::auth
