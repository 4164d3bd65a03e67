#include "base/crypto.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kav {
namespace {

TEST(Crypto, DigestsMatchPublishedVectors) {
  EXPECT_EQ(HashSHA256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashSHA256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test case 2.
  EXPECT_EQ(HexEncode(HmacSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 4231, test case 6: a key longer than the block size is hashed first.
  EXPECT_EQ(HexEncode(HmacSHA256(std::string(131, '\xaa'),
                                 "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Crypto, IncrementalHashEqualsOneShotAndStartsOver) {
  Sha256Hasher hasher;
  hasher.Update("hello ");
  hasher.Update("");
  hasher.Update("world");
  EXPECT_EQ(hasher.FinishHex(), HashSHA256("hello world"));
  EXPECT_EQ(hasher.FinishHex(), HashSHA256(""));  // nothing fed since the last Finish
}

TEST(Crypto, HexRoundTripAndErrors) {
  const std::string bytes("\x00\x7f\x80\xff", 4);
  EXPECT_EQ(HexEncode(AsBytes(bytes)), "007f80ff");
  Result<std::vector<uint8_t>> decoded = HexDecode("007F80ff");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
  EXPECT_FALSE(HexDecode("0g").has_value());
}

TEST(Crypto, StrictBase64AcceptsOnlyCanonicalStandardEncoding) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/+/", "\xfb\xff\xbf"},
      {"-_-_", std::nullopt},     // URL-safe alphabet
      {"Zm8", std::nullopt},      // padding missing
      {"Zg", std::nullopt},       // padding missing
      {"Zm9v\n", std::nullopt},   // trailing newline
      {"Zm 9v", std::nullopt},    // inner space
      {"Zh==", std::nullopt},     // non-zero bits under the padding
      {"Zm9=", std::nullopt},     // non-zero bits under the padding
      {"Z===", std::nullopt},     // three padding characters
      {"Zg==Zg==", std::nullopt}, // padding in the middle
      {"=Zg=", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> got = DecodeBase64Strict(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().What();
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(EncodeBase64(*c.want), c.text);  // the accepted encoding is the one we write
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(Crypto, ConstantTimeEqualsNeedsEqualLengthAndBytes) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEquals("ab", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ABC"));
  EXPECT_FALSE(ConstantTimeEquals(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace kav
