// The gateway's proof of identity on the requests it passes upstream in transparent mode: four
// headers carrying its access key, a timestamp and an HMAC over the forwarded host, timestamp,
// method and path under its secret key.
//
// Immutable after construction and thread-safe; calls never block. Holds the gateway's secret:
// never log it.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "http/headers.h"

namespace kav::auth {

inline constexpr std::string_view kForwardedHostHeader = "X-Ostrel-Forwarded-Host";
inline constexpr std::string_view kProxyAccessKeyHeader = "X-Ostrel-Proxy-Access-Key";
inline constexpr std::string_view kProxyTimestampHeader = "X-Ostrel-Proxy-Timestamp";
inline constexpr std::string_view kProxySignatureHeader = "X-Ostrel-Proxy-Signature";
// The upstream's answer header that carries a client's signing keys, encrypted for the gateway.
inline constexpr std::string_view kSigningKeysHeader = "X-Ostrel-Proxy-Signing-Keys";

struct ProxyHeaders {
  std::string forwarded_host;
  std::string proxy_access_key;
  std::string proxy_timestamp;  // decimal Unix seconds
  std::string proxy_signature;  // 64 lower-case hex characters

  // Sets the four headers on an upstream request, replacing any the client sent.
  void SetOn(http::Headers& headers) const;
};

class ProxySigner {
 public:
  // `clock` must outlive the signer.
  ProxySigner(std::string access_key, std::string secret_key, const Clock& clock = SystemClock());

  const std::string& AccessKey() const { return access_key_; }
  const std::string& SecretKey() const { return secret_key_; }

  // The headers for one upstream request, stamped with the current time: `forwarded_host` is the
  // Host the client addressed, `method` the client's method and `path` the decoded path of the
  // upstream request (without the bucket in virtual-host style, without a query).
  ProxyHeaders ComputeProxyHeaders(std::string_view forwarded_host, std::string_view method,
                                   std::string_view path) const;

 private:
  const std::string access_key_;
  const std::string secret_key_;
  const Clock& clock_;
};

}  // namespace kav::auth
