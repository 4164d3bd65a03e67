/*
 * Table-driven checks of the SigV4 helpers: percent-encoding of URI parts, canonical query
 * strings, header value canonicalisation, date formats and credential scope, and the hex round
 * trip of a derived signing key. Table cases run under SCOPED_TRACE so a failure names its input.
 */
#include "auth/sigv4.h"

#include <gtest/gtest.h>

namespace kav::auth {
namespace {

TEST(AwsURIEncode, EncodesEverythingButUnreservedBytes) {
  struct Case {
    std::string_view in;
    bool encode_slash;
    std::string_view want;
  };
  const Case cases[] = {
      {"/bucket/a+b c", false, "/bucket/a%2Bb%20c"},
      {"/bucket/a+b c", true, "%2Fbucket%2Fa%2Bb%20c"},
      {"AZaz09-._~", true, "AZaz09-._~"},
      {"~!*'()$&=;:@,", false, "~%21%2A%27%28%29%24%26%3D%3B%3A%40%2C"},
      {"\xc3\xbc", false, "%C3%BC"},  // ü, byte by byte, upper-case hex
      {"x//y", false, "x//y"},
      {"a?b#c%d", false, "a%3Fb%23c%25d"},
      {std::string_view("\0\x7f\xff", 3), false, "%00%7F%FF"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Unreserved bytes pass through, and every other byte becomes one %XX escape with upper-case
    // hex; encode_slash alone decides whether "/" is escaped.
    EXPECT_EQ(AwsURIEncode(c.in, c.encode_slash), c.want);
  }
}

TEST(BuildCanonicalQueryString, SortsEncodesAndSkipsBadPairs) {
  struct Case {
    std::string_view raw;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"uploads", "uploads="},
      {"b=2&a=1&a=0", "a=0&a=1&b=2"},
      {"prefix=x%2Fy&list-type=2", "list-type=2&prefix=x%2Fy"},
      {"prefix=x/y", "prefix=x%2Fy"},
      {"a=1;b=2", ""},                        // a piece holding ";" is skipped whole
      {"a=%zz&b=1", "b=1"},                   // an invalid escape skips its piece
      {"&&a=1&&", "a=1"},                     // empty pieces
      {"k=a+b%20c", "k=a%20b%20c"},           // "+" is a space
      {"k=%C3%BC&k=~", "k=%C3%BC&k=~"},
      {"x=1&X=1", "X=1&x=1"},                 // byte order: upper case first
      {"a=b=c", "a=b%3Dc"},                   // split at the first "="
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    // The raw query is parsed leniently first, so the skipped pieces reflect both the parser and
    // the canonical builder; the result sorts pairs by name, then by value, and re-encodes them.
    EXPECT_EQ(BuildCanonicalQueryString(http::ParseQueryLenient(c.raw, nullptr)), c.want);
  }
}

TEST(CanonicalHeaderValue, TrimsAndCollapsesSpaces) {
  // Leading and trailing whitespace goes, and each inner run of spaces or tabs becomes one space.
  EXPECT_EQ(CanonicalHeaderValue("  two  spaces   and more \t"), "two spaces and more");
  EXPECT_EQ(CanonicalHeaderValue("a\t\tb"), "a b");
  EXPECT_EQ(CanonicalHeaderValue(""), "");
  EXPECT_EQ(TrimHeaderValue("  a  b  "), "a  b");  // what is sent keeps its inner spaces
}

TEST(SigV4Dates, FormatInUtc) {
  const Clock::TimePoint t{std::chrono::seconds(1369353600)};  // 2013-05-24 00:00:00 UTC
  EXPECT_EQ(FormatAmzDate(t), "20130524T000000Z");
  EXPECT_EQ(FormatShortDate(t), "20130524");
  // One second earlier crosses midnight, so the date and the time both roll back.
  EXPECT_EQ(FormatAmzDate(t - std::chrono::seconds(1)), "20130523T235959Z");
  EXPECT_EQ(CredentialScope("20130524", "us-east-1"), "20130524/us-east-1/s3/aws4_request");
}

TEST(SigningKeyFromHex, NeedsExactly32Bytes) {
  const SigningKey key = DeriveSigningKey("secret", "20240305", "us-east-1");
  Result<SigningKey> back = SigningKeyFromHex(HexEncode(key));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, key);
  // Dropping two hex digits leaves 31 bytes, which is refused; 64 'g' characters have the right
  // length but are not hex.
  EXPECT_FALSE(SigningKeyFromHex(HexEncode(key).substr(2)).has_value());
  EXPECT_FALSE(SigningKeyFromHex(std::string(64, 'g')).has_value());
}

}  // namespace
}  // namespace kav::auth
