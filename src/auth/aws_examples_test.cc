// The signature examples that AWS publishes for S3 (credential AKIAIOSFODNN7EXAMPLE, signed at
// 2013-05-24 00:00:00 UTC in us-east-1): the validator must accept each with its published
// signature, the signer must produce the published ones it can, and the chunk chain of the
// published aws-chunked upload must give the published chunk signatures.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "auth/testing/auth_testing.h"
#include "auth/chunk_signature.h"
#include "auth/errors.h"
#include "auth/request_signer.h"
#include "auth/request_validator.h"

namespace kav::auth {
namespace {

using testing::MakeRequest;

constexpr char kAccessKey[] = "AKIAIOSFODNN7EXAMPLE";
constexpr char kSecretKey[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr char kHost[] = "examplebucket.s3.amazonaws.com";
constexpr char kScope[] = "AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request";
const Clock::TimePoint kSignedAt{std::chrono::seconds(1369353600)};

std::string Authorization(std::string_view signed_headers, std::string_view signature) {
  return "AWS4-HMAC-SHA256 Credential=" + std::string(kScope) +
         ",SignedHeaders=" + std::string(signed_headers) + ",Signature=" + std::string(signature);
}

class AwsExamples : public ::testing::Test {
 protected:
  Validation Validate(const http::Request& r) { return validator_.ValidateRequest(r); }

  FakeClock clock_{kSignedAt};
  RequestValidator validator_{testing::StoreWith(kAccessKey, kSecretKey), clock_};
};

TEST_F(AwsExamples, GetObjectWithRange) {
  http::Request r = MakeRequest(
      "GET", "/test.txt", "",
      {{"Host", kHost},
       {"Authorization",
        Authorization("host;range;x-amz-content-sha256;x-amz-date",
                      "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41")},
       {"Range", "bytes=0-9"},
       {"x-amz-content-sha256", std::string(kEmptyPayloadHash)},
       {"x-amz-date", "20130524T000000Z"}});
  Validation v = Validate(r);
  EXPECT_TRUE(v.Valid()) << v.error->What();
  EXPECT_EQ(v.access_key, kAccessKey);

  r.headers.Set("Range", "bytes=0-10");
  v = Validate(r);
  ASSERT_FALSE(v.Valid());
  EXPECT_TRUE(Is(*v.error, ErrSignatureMismatch()));
  EXPECT_EQ(v.access_key, kAccessKey);  // reported beside a mismatch
}

TEST_F(AwsExamples, PutObjectWithDateHeader) {
  const http::Request r = MakeRequest(
      "PUT", "/test%24file.text", "",
      {{"Host", kHost},
       {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
       {"Authorization",
        Authorization("date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
                      "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd")},
       {"x-amz-date", "20130524T000000Z"},
       {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
       {"x-amz-content-sha256", HashSHA256("Welcome to Amazon S3.")}});
  const Validation v = Validate(r);
  EXPECT_TRUE(v.Valid()) << v.error->What();
}

TEST_F(AwsExamples, BucketRequestsFromValidatorAndSigner) {
  struct Case {
    std::string_view raw_query;
    std::string_view signature;
  };
  const Case cases[] = {
      {"lifecycle", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"max-keys=2&prefix=J", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  const RequestSigner signer("https://examplebucket.s3.amazonaws.com/", "us-east-1", clock_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw_query);
    const http::Request r = MakeRequest(
        "GET", "/", c.raw_query,
        {{"Host", kHost},
         {"Authorization", Authorization("host;x-amz-content-sha256;x-amz-date", c.signature)},
         {"x-amz-content-sha256", std::string(kEmptyPayloadHash)},
         {"x-amz-date", "20130524T000000Z"}});
    const Validation v = Validate(r);
    EXPECT_TRUE(v.Valid()) << v.error->What();

    Result<SignedRequest> signed_request =
        signer.SignRequest({.method = "GET", .path = "/", .raw_query = c.raw_query}, kAccessKey, kSecretKey);
    ASSERT_TRUE(signed_request.has_value()) << signed_request.error().What();
    EXPECT_EQ(signed_request->url, "https://examplebucket.s3.amazonaws.com/?" + std::string(c.raw_query));
    EXPECT_EQ(signed_request->headers.Get("Authorization"),
              "AWS4-HMAC-SHA256 Credential=" + std::string(kScope) +
                  ", SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" +
                  std::string(c.signature));
  }
}

TEST_F(AwsExamples, PresignedGetObject) {
  const http::Request r = MakeRequest(
      "GET", "/test.txt",
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
      "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
      "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404",
      {{"Host", kHost}});
  Validation v = Validate(r);
  EXPECT_TRUE(v.Valid()) << v.error->What();

  clock_.Advance(std::chrono::seconds(86400));
  EXPECT_TRUE(Validate(r).Valid());  // exactly at its end
  clock_.Advance(std::chrono::seconds(1));
  v = Validate(r);
  ASSERT_FALSE(v.Valid());
  EXPECT_TRUE(Is(*v.error, ErrExpiredRequest()));
}

TEST_F(AwsExamples, ChunkedUploadSeedAndChunkSignatures) {
  const http::Request r = MakeRequest(
      "PUT", "/examplebucket/chunkObject.txt", "",
      {{"Host", "s3.amazonaws.com"},
       {"x-amz-date", "20130524T000000Z"},
       {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
       {"Authorization",
        Authorization("content-encoding;content-length;host;x-amz-content-sha256;x-amz-date;"
                      "x-amz-decoded-content-length;x-amz-storage-class",
                      "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9")},
       {"x-amz-content-sha256", std::string(kStreamingPayload)},
       {"Content-Encoding", "aws-chunked"},
       {"x-amz-decoded-content-length", "66560"},
       {"Content-Length", "66824"}});
  const Validation v = Validate(r);
  ASSERT_TRUE(v.Valid()) << v.error->What();
  ASSERT_TRUE(v.signing.has_value());
  EXPECT_EQ(v.signing->signature, "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9");
  EXPECT_EQ(v.signing->scope, "20130524/us-east-1/s3/aws4_request");

  ChunkSignatureChain chain(*v.signing);
  const std::string first = HashSHA256(std::string(65536, 'a'));
  const std::string second = HashSHA256(std::string(1024, 'a'));
  // A wrong claim is refused and leaves the chain where it was.
  EXPECT_FALSE(chain.Verify(first, "0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497"));
  EXPECT_TRUE(chain.Verify(first, "ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648"));
  EXPECT_TRUE(chain.Verify(second, "0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497"));
  EXPECT_EQ(chain.Next(std::string(kEmptyPayloadHash)),
            "b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9");
}

}  // namespace
}  // namespace kav::auth
