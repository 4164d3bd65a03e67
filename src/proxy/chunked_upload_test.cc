/*
 * Table tests of the upload-body helpers. Content-Encoding stripping and ensuring each start from
 * the same header. PrepareForwardedHeaders runs on a chunked copy and a plain copy of one header
 * set, and again on a set without a trailer. DecodeChunkedIfNeeded runs on plain and
 * unsigned-trailer bodies, which are then read back through a small buffer.
 */
#include "proxy/chunked_upload.h"

#include <gtest/gtest.h>

#include "proxy/testing/forwarder_testing.h"

namespace kav::proxy {
namespace {

TEST(ContentEncoding, StripAndEnsureAwsChunked) {
  struct Case {
    const char* before;  // nullptr: no header
    const char* stripped;
    const char* ensured;
  };
  // Each row feeds one starting header to both helpers. `stripped` is what StripAWSChunkedEncoding
  // must leave (nullptr when the header must be gone). `ensured` is what EnsureAWSChunkedEncoding
  // must leave, with the original spacing untouched.
  const Case cases[] = {
      {"aws-chunked", nullptr, "aws-chunked"},
      {"gzip, aws-chunked", "gzip", "gzip, aws-chunked"},
      {"aws-chunked,gzip , br", "gzip,br", "aws-chunked,gzip , br"},
      {"gzip", "gzip", "aws-chunked,gzip"},
      {"AWS-CHUNKED", "AWS-CHUNKED", "AWS-CHUNKED"},  // only the exact token is stripped
      {nullptr, nullptr, "aws-chunked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before ? c.before : "(none)");
    http::Headers stripped;
    if (c.before) stripped.Set("Content-Encoding", c.before);
    // Copied before either call, so both helpers see the same starting header.
    http::Headers ensured = stripped;
    StripAWSChunkedEncoding(stripped);
    EnsureAWSChunkedEncoding(ensured);
    EXPECT_EQ(stripped.Has("Content-Encoding"), c.stripped != nullptr);
    if (c.stripped) {
      EXPECT_EQ(stripped.Get("Content-Encoding"), c.stripped);
    }
    EXPECT_EQ(ensured.Get("Content-Encoding"), c.ensured);
  }
}

TEST(PrepareForwardedHeaders, DropsTheFramingOfChunkedBodiesOnly) {
  http::Headers chunked{{"X-Amz-Decoded-Content-Length", "5"},
                        {"Content-Encoding", "aws-chunked"},
                        {"X-Amz-Trailer", "x-amz-checksum-crc32"},
                        {"X-Amz-Sdk-Checksum-Algorithm", "CRC32"},
                        {"Content-Type", "text/plain"}};
  // Taken before the chunked call changes `chunked`, so the plain case sees all five fields.
  http::Headers plain = chunked;
  PrepareForwardedHeaders(chunked, true);
  EXPECT_FALSE(chunked.Has("X-Amz-Decoded-Content-Length"));
  EXPECT_FALSE(chunked.Has("Content-Encoding"));
  EXPECT_FALSE(chunked.Has("X-Amz-Trailer"));
  // Its checksum was in the trailer: announcing the algorithm without it makes S3 refuse the upload.
  EXPECT_FALSE(chunked.Has("X-Amz-Sdk-Checksum-Algorithm"));
  EXPECT_EQ(chunked.Get("Content-Type"), "text/plain");
  PrepareForwardedHeaders(plain, false);
  // With chunked false, every one of the five fields stays.
  EXPECT_EQ(plain.Size(), 5u);

  // Without a trailer the checksum travels as a header of its own and both go upstream.
  http::Headers checksum_header{{"X-Amz-Decoded-Content-Length", "5"},
                                {"X-Amz-Sdk-Checksum-Algorithm", "CRC32"},
                                {"X-Amz-Checksum-Crc32", "AAAAAA=="}};
  // There is no X-Amz-Trailer here, so the algorithm header and its checksum header both stay;
  // only the decoded length is removed.
  PrepareForwardedHeaders(checksum_header, true);
  EXPECT_EQ(checksum_header.Get("X-Amz-Sdk-Checksum-Algorithm"), "CRC32");
  EXPECT_EQ(checksum_header.Get("X-Amz-Checksum-Crc32"), "AAAAAA==");
}

TEST(DecodeChunkedIfNeeded, DecodesOnlyStreamingPayloads) {
  struct Case {
    const char* name;
    const char* payload_hash;
    const char* decoded_length;  // nullptr: header absent
    std::string body;
    bool want_chunked;
    const char* want_hash;
    int64_t want_length;
    std::string want_body;
  };
  // The trailer row frames "hello" as one 5-byte chunk, then a zero chunk and a checksum trailer,
  // and decoding must yield only "hello". The last row declares a decoded length of 0, so no
  // reader is made even though the raw body holds bytes.
  const Case cases[] = {
      {"plain upload", "abc123", nullptr, "hello", false, "abc123", 5, "hello"},
      {"unsigned trailer stream", "STREAMING-UNSIGNED-PAYLOAD-TRAILER", "5",
       "5\r\nhello\r\n0\r\nx-amz-checksum-crc32:AAAA\r\n\r\n", true, "UNSIGNED-PAYLOAD", 5, "hello"},
      {"undeclared decoded length", "STREAMING-UNSIGNED-PAYLOAD-TRAILER", nullptr,
       "2\r\nhi\r\n0\r\n", true, "UNSIGNED-PAYLOAD", -1, "hi"},
      {"unparsable decoded length", "STREAMING-UNSIGNED-PAYLOAD-TRAILER", "5x",
       "2\r\nhi\r\n0\r\n", true, "UNSIGNED-PAYLOAD", -1, "hi"},
      {"empty decoded body sends nothing", "STREAMING-UNSIGNED-PAYLOAD-TRAILER", "0", "0\r\n",
       true, "UNSIGNED-PAYLOAD", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    request.method = "PUT";
    request.headers.Set("X-Amz-Content-Sha256", c.payload_hash);
    if (c.decoded_length) request.headers.Set("X-Amz-Decoded-Content-Length", c.decoded_length);
    testing::StringBody source(c.body);
    request.body = &source;
    request.content_length = static_cast<int64_t>(c.body.size());
    // No seed: none of these streams is signed, and DecodeChunkedIfNeeded drops a seed for the
    // unsigned-trailer hash anyway.
    DecodedBody decoded = DecodeChunkedIfNeeded(request, std::nullopt);
    EXPECT_EQ(decoded.chunked, c.want_chunked);
    EXPECT_EQ(decoded.payload_hash, c.want_hash);
    EXPECT_EQ(decoded.content_length, c.want_length);
    std::string got;
    if (decoded.body) {
      // The framed inputs are longer than 7 bytes, so this buffer makes decoding span several Read
      // calls.
      char buf[7];
      for (;;) {
        auto n = decoded.body->Read(buf);
        ASSERT_TRUE(n.has_value()) << n.error().What();
        // A zero-byte read marks the end of the body.
        if (*n == 0) break;
        got.append(buf, *n);
      }
    }
    EXPECT_EQ(got, c.want_body);
    // A reader exists exactly when the expected length is not 0, so the unknown length (-1) still
    // gets one.
    EXPECT_EQ(decoded.body == nullptr, c.want_length == 0);
  }
}

}  // namespace
}  // namespace kav::proxy
