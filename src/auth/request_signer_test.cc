/*
 * Tests RequestSigner by signing requests under a fixed fake clock and checking them with a
 * RequestValidator over the same credential and clock, which plays the upstream. The cases cover
 * endpoint trimming and refusal, URL and Host building, and paths with reserved or odd bytes. They
 * also cover the announced payload hash, which client headers are copied and which are signed, the
 * Authorization layout, and inputs refused as unsendable.
 */
#include "auth/request_signer.h"

#include <string>

#include <gtest/gtest.h>

#include "auth/testing/auth_testing.h"
#include "auth/request_validator.h"

namespace kav::auth {
namespace {

constexpr char kAccessKey[] = "AKIDSIGNERTEST000001";
constexpr char kSecretKey[] = "signer-secret";
const Clock::TimePoint kT{std::chrono::seconds(1709634030)};  // 2024-03-05 10:20:30 UTC

std::string SignedHeadersOf(const SignedRequest& r) {
  const std::string_view auth = r.headers.Get("Authorization");
  // 14 is the length of "SignedHeaders="; the list runs up to the next comma.
  const size_t from = auth.find("SignedHeaders=") + 14;
  return std::string(auth.substr(from, auth.find(',', from) - from));
}

class Signer : public ::testing::Test {
 protected:
  // A failure is recorded but an empty request is still returned, so the test goes on and fails on
  // its later checks.
  SignedRequest Sign(const RequestToSign& request) {
    Result<SignedRequest> s = signer_.SignRequest(request, kAccessKey, kSecretKey);
    EXPECT_TRUE(s.has_value()) << s.error().What();
    return s.value_or(SignedRequest{});
  }
  // The upstream's view: a validator over the same credential.
  bool UpstreamAccepts(const SignedRequest& s) {
    // The validator shares clock_, so the signed time is its current time and no clock skew
    // arises.
    const Validation v = upstream_.ValidateRequest(testing::FromSigned(s));
    if (!v.Valid()) ADD_FAILURE() << v.error->What();
    return v.Valid();
  }

