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

// Tokens are read by a strict Base64 decoder, which takes only canonical padding: whatever length
// the JSON has (each of the three padding cases), the token it makes reads back.
TEST(ContinuationToken, EveryTokenOfOursReadsBackWhateverItsPadding) {
  std::string cursor;
  for (int length = 0; length < 6; ++length, cursor += 'x') {
    SCOPED_TRACE(length);
    const NodeCursors cursors = {{"n1", cursor + "k"}};
    const std::string token = EncodeContinuationToken(cursors, "p");
    auto parsed = ParseContinuationToken(token, "p");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().What();
    EXPECT_FALSE(parsed->plain_start_key) << token;
    EXPECT_EQ(parsed->cursors, cursors);
  }
}

TEST(ContinuationToken, ForeignTextIsAPlainStartKeyAndAnotherPrefixIsRefused) {
  // "e31=" is "{}" with the bits below its padding set: an encoding no node makes.
  for (const std::string token : {"list/0042", "bm90IGpzb24=", "e30=x", "e31="}) {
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
