/*
 * Tests the token's derivation, its check and its attachment without gRPC. The derived token is
 * pinned to a fixed value and must change when either key changes. The validation cases go through
 * ValidateGRPCToken one by one and compare the exact error text: a missing or null metadata, a
 * wrong, short or upper-case token, a right token that comes after a wrong one, and a key in
 * another case. The attachment test checks that the token is appended after the metadata the
 * caller already set.
 */
#include "quarn/server/rpc_token.h"

#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quarn::server {
namespace {

// A fixed expected value catches any change to the label, the order of the message or the
// encoding, since nodes of different builds must still agree.
TEST(GRPCAuthToken, DerivedFromTheCredentialPair) {
  const std::string token = DeriveGRPCAuthToken("AKID", "secret");
  // Pinned: every node of a cluster, of every version, must derive the same token.
  // Python: hmac.new(b"secret", b"kav-cache-rpc-auth-1" b"AKID", sha256)
  EXPECT_EQ(token, "35e99423dbd653d8cb0281ef80cbeb1a7111b0abdd6562e9a18f8c124da61bab");
  // Changing either the secret or the access key must change the token.
  EXPECT_NE(token, DeriveGRPCAuthToken("AKID", "secret2"));
  EXPECT_NE(token, DeriveGRPCAuthToken("AKID2", "secret"));
  ASSERT_EQ(token.size(), 64u);
  // The token may contain lower-case hex digits only.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(GRPCAuthToken, ValidationOfIncomingCalls) {
  const std::string token = DeriveGRPCAuthToken("AKID", "secret");
  std::string upper = token;
  // An upper-case copy of the right token must be refused, because the comparison is exact and
  // ignores no case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string wrong = DeriveGRPCAuthToken("AKID", "other");
  struct Case {
    std::string name;
    std::optional<CallMetadata> metadata;
    std::string_view want_error;  // empty: accepted
  };
  // The last two cases show that only the first token value counts, and that the metadata key is
  // matched exactly, so a key in other letter case is not found.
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
    // A nullopt case stands for a call with no metadata, so null is passed.
    kav::Result<void> r = ValidateGRPCToken(c.metadata ? &*c.metadata : nullptr, token);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      // What() must be exactly the text that the server's check sends back as the status message.
      EXPECT_EQ(r.error().What(), c.want_error);
    }
  }
}

TEST(GRPCAuthToken, AttachKeepsTheCallersMetadata) {
  std::vector<std::pair<std::string, std::string>> outgoing = {{"x-hop", "2"}, {"x-origin", "n1"}};
  AttachGRPCToken(outgoing, "tok");
  ASSERT_EQ(outgoing.size(), 3u);
  EXPECT_EQ(outgoing[0].first, "x-hop");
  // The token goes at the end; the entries the caller put there earlier stay in place and keep
  // their order.
  EXPECT_EQ(outgoing[2], (std::pair<std::string, std::string>{"x-cache-auth-token", "tok"}));
}

}  // namespace
}  // namespace quarn::server