  FakeClock clock_{kT};
  // The endpoint has an explicit port, so Host must carry ":8443".
  RequestSigner signer_{"https://s3.upstream.test:8443", "eu-central-1", clock_};
  RequestValidator upstream_{testing::StoreWith(kAccessKey, kSecretKey), clock_};
};

TEST(RequestSignerEndpoint, DropsOneTrailingSlash) {
  // Only one slash is dropped; the second one stays.
  EXPECT_EQ(RequestSigner("https://h//", "r").Endpoint(), "https://h/");
  EXPECT_EQ(RequestSigner("https://h/", "r").Endpoint(), "https://h");
  EXPECT_EQ(RequestSigner("https://h", "r").Endpoint(), "https://h");
}

TEST(RequestSignerEndpoint, UnusableEndpointsFailEverySigning) {
  // Each endpoint is refused either by URL parsing or by one of ParseEndpoint's checks. The
  // failure appears only when signing, with the wrapping prefix.
  for (std::string_view endpoint : {"", "s3.example.com", "ftp://h", "https://", "https://:80",
                                    "https://h:8x", "https://[::1", "https://h h"}) {
    SCOPED_TRACE(endpoint);
    Result<SignedRequest> s = RequestSigner(endpoint, "r").SignRequest({.method = "GET", .path = "/"}, "a", "s");
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().What().starts_with("failed to parse endpoint: "));
  }
}

TEST_F(Signer, UrlHostAndPathOfTheEndpoint) {
  // This endpoint has user information, a bracketed IPv6 host with a port, and a base path with a
  // trailing slash.
  RequestSigner with_path("http://user:pass@[::1]:9000/ignored/base/", "us-east-1", clock_);
  Result<SignedRequest> s =
      with_path.SignRequest({.method = "GET", .path = "/b/a+b c", .raw_query = "x=1"}, kAccessKey, kSecretKey);
  ASSERT_TRUE(s.has_value());
  // '+' and space are percent-encoded in the path, while the raw query passes through unchanged.
  EXPECT_EQ(s->url, "http://[::1]:9000/b/a%2Bb%20c?x=1");  // the endpoint's path is replaced
  EXPECT_EQ(s->headers.Get("Host"), "[::1]:9000");         // no user information

  const SignedRequest plain = Sign({.method = "PUT", .path = "/bucket/a+b c"});
  EXPECT_EQ(plain.url, "https://s3.upstream.test:8443/bucket/a%2Bb%20c");
  EXPECT_EQ(plain.headers.Get("Host"), "s3.upstream.test:8443");
  EXPECT_TRUE(UpstreamAccepts(plain));
}

TEST_F(Signer, KeysWithQuestionMarksAndOddBytesAreSignedAsSent) {
  // These keys hold '?', doubled slashes, non-ASCII bytes, reserved marks, a bare '%', nothing at
  // all, and '#'. Each must be encoded into the path so the URL has no fragment and exactly one
  // '?'.
  for (std::string_view key : {"/b/a?b", "/b/x//y", "/b/\xc3\xbc", "/b/~!*'()$&=;:@,", "/b/100%", "",
                               "/b/a#b"}) {
    SCOPED_TRACE(key);
    const SignedRequest s = Sign({.method = "GET", .path = key, .raw_query = "uploads"});
    EXPECT_EQ(s.url.find('#'), std::string::npos);
    EXPECT_EQ(s.url.substr(s.url.find('?')), "?uploads");  // the only "?" starts the query
    EXPECT_TRUE(UpstreamAccepts(s));
  }
  // An empty path still yields the root "/".
  EXPECT_EQ(Sign({.method = "GET", .path = ""}).url, "https://s3.upstream.test:8443/");
}

TEST_F(Signer, APathWithoutItsLeadingSlashStillStartsAtTheRoot) {
  // Without a leading "/", "@evil.test/k" would read as user information and ".evil.test/k" would
  // extend the host name; CanonicalUri puts each path under the root.
  for (std::string_view path : {"b/k", "@evil.test/k", ".evil.test/k", "*"}) {
    SCOPED_TRACE(path);
    const SignedRequest s = Sign({.method = "GET", .path = path});
    EXPECT_EQ(s.url, "https://s3.upstream.test:8443/" + AwsURIEncode(path, false));
    EXPECT_TRUE(UpstreamAccepts(s));
  }
}

TEST_F(Signer, PayloadHashAnnounced) {
  struct Case {
    bool has_body;
    std::string_view body_hash;
    std::string_view want;
  };
  // An empty hash is resolved by has_body, while a given hash, including UNSIGNED-PAYLOAD, is
  // announced as given.
  const Case cases[] = {
      {false, "", kEmptyPayloadHash},
      {true, "", kUnsignedPayload},  // a body whose hash nobody knows
      {true, "UNSIGNED-PAYLOAD", kUnsignedPayload},
      {true, "abc123", "abc123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const SignedRequest s = Sign({.method = "PUT", .path = "/b/k", .has_body = c.has_body, .body_hash = c.body_hash});
    EXPECT_EQ(s.headers.Get("X-Amz-Content-Sha256"), c.want);
    EXPECT_TRUE(UpstreamAccepts(s));
  }
}

TEST_F(Signer, CopiesOnlyTheHeadersTheUpstreamNeeds) {
  // The list mixes headers to copy (conditional, content, x-amz-* and service-prefixed ones),
  // proxy headers that must be dropped, and headers the signer sets itself.
  const http::Headers client = {
      {"Range", "bytes=0-9"},
      {"If-None-Match", "\"etag\""},
      {"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="},
      {"Content-Type", "  text/plain  "},
      {"X-Amz-Meta-Color", "  dark   blue "},
      {"X-Ostrel-Color", "red"},
      {"ostrel-trace", "1"},
      {"X-Ostrel-Proxy-Signature", "forged"},
      {"X-Ostrel-Forwarded-Host", "forged"},
      {"Authorization", "AWS4-HMAC-SHA256 Credential=client/..."},
      {"Host", "gateway.local"},
      {"User-Agent", "curl"},
      {"Connection", "keep-alive"},
      {"X-Amz-Date", "19990101T000000Z"},
      {"X-Amz-Content-Sha256", "client-hash"},
  };
  const SignedRequest s = Sign({.method = "GET", .path = "/b/k", .body_hash = "body-hash", .client_headers = &client});
  // These headers are copied with their values unchanged.
  for (std::string_view name : {"Range", "If-None-Match", "Content-MD5", "X-Ostrel-Color", "ostrel-trace"}) {
    EXPECT_EQ(s.headers.Get(name), client.Get(name)) << name;
  }
  // Proxy headers, and headers outside the copy rules, do not travel upstream.
  for (std::string_view name : {"X-Ostrel-Proxy-Signature", "X-Ostrel-Forwarded-Host", "User-Agent", "Connection"}) {
    EXPECT_FALSE(s.headers.Has(name)) << name;
  }
  EXPECT_EQ(s.headers.Get("Host"), "s3.upstream.test:8443");
  // The client's X-Amz-Date is replaced by the clock's time, and only one copy remains.
  EXPECT_EQ(s.headers.Get("X-Amz-Date"), "20240305T102030Z");
  EXPECT_EQ(s.headers.Get("X-Amz-Content-Sha256"), "body-hash");
  EXPECT_EQ(s.headers.Values("X-Amz-Date").size(), 1u);
  EXPECT_TRUE(s.headers.Get("Authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKIDSIGNERTEST000001/"));
  // Sent trimmed; inner spaces are kept on the wire and collapsed only in the signature.
  EXPECT_EQ(s.headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(s.headers.Get("X-Amz-Meta-Color"), "dark   blue");
  // Only host, content-type and x-amz-* headers are signed; Range, If-None-Match, Content-MD5 and
  // the service headers travel unsigned.
  EXPECT_EQ(SignedHeadersOf(s), "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-meta-color");
  EXPECT_TRUE(UpstreamAccepts(s));
}

TEST_F(Signer, AuthorizationAndScope) {
  const SignedRequest s = Sign({.method = "GET", .path = "/b/k"});
  const std::string_view auth = s.headers.Get("Authorization");
  EXPECT_TRUE(auth.starts_with(
      "AWS4-HMAC-SHA256 Credential=AKIDSIGNERTEST000001/20240305/eu-central-1/s3/aws4_request, "
      "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature="));
  // "Signature=" is 10 characters long, and what follows it is 64 hex characters.
  EXPECT_EQ(auth.size() - auth.find("Signature=") - 10, 64u);
}

TEST_F(Signer, RefusesWhatCannotBeSentAsItIs) {
  // CR LF in a copied header value would inject an extra header line.
  const http::Headers bad_value = {{"X-Amz-Meta-A", "x\r\nInjected: 1"}};
  const struct {
    std::string name;
    RequestToSign request;
  } cases[] = {
      {"method with space", {.method = "GET X", .path = "/"}},
      {"empty method", {.method = "", .path = "/"}},
      {"query with space", {.method = "GET", .path = "/", .raw_query = "a=b c"}},
      {"query with line break", {.method = "GET", .path = "/", .raw_query = "a=b\r\nX: y"}},
      {"header value with line break", {.method = "GET", .path = "/", .client_headers = &bad_value}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SignedRequest> s = signer_.SignRequest(c.request, kAccessKey, kSecretKey);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().What().starts_with("failed to create request: "));
  }
}

TEST(ShouldCopyHeader, FirstMatchingRuleDecides) {
  // Letter case does not matter. A name that only begins with the forwarded-host header's name
  // falls through to the prefix rule and is copied.
  for (std::string_view name : {"range", "Expires", "IF-MATCH", "content-md5", "Content-Type", "cache-control",
                                "if-none-match", "content-length", "content-encoding", "content-language",
                                "if-modified-since", "content-disposition", "if-unmodified-since",
                                "x-amz-anything", "X-Ostrel-Color", "ostrel-x",
                                "x-ostrel-forwarded-hosts"}) {
    EXPECT_TRUE(ShouldCopyHeader(name)) << name;
  }
  // Proxy headers and the exact forwarded-host name are held back even though their prefix would
  // admit them, and ordinary HTTP headers outside the rules are not copied.
  for (std::string_view name : {"x-ostrel-proxy-access-key", "X-Ostrel-Forwarded-Host", "authorization",
                                "host", "connection", "user-agent", "accept", "transfer-encoding"}) {
    EXPECT_FALSE(ShouldCopyHeader(name)) << name;
  }
}

}  // namespace
}  // namespace kav::auth
