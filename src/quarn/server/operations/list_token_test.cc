#include "quarn/server/operations/list_token.h"

#include <gtest/gtest.h>

namespace quarn::server {
namespace {

TEST(ContinuationToken, RoundTripsAnyBytesAndKeepsItsShape) {
  const NodeCursors cursors = {{"node-b", "k\"ey\\2"}, {"node-a", std::string("\xff\x00\x01z", 4)}};
  const std::string token = EncodeContinuationToken(cursors, "pre\xc3");
  auto parsed = ParseContinuationToken(token, "pre\xc3");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().What();
  EXPECT_FALSE(parsed->plain_start_key);
  EXPECT_EQ(parsed->cursors, cursors);

  const std::string plain = EncodeContinuationToken({{"a", "x"}, {"b", "y"}}, "p/");
  // Base64 of {"node_cursors":{"a":"x","b":"y"},"prefix":"p/"}
  EXPECT_EQ(plain, "eyJub2RlX2N1cnNvcnMiOnsiYSI6IngiLCJiIjoieSJ9LCJwcmVmaXgiOiJwLyJ9");
  EXPECT_EQ(EncodeContinuationToken({}, "p/"), "");
}

TEST(ContinuationToken, ForeignTextIsAPlainStartKeyAndAnotherPrefixIsRefused) {
  for (const std::string token : {"list/0042", "bm90IGpzb24=", "e30=x"}) {
    SCOPED_TRACE(token);
    auto parsed = ParseContinuationToken(token, "list/");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->plain_start_key);
  }
  auto empty = ParseContinuationToken("", "p");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->plain_start_key);
  EXPECT_TRUE(empty->cursors.empty());

  auto mismatch = ParseContinuationToken(EncodeContinuationToken({{"a", "x"}}, "p"), "q");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().What(), "prefix mismatch: token has 'p', request has 'q'");
}

}  // namespace
}  // namespace quarn::server
