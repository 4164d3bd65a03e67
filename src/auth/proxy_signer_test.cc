/*
 * Tests ProxySigner against a fake clock. It checks the four header values for a pinned input, and
 * that the signature stays fixed within a second but changes with the second or the method. It
 * also checks that SetOn replaces client-sent proxy headers whatever their letter case.
 */
#include <string>

#include <gtest/gtest.h>

#include "auth/proxy_signer.h"

namespace kav::auth {
namespace {

TEST(ProxySigner, HeadersCarryAnHmacOfHostTimeMethodAndPath) {
  FakeClock clock(Clock::TimePoint(std::chrono::seconds(1700000000)));
  const ProxySigner signer("GATEWAYKEY", "gateway-secret", clock);
  const ProxyHeaders h = signer.ComputeProxyHeaders("gw.local:8080", "GET", "/bucket/a b");
  EXPECT_EQ(h.forwarded_host, "gw.local:8080");
  EXPECT_EQ(h.proxy_access_key, "GATEWAYKEY");
  EXPECT_EQ(h.proxy_timestamp, "1700000000");
  // Python: hmac.new(b"gateway-secret", b"gw.local:8080\n1700000000\nGET\n/bucket/a b", sha256)
  EXPECT_EQ(h.proxy_signature, "8540b884a1caf21b6323972a95b6f6cdd3dfd120a4812b69ba0dadd7d570ad9f");

  // 999 ms on, the timestamp is still the same whole second.
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(signer.ComputeProxyHeaders("gw.local:8080", "GET", "/bucket/a b").proxy_signature,
            h.proxy_signature);  // same second, same signature
  // Crossing the second boundary changes the timestamp, and so the signature.
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_NE(signer.ComputeProxyHeaders("gw.local:8080", "GET", "/bucket/a b").proxy_signature,
            h.proxy_signature);
  EXPECT_NE(signer.ComputeProxyHeaders("gw.local:8080", "PUT", "/bucket/a b").proxy_signature,
            signer.ComputeProxyHeaders("gw.local:8080", "GET", "/bucket/a b").proxy_signature);

  // These forged copies come in other letter cases, and SetOn must overwrite them so that one
  // signature value is left.
  http::Headers headers = {{"x-ostrel-proxy-signature", "forged"}, {"X-Ostrel-Forwarded-Host", "evil"}};
  h.SetOn(headers);
  EXPECT_EQ(headers.Values(kProxySignatureHeader).size(), 1u);
  EXPECT_EQ(headers.Get(kProxySignatureHeader), h.proxy_signature);
  EXPECT_EQ(headers.Get(kForwardedHostHeader), "gw.local:8080");
  EXPECT_EQ(headers.Get(kProxyAccessKeyHeader), "GATEWAYKEY");
  EXPECT_EQ(headers.Get(kProxyTimestampHeader), "1700000000");
}

}  // namespace
}  // namespace kav::auth
