/*
 * Tests the SigV4 request validator from the outside. It covers how credentials are parsed, which
 * sentinel each malformed request gives, the canonical header form, the clock bounds for
 * header-signed and presigned requests, and the refusal of duplicate or host-less signed-header
 * lists. HandSigned and HandPresigned sign canonical text written out by hand, so the validator's
 * own canonical output is never the reference. ValidatorClock instead signs with RequestSigner, as
 * real clients do. Every validator reads a FakeClock fixed at kT, so each expected date outcome is
 * an offset from that instant.
 */
#include "auth/request_validator.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/auth_info.h"
#include "auth/testing/auth_testing.h"
#include "auth/errors.h"
#include "auth/request_signer.h"
#include "auth/sigv4.h"

namespace kav::auth {
namespace {

using testing::MakeRequest;
using std::chrono::minutes;
using std::chrono::seconds;

// The credential that testing::StoreWith registers. Its secret also derives the key for every
// hand-signed request, so changing the secret breaks signatures rather than key lookups.
constexpr char kAccessKey[] = "AKIDVALIDATORTEST001";
constexpr char kSecretKey[] = "validator/secret+key";
const Clock::TimePoint kT{seconds(1709634030)};  // 2024-03-05 10:20:30 UTC
// Sent as X-Amz-Content-Sha256 and written as the payload hash of hand-built canonical requests.
// ValidateSigned takes the hash straight from that header, so the two must agree byte for byte.
constexpr char kHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The credential splits on '/' into access key, date and region, and SignedHeaders splits on ';'
// with the client's order kept.
TEST(ParseAuthInfo, ReadsHeaderCredentials) {
  const http::Request r = MakeRequest(
      "GET", "/b/k", "",
      {{"Authorization",
        "AWS4-HMAC-SHA256 Credential=AKID/20240305/eu-west-1/s3/aws4_request, "
        "SignedHeaders=host;x-amz-date, Signature=0123abcdef"}});
  Result<AuthInfo> info = ParseAuthInfo(r);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->access_key, "AKID");
  EXPECT_FALSE(info->is_presigned);
  EXPECT_EQ(info->date, "20240305");
  EXPECT_EQ(info->region, "eu-west-1");
  EXPECT_EQ(info->signed_headers, (std::vector<std::string>{"host", "x-amz-date"}));
  EXPECT_EQ(info->signature, "0123abcdef");
}

TEST(ParseAuthInfo, EdgeForms) {
  // A two-part credential leaves date and region empty.
  Result<AuthInfo> info = ParseAuthInfo(MakeRequest(
      "GET", "/", "", {{"Authorization", "AWS4-HMAC-SHA256 Credential=AKID/20240305, Signature=ab"}}));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->date, "");
  EXPECT_EQ(info->region, "");
  EXPECT_TRUE(info->signed_headers.empty());

  // Upper-case hex ends the signature at the first upper-case letter.
  info = ParseAuthInfo(MakeRequest(
      "GET", "/", "", {{"Authorization", "AWS4-HMAC-SHA256 Credential=AKID/x, Signature=abC0"}}));
  ASSERT_TRUE(info.has_value());
  // Parsing stops at the first character outside lower-case hex rather than failing. A bad case
  // therefore surfaces later as a signature mismatch, not a parse error.
  EXPECT_EQ(info->signature, "ab");

  // Presigned: from the query, with the first value of each name.
  info = ParseAuthInfo(MakeRequest(
      "GET", "/", "X-Amz-Credential=AKQ%2F20240305%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-SignedHeaders=host"
      "&X-Amz-Signature=aa&X-Amz-Signature=bb", {}));
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->is_presigned);
  EXPECT_EQ(info->access_key, "AKQ");
  EXPECT_EQ(info->date, "20240305");
  EXPECT_EQ(info->region, "us-east-1");
  EXPECT_EQ(info->signature, "aa");

  // A pathological header is parsed in linear time and simply fails.
  const std::string huge = "AWS4-HMAC-SHA256 " + std::string(1 << 20, 'C') + "redential=";
  // The run of 1 << 20 (1,048,576) 'C's ends by forming "Credential=" with no value after it, so
  // the header is only refused after the whole run has been read.
  info = ParseAuthInfo(MakeRequest("GET", "/", "", {{"Authorization", huge}}));
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(Is(info.error(), ErrInvalidAuthFormat()));
}

