/*
 * Table tests for the request helpers that the proxy operations share: splitting a path into
 * bucket and key, spotting a request with no credentials, the two upstream length readers, and the
 * DeleteObjects body parser with its size cap.
 */
#include "proxy/service_request.h"

#include <gtest/gtest.h>

#include "proxy/service_delete_objects.h"
#include "proxy/testing/forwarder_testing.h"

namespace kav::proxy {
namespace {

TEST(ParseBucketKey, Paths) {
  struct Case {
    std::string_view path, bucket, key;
  };
  // Only the first slash after the leading one splits bucket from key, so "/b//x" keeps the extra
  // slash in the key "/x", while "/" and an empty path both give an empty bucket.
  const Case cases[] = {
      {"/b", "b", ""}, {"/b/", "b", ""}, {"/b/x/y", "b", "x/y"}, {"/", "", ""}, {"/b//x", "b", "/x"}, {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    http::Request r;
    r.path = std::string(c.path);
    const BucketKey got = ParseBucketKey(r);
    EXPECT_EQ(got.bucket, c.bucket);
    EXPECT_EQ(got.key, c.key);
  }
}

TEST(HasNoAuthCredentials, HeaderOrPresignedCredential) {
  struct Case {
    std::string_view authorization, query;
    bool anonymous;
  };
  // A credential is seen in the Authorization header or in a non-empty X-Amz-Credential query
  // value; an empty value still counts as anonymous.
  const Case cases[] = {
      {"", "", true},
      {"AWS4-HMAC-SHA256 Credential=AK/...", "", false},
      {"", "X-Amz-Credential=AK%2F20240101", false},
      {"", "X-Amz-Credential=", true},
      {"", "x-amz-credential=AK", true},  // query names are case-sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.authorization) + "?" + std::string(c.query));
    http::Request r;
    if (!c.authorization.empty()) r.headers.Set("Authorization", std::string(c.authorization));
    r.raw_query = std::string(c.query);
    EXPECT_EQ(HasNoAuthCredentials(r), c.anonymous);
  }
}

TEST(ExtractTotalSizeFromContentRange, Values) {
  EXPECT_EQ(ExtractTotalSizeFromContentRange("bytes 0-99/1234"), 1234);
  EXPECT_EQ(ExtractTotalSizeFromContentRange("bytes 0-99/*"), 0);
  EXPECT_EQ(ExtractTotalSizeFromContentRange(""), 0);
  EXPECT_EQ(ExtractTotalSizeFromContentRange("bytes 0-99"), 0);
  EXPECT_EQ(ExtractTotalSizeFromContentRange("bytes 0-99/12x"), 0);
  // Twenty digits overflow int64_t, so the total reads as 0 rather than a wrapped or truncated
  // number.
  EXPECT_EQ(ExtractTotalSizeFromContentRange("bytes 0-99/99999999999999999999"), 0);
  // A negative total is refused like any other malformed value.
  EXPECT_EQ(ExtractTotalSizeFromContentRange("bytes 0-99/-5"), 0);
}

// A length that is not a plain decimal declares nothing: an answer is never taken as whole by a
// length it did not state.
TEST(DeclaredContentLength, Values) {
  const struct {
    std::optional<std::string> header;
    std::optional<int64_t> length;
  } cases[] = {
      {"1234", 1234},
      {"0", 0},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"12 ", std::nullopt},
      {"0x10", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    http::Headers headers;
    if (c.header) headers.Set("Content-Length", *c.header);
    EXPECT_EQ(DeclaredContentLength(headers), c.length);
  }
}

TEST(DeleteObjectsBody, KeysInDocumentOrder) {
  // Keys come back unescaped, with entity references and CDATA content alike, and in the order
  // they appear in the body.
  EXPECT_EQ(ParseDeleteObjectsKeys("<Delete><Object><Key>z</Key></Object><Object><Key>a&lt;b</Key></Object>"
                                   "<Object><Key><![CDATA[c&d]]></Key></Object></Delete>"),
            (std::vector<std::string>{"z", "a<b", "c&d"}));
  EXPECT_EQ(ParseDeleteObjectsKeys("<Delete/>"), std::vector<std::string>{});
  // A body that is cut off yields nothing at all, not the keys read so far.
  EXPECT_EQ(ParseDeleteObjectsKeys("<Delete><Object><Key>a</Key></Object>"), std::nullopt);  // unclosed
  EXPECT_EQ(ParseDeleteObjectsKeys("<Objects/>"), std::nullopt);
  EXPECT_EQ(ParseDeleteObjectsKeys(""), std::nullopt);
}

TEST(DeleteObjectsBody, ReadUpToTheLimitInSmallPieces) {
  // The body arrives in small pieces, so the cap must hold across many reads: exactly
  // kMaxDeleteObjectsBody bytes are accepted, and one more byte fails with ErrStreamTooLong.
  testing::StringBody exact(std::string(kMaxDeleteObjectsBody, 'x'), 1000);
  Result<std::string> read = ReadDeleteObjectsBody(exact);
  ASSERT_TRUE(read.has_value()) << read.error().What();
  EXPECT_EQ(read->size(), kMaxDeleteObjectsBody);

  testing::StringBody over(std::string(kMaxDeleteObjectsBody + 1, 'x'), 1000);
  read = ReadDeleteObjectsBody(over);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(Is(read.error(), ErrStreamTooLong()));
}

}  // namespace
}  // namespace kav::proxy
