/*
 * Checks the gateway's upstream proxy headers and the RPC auth token derived from a credential
 * pair. The proxy test pins one HMAC under a fake clock, then moves the clock to show that only a
 * new whole second or a different signed input changes the signature, and that SetOn overwrites
 * client-sent copies. The token tests pin the derived value, run a table of metadata shapes
 * through ValidateGRPCToken, and check that AttachGRPCToken appends to the caller's list.
 */
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/proxy_signer.h"
#include "auth/rpc_token.h"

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

  // 999 ms later the timestamp still reads the same whole second, so the signed text and the
  // signature are unchanged.
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(signer.ComputeProxyHeaders("gw.local:8080", "GET", "/bucket/a b").proxy_signature,
            h.proxy_signature);  // same second, same signature
  // One more millisecond crosses into the next second, so the timestamp changes and the HMAC
  // changes with it.
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_NE(signer.ComputeProxyHeaders("gw.local:8080", "GET", "/bucket/a b").proxy_signature,
            h.proxy_signature);
  // The method is part of the signed text, so PUT and GET at the same instant give different
  // signatures.
  EXPECT_NE(signer.ComputeProxyHeaders("gw.local:8080", "PUT", "/bucket/a b").proxy_signature,
            signer.ComputeProxyHeaders("gw.local:8080", "GET", "/bucket/a b").proxy_signature);

  // These are client-sent copies in another letter case. SetOn must replace them rather than add
  // beside them, and the single signature value below shows that it does.
  http::Headers headers = {{"x-ostrel-proxy-signature", "forged"}, {"X-Ostrel-Forwarded-Host", "evil"}};
  h.SetOn(headers);
  EXPECT_EQ(headers.Values(kProxySignatureHeader).size(), 1u);
  EXPECT_EQ(headers.Get(kProxySignatureHeader), h.proxy_signature);
  EXPECT_EQ(headers.Get(kForwardedHostHeader), "gw.local:8080");
  EXPECT_EQ(headers.Get(kProxyAccessKeyHeader), "GATEWAYKEY");
  EXPECT_EQ(headers.Get(kProxyTimestampHeader), "1700000000");
}

TEST(GRPCAuthToken, DerivedFromTheCredentialPair) {
  const std::string token = DeriveGRPCAuthToken("AKID", "secret");
  // Pinned: every node of a cluster, of every version, must derive the same token.
  // Python: hmac.new(b"secret", b"kav-cache-rpc-auth-1" b"AKID", sha256)
  EXPECT_EQ(token, "35e99423dbd653d8cb0281ef80cbeb1a7111b0abdd6562e9a18f8c124da61bab");
  // Changing either the secret or the access key changes the token, so both feed the HMAC.
  EXPECT_NE(token, DeriveGRPCAuthToken("AKID", "secret2"));
  EXPECT_NE(token, DeriveGRPCAuthToken("AKID2", "secret"));
  // The token is 64 lower-case hex characters, the hex form of a 32-byte digest.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(GRPCAuthToken, ValidationOfIncomingCalls) {
  const std::string token = DeriveGRPCAuthToken("AKID", "secret");
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string wrong = DeriveGRPCAuthToken("AKID", "other");
  struct Case {
    std::string name;
    std::optional<CallMetadata> metadata;
    std::string_view want_error;  // empty: accepted
  };
  // Exact bytes decide. An upper-cased token or one a character short is invalid, and a wrong
  // first value is not rescued by a right second one. The metadata key is matched
  // case-sensitively, so a differently cased key counts as missing.
  const Case cases[] = {
      {"right token", CallMetadata{{"x-hop", "1"}, {kGRPCAuthTokenKey, token}}, ""},
      {"no metadata", std::nullopt, "missing metadata"},
      {"no token", CallMetadata{{"x-hop", "1"}}, "missing auth token"},
      {"empty metadata", CallMetadata{}, "missing auth token"},
      {"upper-case token", CallMetadata{{kGRPCAuthTokenKey, upper}}, "invalid auth token"},
      {"short token", CallMetadata{{kGRPCAuthTokenKey, token.substr(1)}}, "invalid auth token"},
      {"right token second", CallMetadata{{kGRPCAuthTokenKey, wrong}, {kGRPCAuthTokenKey, token}},
       "invalid auth token"},
      {"key in other case", CallMetadata{{"X-Cache-Auth-Token", token}}, "missing auth token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Absent metadata is passed as a null pointer, which the validator reports as missing
    // metadata.
    Result<void> r = ValidateGRPCToken(c.metadata ? &*c.metadata : nullptr, token);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().What(), c.want_error);
    }
  }
}

TEST(GRPCAuthToken, AttachKeepsTheCallersMetadata) {
  std::vector<std::pair<std::string, std::string>> outgoing = {{"x-hop", "2"}, {"x-origin", "n1"}};
  AttachGRPCToken(outgoing, "tok");
  // There are three entries because the token is appended after the caller's two, whose order is
  // kept.
  ASSERT_EQ(outgoing.size(), 3u);
  EXPECT_EQ(outgoing[0].first, "x-hop");
  EXPECT_EQ(outgoing[2], (std::pair<std::string, std::string>{"x-cache-auth-token", "tok"}));
}

}  // namespace
}  // namespace kav::auth