// Requests refused before their signature is looked at, each with its sentinel.
TEST(ValidateRequest, MalformedRequestsGiveTheirSentinels) {
  FakeClock clock(kT);
  const RequestValidator validator(testing::StoreWith(kAccessKey, kSecretKey), clock);
  const std::string cred = std::string("AWS4-HMAC-SHA256 Credential=") + kAccessKey +
                           "/20240305/us-east-1/s3/aws4_request, SignedHeaders=host, Signature=00";
  const std::string presign = std::string("X-Amz-Credential=") + kAccessKey +
                              "%2F20240305%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-SignedHeaders=host&X-Amz-Signature=00";
  struct Case {
    std::string name;
    std::string raw_query;
    std::vector<std::pair<std::string, std::string>> headers;
    const Error& want;
    // Empty means only the sentinel is checked, not the message.
    std::string_view want_text;
  };
  // These cases show the order of checks. The content-hash test runs first, so a Basic header
  // without a hash reports ErrMissingContentHash. When the credential has no date, the key date
  // comes from Date, and an unreadable one is a bare ErrInvalidDate. For presigned URLs, 10:36:30
  // lies 16 minutes past kT's 10:20:30, which is beyond kMaxRequestAge. A stamp in 2608 fails to
  // parse as ErrInvalidDate, while one in 1700 parses and is merely expired.
  const Case cases[] = {
      {"anonymous without hash", "", {}, ErrMissingContentHash(), "missing X-Amz-Content-Sha256 header"},
      {"anonymous with hash", "", {{"X-Amz-Content-Sha256", kHash}}, ErrMissingAuth(),
       "failed to parse auth: missing authorization"},
      {"basic scheme", "", {{"Authorization", "Basic dXNlcjpwYXNz"}, {"X-Amz-Content-Sha256", kHash}},
       ErrUnsupportedAuthScheme(), "failed to parse auth: unsupported authorization scheme"},
      {"basic scheme without hash", "", {{"Authorization", "Basic dXNlcjpwYXNz"}}, ErrMissingContentHash(), ""},
      {"credential without slash", "",
       {{"Authorization", "AWS4-HMAC-SHA256 Credential=AKID, Signature=00"}, {"X-Amz-Content-Sha256", kHash}},
       ErrInvalidAuthFormat(), "failed to parse auth: invalid authorization header format"},
      {"three-part presigned credential", "X-Amz-Credential=AK%2F20240305%2Fus-east-1", {},
       ErrInvalidAuthFormat(), ""},
      {"no date", "", {{"Authorization", cred}, {"X-Amz-Content-Sha256", kHash}}, ErrInvalidDate(), ""},
      {"unreadable date", "",
       {{"Authorization", cred}, {"X-Amz-Content-Sha256", kHash}, {"X-Amz-Date", "yesterday"}},
       ErrInvalidDate(), ""},
      {"short credential and unreadable date", "",
       {{"Authorization", "AWS4-HMAC-SHA256 Credential=AKID/20240305, Signature=00"},
        {"X-Amz-Content-Sha256", kHash}, {"Date", "2024-03-05"}},
       ErrInvalidDate(), "invalid date format"},
      {"unknown access key", "",
       {{"Authorization", "AWS4-HMAC-SHA256 Credential=AKIDUNKNOWN0000000001/20240305/us-east-1/s3/aws4_request, Signature=00"},
        {"X-Amz-Content-Sha256", kHash}, {"X-Amz-Date", "20240305T102030Z"}},
       ErrUnknownAccessKey(), "failed to get signing key: access key ...0001: unknown access key"},
      {"presigned without date", presign + "&X-Amz-Expires=60", {}, ErrInvalidDate(), ""},
      {"presigned with HTTP date", presign + "&X-Amz-Expires=60&X-Amz-Date=Tue%2C%2005%20Mar%202024%2010%3A20%3A30%20GMT",
       {}, ErrInvalidDate(), ""},
      {"presigned without expiry", presign + "&X-Amz-Date=20240305T102030Z", {}, ErrInvalidAuthFormat(), ""},
      {"presigned with zero expiry", presign + "&X-Amz-Date=20240305T102030Z&X-Amz-Expires=0", {},
       ErrInvalidAuthFormat(), ""},
      {"presigned beyond a week", presign + "&X-Amz-Date=20240305T102030Z&X-Amz-Expires=604801", {},
       ErrInvalidAuthFormat(), ""},
      {"presigned with negative expiry", presign + "&X-Amz-Date=20240305T102030Z&X-Amz-Expires=-5", {},
       ErrInvalidAuthFormat(), ""},
      {"presigned with text expiry", presign + "&X-Amz-Date=20240305T102030Z&X-Amz-Expires=60s", {},
       ErrInvalidAuthFormat(), ""},
      {"presigned dated 16 minutes ahead", presign + "&X-Amz-Date=20240305T103630Z&X-Amz-Expires=3600", {},
       ErrExpiredRequest(), ""},
      {"presigned dated beyond the clock's range", presign + "&X-Amz-Date=26080924T095504Z&X-Amz-Expires=60",
       {}, ErrInvalidDate(), ""},
      {"presigned dated centuries ago", presign + "&X-Amz-Date=17000101T000000Z&X-Amz-Expires=60", {},
       ErrExpiredRequest(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Validation v = validator.ValidateRequest(MakeRequest("GET", "/b/k", c.raw_query, c.headers));
    ASSERT_FALSE(v.Valid());
    EXPECT_TRUE(Is(*v.error, c.want)) << v.error->What();
    if (!c.want_text.empty()) {
      EXPECT_EQ(v.error->What(), c.want_text);
    }
    // No failure may leave a SigningContext behind, since it carries a signing key.
    EXPECT_FALSE(v.signing.has_value());
  }
}

// A GET of /b/k carrying `headers`, signed by hand at kStamp over a canonical request that the test
// writes out in full (`header_lines` and `signed_headers`), so that the validator's canonical form is
// checked against the text rather than against itself.
constexpr char kStamp[] = "20240305T102030Z";
http::Request HandSigned(std::string_view signed_headers, std::string_view header_lines,
                         std::vector<std::pair<std::string, std::string>> headers) {
  // The empty third line is the query. header_lines must end in '\n' itself, as each canonical
  // header line does, so the '\n' after it forms the blank line that precedes the signed-header
  // list.
  const std::string canonical = fmt::format("GET\n/b/k\n\n{}\n{}\n{}", header_lines, signed_headers, kHash);
  // The scope is fixed at 20240305 and us-east-1, matching kStamp and the credential text below.
  // ValidateRequest fetches its key for that same date and region.
  const std::string signature =
      SignatureHex(DeriveSigningKey(kSecretKey, "20240305", "us-east-1"),
                   BuildStringToSign(kStamp, CredentialScope("20240305", "us-east-1"), canonical));
  // Added after the caller's headers, so the case tables list only what they vary. Every caller's
  // header_lines writes host as gw.test, matching this value.
  headers.emplace_back("Host", "gw.test");
  headers.emplace_back("X-Amz-Content-Sha256", kHash);
  // signed_headers goes into SignedHeaders verbatim, so lists with odd spelling, empty names or
  // repeats reach the parser unchanged.
  headers.emplace_back("Authorization",
                       fmt::format("AWS4-HMAC-SHA256 Credential={}/20240305/us-east-1/s3/aws4_request, "
                                   "SignedHeaders={}, Signature={}",
                                   kAccessKey, signed_headers, signature));
  return MakeRequest("GET", "/b/k", "", headers);
}

TEST(ValidateRequest, CanonicalHeadersAsTheClientListedThem) {
  FakeClock clock(kT);
  const RequestValidator validator(testing::StoreWith(kAccessKey, kSecretKey), clock);
  struct Case {
    std::string name;
    std::string_view signed_headers;
    std::string_view header_lines;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // In the second case " 1 " is trimmed to "1" and "2   3" collapses to "2 3", joined by ',' in
  // arrival order. In the last case the empty name still writes ':' with an empty value, and the
  // list keeps its leading ';'.
  const Case cases[] = {
      {"client's order and spelling", "X-Amz-Meta-A;host", "X-Amz-Meta-A:1\nhost:gw.test\n",
       {{"x-amz-meta-a", "1"}}},
      {"repeated header in arrival order, trimmed and collapsed", "host;x-amz-meta-a",
       "host:gw.test\nx-amz-meta-a:1,2 3\n", {{"X-Amz-Meta-A", " 1 "}, {"x-amz-meta-a", "2   3"}}},
      {"header the request lacks", "host;x-amz-meta-missing", "host:gw.test\nx-amz-meta-missing:\n", {}},
      {"empty first name", ";host", ":\nhost:gw.test\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers = c.headers;
    // No case signs x-amz-date. It only supplies the request time that ValidateSigned compares
    // against kT.
    headers.emplace_back("X-Amz-Date", kStamp);
    const http::Request r = HandSigned(c.signed_headers, c.header_lines, headers);
    const Validation v = validator.ValidateRequest(r);
    EXPECT_TRUE(v.Valid()) << v.error->What();
  }
}

// Short header lists are matched name by name, long ones through an index of the request's headers;
// both must write the same canonical request. Unsigned filler headers push the same request over
// the threshold without changing what is signed.
TEST(BuildCanonicalRequest, ShortAndLongHeaderListsAgree) {
  // Four names times four headers is 16 comparisons, within kDirectComparisons (256), so the
  // request named few is matched pairwise.
  const std::vector<std::string> signed_headers = {"host", "X-Amz-Meta-A", "x-amz-date", "x-amz-meta-none"};
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "gw.test"}, {"x-amz-meta-a", " 1  2 "}, {"X-Amz-Date", kStamp}, {"X-AMZ-META-A", "3"}};
  const http::Request few = MakeRequest("GET", "/b/k", "", headers);
  // With 200 fillers there are 204 headers, and 4 × 204 = 816 exceeds 256, so the request named
  // many goes through IndexHeaders.
  for (int i = 0; i < 200; ++i) headers.emplace_back(fmt::format("X-Filler-{}", i), "v");
  const http::Request many = MakeRequest("GET", "/b/k", "", headers);
  const http::QueryValues none;
  const std::string want = BuildCanonicalRequest(few, none, signed_headers, kHash);
  EXPECT_EQ(BuildCanonicalRequest(many, none, signed_headers, kHash), want);
  // The name keeps the client's spelling "X-Amz-Meta-A", " 1  2 " becomes "1 2", and "3" comes
  // from the upper-case duplicate header.
  EXPECT_NE(want.find("\nX-Amz-Meta-A:1 2,3\n"), std::string::npos) << want;
  EXPECT_NE(want.find("\nx-amz-meta-none:\n"), std::string::npos) << want;
}

// The clock counts nanoseconds in 64 bits. A date past its range must be refused, not wrapped: the
// one of 2608 below would otherwise read as the very second the request was signed, and validate.
TEST(ValidateRequest, DatesBeyondTheClocksRangeNeverValidate) {
  FakeClock clock(kT);
  const RequestValidator validator(testing::StoreWith(kAccessKey, kSecretKey), clock);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> date_headers;
    const Error* want;  // null: valid
  };
  // Only kStamp lies within kT ± 15 minutes. The clock's last second still parses but is centuries
  // ahead, so it expires. A date in 2608 must fail to parse in both the timestamp and the
  // HTTP-date form.
  const Case cases[] = {
      {"the signing time", {{"X-Amz-Date", kStamp}}, nullptr},
      {"a timestamp of 2608", {{"X-Amz-Date", "26080924T095504Z"}}, &ErrInvalidDate()},
      {"an HTTP date of 2608", {{"Date", "Sat, 24 Sep 2608 09:55:04 GMT"}}, &ErrInvalidDate()},
      {"the clock's last second", {{"X-Amz-Date", "22620411T234716Z"}}, &ErrExpiredRequest()},
      {"centuries ago", {{"X-Amz-Date", "17000101T000000Z"}}, &ErrExpiredRequest()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // host is the only signed header, so the dates reach the clock checks only through
    // HeaderDateText. A refused date fails before any signature is computed.
    const Validation v = validator.ValidateRequest(HandSigned("host", "host:gw.test\n", c.date_headers));
    if (c.want == nullptr) {
      EXPECT_TRUE(v.Valid()) << v.error->What();
    } else {
      ASSERT_FALSE(v.Valid());
      EXPECT_TRUE(Is(*v.error, *c.want)) << v.error->What();
    }
  }
}

// Naming a header twice would repeat its values in the canonical request once per mention: a short
// list over one large header could ask for gigabytes. Such lists are refused before any is built.
TEST(ValidateRequest, AHeaderSignedTwiceIsRefused) {
  FakeClock clock(kT);
  const RequestValidator validator(testing::StoreWith(kAccessKey, kSecretKey), clock);
  // The list holds 1001 names: host plus 1000 repeats. 1001² exceeds 256, so the duplicate is
  // found through the hash set rather than pairwise.
  std::string repeated = "host";
  for (int i = 0; i < 1000; ++i) repeated += ";x-amz-meta-big";
  // The first list repeats a name in another letter case, and the second has empty names at both
  // ends. All three are checked after the key fetch, which is why access_key is still set.
  for (std::string_view list : {std::string_view("host;x-amz-meta-big;X-Amz-Meta-Big"), std::string_view(";host;"),
                                std::string_view(repeated)}) {
    SCOPED_TRACE(list.substr(0, 40));
    const Validation v = validator.ValidateRequest(HandSigned(
        list, "unused\n", {{"X-Amz-Date", kStamp}, {"X-Amz-Meta-Big", std::string(1 << 16, 'v')}}));
    ASSERT_FALSE(v.Valid());
    EXPECT_TRUE(Is(*v.error, ErrInvalidAuthFormat())) << v.error->What();
    EXPECT_EQ(v.access_key, kAccessKey);
  }
}

// A presigned GET of /b/k carrying `headers`, signed by hand at kStamp as HandSigned does.
http::Request HandPresigned(std::string_view signed_headers, std::string_view header_lines,
                            std::vector<std::pair<std::string, std::string>> headers) {
  // The list is signed raw in the canonical headers part but sent percent-encoded in the query.
  std::string list(signed_headers);
  // ';' becomes "%3B" so the whole list stays one query value, in the encoded form the canonical
  // query line carries. X-Amz-Expires=600 keeps kStamp, which equals kT, well inside its lifetime.
  for (size_t at; (at = list.find(';')) != std::string::npos;) list.replace(at, 1, "%3B");
  // Already in canonical form: sorted by name, every value encoded.
  const std::string query = fmt::format(
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential={}%2F20240305%2Fus-east-1%2Fs3%2Faws4_request"
      "&X-Amz-Date={}&X-Amz-Expires=600&X-Amz-SignedHeaders={}",
      kAccessKey, kStamp, list);
  // The query line leaves out X-Amz-Signature, as ValidatePresigned does. The last line is the
  // literal payload hash of presigned requests, since ValidatePresigned reads no content-hash
  // header.
  const std::string canonical =
      fmt::format("GET\n/b/k\n{}\n{}\n{}\nUNSIGNED-PAYLOAD", query, header_lines, signed_headers);
  const std::string signature =
      SignatureHex(DeriveSigningKey(kSecretKey, "20240305", "us-east-1"),
                   BuildStringToSign(kStamp, CredentialScope("20240305", "us-east-1"), canonical));
  headers.emplace_back("Host", "gw.test");
  // The signature is appended after everything it was computed over.
  return MakeRequest("GET", "/b/k", query + "&X-Amz-Signature=" + signature, headers);
}

// In virtual-host style the Host names the bucket. A signature that leaves host out would validate
// whatever Host the request is sent with, so it could be replayed against another bucket of the
// same credential: refused as malformed, even though the signature itself is right.
TEST(ValidateRequest, ARequestThatDoesNotSignHostIsRefused) {
  FakeClock clock(kT);
  const RequestValidator validator(testing::StoreWith(kAccessKey, kSecretKey), clock);
  const std::string date_line = fmt::format("x-amz-date:{}\n", kStamp);
  const std::vector<std::pair<std::string, std::string>> dated = {{"X-Amz-Date", kStamp}};
  struct Case {
    std::string name;
    http::Request request;
    bool valid;
  };
  // "Host" with a capital passes the duplicate check but not SignsHost, which matches only "host"
  // exactly. Its canonical line also reads the Host header rather than r.host.
  const Case cases[] = {
      {"header-signed with host", HandSigned("host;x-amz-date", "host:gw.test\n" + date_line, dated), true},
      {"header-signed without host", HandSigned("x-amz-date", date_line, dated), false},
      // Reads the Host header, not the host the client addressed.
      {"header-signed with Host", HandSigned("Host;x-amz-date", "Host:gw.test\n" + date_line, dated), false},
      {"presigned with host", HandPresigned("host", "host:gw.test\n", {}), true},
      {"presigned without host", HandPresigned("x-amz-meta-a", "x-amz-meta-a:1\n", {{"X-Amz-Meta-A", "1"}}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each request is tried at the host it was signed for and at another bucket's. Only a signed
    // host line lets the validator tell the two apart.
    for (const char* host : {"gw.test", "other-bucket.gw.test"}) {
      SCOPED_TRACE(host);
      http::Request r = c.request;
      r.host = host;
      const Validation v = validator.ValidateRequest(r);
      // Only a host-signing case sent to its own host validates. Sent to other-bucket.gw.test it
      // fails as a signature mismatch, so the message is checked only for the cases that never
      // sign host.
      if (c.valid && r.host == "gw.test") {
        EXPECT_TRUE(v.Valid()) << v.error->What();
        continue;
      }
      ASSERT_FALSE(v.Valid());
      if (!c.valid) {
        EXPECT_TRUE(Is(*v.error, ErrInvalidAuthFormat())) << v.error->What();
        EXPECT_EQ(v.error->What(), "signed headers must include host: invalid authorization header format");
      }
      // access_key is set on both failure paths: the signature check follows the key fetch, and
      // SignsHost runs after the signature.
      EXPECT_EQ(v.access_key, kAccessKey);
      EXPECT_FALSE(v.signing.has_value());
    }
  }
}

// A request signed now by the upstream signer, as this validator's clients would send it.
class ValidatorClock : public ::testing::Test {
 protected:
  // Each call signs with its own FakeClock at t while the validator's clock_ stays at kT, so t −
  // kT is the request's offset.
  http::Request SignedAt(Clock::TimePoint t, std::string_view path = "/bucket/key") {
    FakeClock sign_clock(t);
    const RequestSigner signer("http://gateway.local:8080", "us-east-1", sign_clock);
    Result<SignedRequest> s = signer.SignRequest({.method = "GET", .path = path}, kAccessKey, kSecretKey);
    EXPECT_TRUE(s.has_value());
    return testing::FromSigned(*s);
  }

  // Declared before validator_, which holds a reference to it; members initialize in declaration
  // order.
  FakeClock clock_{kT};
  RequestValidator validator_{testing::StoreWith(kAccessKey, kSecretKey), clock_};
};

TEST_F(ValidatorClock, HeaderSignedRequestsLiveFifteenMinutesEitherWay) {
  struct Case {
    std::string name;
    Clock::TimePoint signed_at;
    bool valid;
  };
  // The bounds are inclusive. ValidateSigned refuses only times strictly outside kT ± 15 minutes,
  // so exactly 15 minutes passes and one second more fails.
  const Case cases[] = {
      {"now", kT, true},
      {"exactly 15 minutes old", kT - minutes(15), true},
      {"15 minutes and a second old", kT - minutes(15) - seconds(1), false},
      {"16 minutes old", kT - minutes(16), false},
      {"14 minutes ahead", kT + minutes(14), true},
      {"exactly 15 minutes ahead", kT + minutes(15), true},
      {"15 minutes and a second ahead", kT + minutes(15) + seconds(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Validation v = validator_.ValidateRequest(SignedAt(c.signed_at));
    EXPECT_EQ(v.Valid(), c.valid);
    // Set even on expiry, because the time test runs after the key fetch.
    EXPECT_EQ(v.access_key, kAccessKey);
    if (!c.valid) {
      EXPECT_TRUE(Is(*v.error, ErrExpiredRequest()));
    }
  }
}

TEST_F(ValidatorClock, SignatureDetails) {
  // An upper-case copy of a valid signature is read only up to its first letter: a mismatch.
  http::Request r = SignedAt(kT);
  ASSERT_TRUE(validator_.ValidateRequest(r).Valid());
  std::string auth(r.headers.Get("Authorization"));
  // "Signature=" is 10 characters, so at points at the first hex digit.
  const size_t at = auth.find("Signature=") + 10;
  std::transform(auth.begin() + static_cast<long>(at), auth.end(), auth.begin() + static_cast<long>(at), ::toupper);
  r.headers.Set("Authorization", auth);
  Validation v = validator_.ValidateRequest(r);
  ASSERT_FALSE(v.Valid());
  EXPECT_TRUE(Is(*v.error, ErrSignatureMismatch()));

  // Without SignedHeaders and Signature the header parses and then mismatches.
  r.headers.Set("Authorization", std::string("AWS4-HMAC-SHA256 Credential=") + kAccessKey +
                                     "/20240305/us-east-1/s3/aws4_request");
  v = validator_.ValidateRequest(r);
  ASSERT_FALSE(v.Valid());
  EXPECT_TRUE(Is(*v.error, ErrSignatureMismatch()));

  // A credential dated another day than the request derives another key: a mismatch.
  r = SignedAt(kT);
  auth = std::string(r.headers.Get("Authorization"));
  // The first "20240305" is the credential date. The key is then derived for 20240304 while
  // CheckSignature scopes by the request time's day, so the signatures cannot agree.
  auth.replace(auth.find("20240305"), 8, "20240304");
  r.headers.Set("Authorization", auth);
  v = validator_.ValidateRequest(r);
  ASSERT_FALSE(v.Valid());
  EXPECT_TRUE(Is(*v.error, ErrSignatureMismatch()));
}

TEST_F(ValidatorClock, HostIsTheOneTheClientAddressed) {
  http::Request r = SignedAt(kT);
  r.host = "";  // falls back to the Host header
  EXPECT_TRUE(validator_.ValidateRequest(r).Valid());
  // A host other than the signed gw.test changes the host line, so the signature no longer
  // matches.
  r.host = "elsewhere:8080";
  EXPECT_FALSE(validator_.ValidateRequest(r).Valid());
}

TEST(ValidateRequest, EmptyStoreKnowsNoKey) {
  FakeClock clock(kT);
  // "AK" was never added to this store, so the key lookup fails before the date or signature is
  // checked.
  const RequestValidator validator(std::make_shared<CredentialStore>(), clock);
  FakeClock sign_clock(kT);
  Result<SignedRequest> s =
      RequestSigner("http://h", "us-east-1", sign_clock).SignRequest({.method = "GET", .path = "/b"}, "AK", "SK");
  ASSERT_TRUE(s.has_value());
  const Validation v = validator.ValidateRequest(testing::FromSigned(*s));
  ASSERT_FALSE(v.Valid());
  EXPECT_TRUE(Is(*v.error, ErrUnknownAccessKey()));
}

}  // namespace
}  // namespace kav::auth
