// The transparent forwarder against a raw test upstream whose answers each test writes: what goes
// upstream (URL style, headers, proxy signature), what its answers teach (keys, grants, revocation),
// and how local validation decides.
#include "proxy/transparent_forwarder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth_error.h"
#include "auth/sigv4.h"
#include "auth/testing/seal_signing_keys.h"
#include "base/crypto.h"
#include "proxy/local_auth.h"
#include "proxy/new_forwarder.h"
#include "proxy/testing/forwarder_testing.h"
#include "proxy/testing/observability_testing.h"
#include "proxy/virtual_host.h"
#include "support/raw_http_server.h"

namespace kav::proxy {
namespace {

using kav::testing::RawHttpServer;
using testing::ClientCredentials;
using testing::ClientRequest;
using testing::ClientRequestSpec;
using testing::RecordingWriter;
using testing::SignClientRequest;
using namespace std::chrono_literals;

// The gateway secret also builds the test forwarder's key unwrapper and seals the test signing-key
// headers, so only headers sealed with it can be opened.
constexpr const char* kGatewayKey = "GATEWAYKEY0000000001";
constexpr const char* kGatewaySecret = "gateway/secret";
const ClientCredentials kClient{"CLIENTKEY00000000001", "client/secret", "us-east-1"};

// Host names allow virtual-host style. IP literals (v4 or bracketed v6), the bare name localhost,
// a missing host and an unparsable URL do not, while "localhost.example.test" does.
TEST(VirtualHost, SupportsVHost) {
  struct Case {
    const char* endpoint;
    bool want;
  };
  const Case cases[] = {
      {"https://s3.ostrel.io", true},        {"http://storage.example.test:9000", true},
      {"http://10.0.0.5:9000", false},       {"http://localhost:9000", false},
      {"http://[::1]:9000", false},          {"http://[2001:db8::5]", false},
      {"http://localhost.example.test", true}, {"http:///path-only", false},
      {"http://bad host", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SupportsVHost(c.endpoint), c.want) << c.endpoint;
}

// The bucket goes in front of the host and the port is kept. An empty bucket or an unparsable
// endpoint leaves the endpoint unchanged.
TEST(VirtualHost, EndpointAndPath) {
  EXPECT_EQ(VHostEndpoint("http://s3.ostrel.io:9000", "photos"), "http://photos.s3.ostrel.io:9000");
  EXPECT_EQ(VHostEndpoint("https://s3.ostrel.io", ""), "https://s3.ostrel.io");
  EXPECT_EQ(VHostEndpoint("http://bad host", "photos"), "http://bad host");

  struct Case {
    const char* path;
    const char* bucket;
    const char* want;
  };
  // Only a whole first segment equal to the bucket is removed: "/photosx/cat.jpg" stays as it is,
  // and "/photos" or "/photos/" becomes "/".
  const Case cases[] = {
      {"/photos/cat.jpg", "photos", "/cat.jpg"}, {"/photos", "photos", "/"},
      {"/photos/", "photos", "/"},               {"/photos/a/b", "photos", "/a/b"},
      {"/photosx/cat.jpg", "photos", "/photosx/cat.jpg"},
      {"/cat.jpg", "", "/cat.jpg"},              {"/", "photos", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RemoveBucketPrefix(c.path, c.bucket), c.want) << c.path << " " << c.bucket;
  }
}

// Over https a dotted bucket stays path style, over http it may go virtual-host style, and an
// empty bucket never fits.
TEST(VirtualHost, DottedBucketsStayPathStyleOverTls) {
  EXPECT_TRUE(BucketFitsVHost("https://s3.ostrel.io", "photos"));
  EXPECT_FALSE(BucketFitsVHost("https://s3.ostrel.io", "my.photos"));
  EXPECT_TRUE(BucketFitsVHost("http://s3.ostrel.io", "my.photos"));
  EXPECT_FALSE(BucketFitsVHost("http://s3.ostrel.io", ""));
}

// A forwarder towards `endpoint` with its own learned-key store and grant cache.
struct Forwarder {
  // The settings name no mode, so the test relies on NewForwarder returning a
  // TransparentForwarder; the cast moves ownership out of the generic pointer.
  explicit Forwarder(std::string endpoint, const Clock& clock = SystemClock()) {
    auto keys = std::make_shared<auth::DerivedKeyStore>(std::chrono::hours(48));
    auto local = std::make_shared<LocalAuthConfig>();
    local->derived_key_store = keys;
    local->validator = std::make_shared<auth::RequestValidator>(keys);
    local->key_unwrapper = std::move(auth::KeyUnwrapper::New(kGatewaySecret).value());
    // The grant cache and the proxy signer share `clock`, so a test can age grants and can
    // recompute the exact proxy timestamp and signature the forwarder produced.
    local->authz_cache = std::make_shared<auth::AuthzCache>(std::chrono::minutes(10), clock);
    config = local;
    signer = std::make_shared<auth::ProxySigner>(kGatewayKey, kGatewaySecret, clock);
    ForwarderSettings settings;
    settings.upstream_endpoint = std::move(endpoint);
    settings.region = "us-east-1";
    settings.proxy_signer = signer;
    settings.local_auth = local;
    auto built = NewForwarder(settings);
    EXPECT_TRUE(built.has_value()) << built.error().What();
    forwarder.reset(dynamic_cast<TransparentForwarder*>(built->release()));
  }

  std::shared_ptr<const LocalAuthConfig> config;
  std::shared_ptr<const auth::ProxySigner> signer;
  std::unique_ptr<TransparentForwarder> forwarder;
};

// The raw path equals the path, so WirePath keeps it as is. The request carries no credentials and
// has an empty body.
ClientRequest Anonymous(std::string method, std::string path, std::string raw_query = "") {
  ClientRequest out;
  out.request.method = std::move(method);
  out.request.path = path;
  out.request.raw_path = path;
  out.request.raw_query = std::move(raw_query);
  out.request.host = "gateway.test:8080";
  out.request.headers.Set("Host", out.request.host);
  out.request.ctx = Background();
  out.body = std::make_unique<testing::StringBody>("");
  out.request.body = out.body.get();
  return out;
}

// Each signed request targets the same gateway host as the anonymous ones, so only the credentials
// differ between cases.
ClientRequest Signed(std::string method, std::string path, const ClientCredentials& creds = kClient,
                     std::string raw_query = "") {
  ClientRequestSpec wanted;
  wanted.method = std::move(method);
  wanted.path = std::move(path);
  wanted.raw_query = std::move(raw_query);
  wanted.host = "gateway.test:8080";
  return SignClientRequest(wanted, creds);
}

TEST(TransparentForwarder, AnonymousRequestsGoVirtualHostStyleWhereTheHostAllowsIt) {
  struct Case {
    const char* name;
    const char* endpoint;
    ClientRequest request;
    const char* want_url;
  };
  // Only anonymous requests naming a bucket, towards a host name and with a bucket that fits,
  // change style. A signed request, and a presigned one carrying its credential in the query, stay
  // path style.
  Case cases[] = {
      {"anonymous object", "http://s3.ostrel.io:9000", Anonymous("GET", "/photos/cat.jpg"),
       "http://photos.s3.ostrel.io:9000/cat.jpg"},
      {"anonymous bucket", "http://s3.ostrel.io:9000", Anonymous("GET", "/photos", "list-type=2"),
       "http://photos.s3.ostrel.io:9000/?list-type=2"},
      {"no bucket", "http://s3.ostrel.io:9000", Anonymous("GET", "/"), "http://s3.ostrel.io:9000/"},
      {"dotted bucket over TLS", "https://s3.ostrel.io", Anonymous("GET", "/my.photos/cat.jpg"),
       "https://s3.ostrel.io/my.photos/cat.jpg"},
      {"IP endpoint", "http://10.0.0.5:9000", Anonymous("GET", "/photos/cat.jpg"),
       "http://10.0.0.5:9000/photos/cat.jpg"},
      {"localhost endpoint", "http://localhost:9000", Anonymous("GET", "/photos/cat.jpg"),
       "http://localhost:9000/photos/cat.jpg"},
      {"Authorization", "http://s3.ostrel.io:9000", Signed("GET", "/photos/cat.jpg"),
       "http://s3.ostrel.io:9000/photos/cat.jpg"},
      {"presigned", "http://s3.ostrel.io:9000",
       Anonymous("GET", "/photos/cat.jpg", "X-Amz-Credential=AK%2F20240305%2Fus-east-1%2Fs3%2Faws4_request"),
       "http://s3.ostrel.io:9000/photos/cat.jpg?X-Amz-Credential=AK%2F20240305%2Fus-east-1%2Fs3%2Faws4_request"},
  };
  // One clock serves every case, so the proxy headers recomputed below match those built in the
  // loop.
  FakeClock clock;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Forwarder f(c.endpoint, clock);
    auto built = f.forwarder->BuildTransparentRequest(c.request.request);
    ASSERT_TRUE(built.has_value()) << built.error().What();
    EXPECT_EQ(built->url, c.want_url);
    EXPECT_FALSE(built->headers.Has("Host"));  // the URL's host is sent
    // The proxy signature covers the client's Host, method and the decoded upstream path without
    // the query (and without the bucket in virtual-host style).
    std::string_view url = built->url;
    url.remove_prefix(url.find('/', url.find("://") + 3));
    const std::string path(url.substr(0, url.find('?')));
    const auth::ProxyHeaders want = f.signer->ComputeProxyHeaders("gateway.test:8080", "GET", path);
    EXPECT_EQ(built->headers.Get(auth::kForwardedHostHeader), "gateway.test:8080");
    EXPECT_EQ(built->headers.Get(auth::kProxyAccessKeyHeader), kGatewayKey);
    EXPECT_EQ(built->headers.Get(auth::kProxyTimestampHeader), want.proxy_timestamp);
    EXPECT_EQ(built->headers.Get(auth::kProxySignatureHeader), want.proxy_signature);
  }
}

TEST(TransparentForwarder, BuildsTheUpstreamRequestFromTheClients) {
  // Port 1 is never contacted, since BuildTransparentRequest does no I/O.
  Forwarder f("http://127.0.0.1:1");
  ClientRequest dated = Anonymous("GET", "/photos/a b.jpg");
  dated.request.raw_path = "/photos/a%20b.jpg";
  // At +0200, 12:20:30 local time is 10:20:30 UTC. The Date header itself is forwarded unchanged
  // next to the added X-Amz-Date.
  dated.request.headers.Set("Date", "Tue, 05 Mar 2024 12:20:30 +0200");
  dated.request.headers.Set(auth::kProxySignatureHeader, "forged by the client");
  auto built = f.forwarder->BuildTransparentRequest(dated.request);
  ASSERT_TRUE(built.has_value()) << built.error().What();
  EXPECT_EQ(built->url, "http://127.0.0.1:1/photos/a%20b.jpg");
  EXPECT_EQ(built->headers.Get("X-Amz-Date"), "20240305T102030Z");
  EXPECT_EQ(built->headers.Get("Date"), "Tue, 05 Mar 2024 12:20:30 +0200");
  EXPECT_NE(built->headers.Get(auth::kProxySignatureHeader), "forged by the client");

  ClientRequest undated = Anonymous("GET", "/photos/x");
  // An unreadable Date neither fails the build nor adds X-Amz-Date.
  undated.request.headers.Set("Date", "yesterday");
  built = f.forwarder->BuildTransparentRequest(undated.request);
  ASSERT_TRUE(built.has_value());
  EXPECT_FALSE(built->headers.Has("X-Amz-Date"));

  // A raw path that is not a form of the decoded path is not trusted: the path is escaped anew.
  ClientRequest odd = Anonymous("GET", "/photos/a?b");
  odd.request.raw_path = "/photos/other";
  built = f.forwarder->BuildTransparentRequest(odd.request);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->url, "http://127.0.0.1:1/photos/a%3Fb");

  // A streaming upload whose client did not sign Content-Encoding gets the aws-chunked token.
  ClientRequestSpec wanted;
  wanted.method = "PUT";
  wanted.path = "/photos/up";
  // The chunk list is "abc" followed by an empty final chunk. Removing Content-Encoding leaves it
  // to the forwarder to add aws-chunked, and the declared length must pass through unchanged.
  ClientRequest upload = testing::SignChunkedUpload(wanted, kClient, {"abc", ""});
  upload.request.headers.Del("Content-Encoding");
  built = f.forwarder->BuildTransparentRequest(upload.request);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->headers.Get("Content-Encoding"), "aws-chunked");
  EXPECT_EQ(built->content_length, upload.request.content_length);

  // The space makes the endpoint unparsable, so every build with this forwarder fails.
  Forwarder broken("http://bad host");
  auto failed = broken.forwarder->BuildTransparentRequest(dated.request);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().What().find("failed to parse endpoint"), std::string::npos);
}

// The raw upstream answers with what the test sets, and remembers what it received.
class HookTest : public ::testing::Test {
 protected:
  struct Answer {
    int status = 200;
    std::string signing_keys;  // "" for none
  };

  HookTest()
      : upstream_([this](RawHttpServer::Exchange& ex) {
          Answer answer;
          {
            std::lock_guard lock(mu_);
            answer = answer_;
          }
          std::vector<std::pair<std::string, std::string>> headers = {{"ETag", "\"e\""}};
          if (!answer.signing_keys.empty()) {
            headers.emplace_back(auth::kSigningKeysHeader, answer.signing_keys);
          }
          ex.Respond(answer.status, "body", headers);
        }),
        f_(upstream_.url(), clock_) {}

  void SetAnswer(int status, std::string signing_keys) {
    std::lock_guard lock(mu_);
    answer_ = {status, std::move(signing_keys)};
  }

  // The header an upstream sends for `creds`: its signing key for today's date.
  static std::string KeysFor(const ClientCredentials& creds, std::string_view sealed_for = "") {
    // The date comes from the system clock, not `clock_`, and the key is derived the way a client
    // signs that day. `sealed_for` lets a test seal the header for another client's key.
    const std::string date = auth::FormatShortDate(SystemClock().Now());
    const std::string key = HexEncode(auth::DeriveSigningKey(creds.secret_key, date, creds.region));
    const std::string json = R"([{"date":")" + date + R"(","region":")" + creds.region +
                             R"(","key":")" + key + R"("}])";
    return auth::testing::SealSigningKeys(json, kGatewaySecret,
                                          sealed_for.empty() ? creds.access_key : sealed_for);
  }

  // Forwards a request and gives what the client received.
  RecordingWriter Forward(ClientRequest request) {
    // Besides forwarding, this checks that the signing-key header never reaches the client and
    // that the body passes through.
    RecordingWriter writer;
    Result<void> done = f_.forwarder->Forward(Background(), writer, request.request);
    EXPECT_TRUE(done.has_value()) << done.error().What();
    EXPECT_FALSE(writer.headers().Has(auth::kSigningKeysHeader));
    EXPECT_EQ(writer.body(), "body");
    return writer;
  }

  LocalAuthOutcome Outcome(ClientRequest request) {
    // This calls local validation directly, with no upstream exchange, so it never teaches keys or
    // grants.
    return ValidateLocally(*f_.config, request.request).outcome;
  }

  // Members initialize in declaration order. The clock, mutex and answer must exist before the
  // server, whose handler reads them, and before the forwarder, which takes the clock.
  FakeClock clock_{SystemClock().Now()};
  std::mutex mu_;
  Answer answer_;
  RawHttpServer upstream_;
  Forwarder f_;
};

TEST_F(HookTest, A2xxReadLearnsKeysAndGrantsThatBucketOnly) {
  // Before any answer the key is unknown. After one, bucket c has the key but no grant, which
  // shows as kAuthzExpired.
  EXPECT_EQ(Outcome(Signed("GET", "/b/k")), LocalAuthOutcome::kUnknownKey);
  SetAnswer(200, KeysFor(kClient));
  Forward(Signed("GET", "/b/k"));
  EXPECT_TRUE(f_.config->derived_key_store->HasKey(kClient.access_key));
  EXPECT_EQ(Outcome(Signed("GET", "/b/other")), LocalAuthOutcome::kSuccess);
  EXPECT_EQ(Outcome(Signed("HEAD", "/b/k")), LocalAuthOutcome::kSuccess);
  EXPECT_EQ(Outcome(Signed("GET", "/c/k")), LocalAuthOutcome::kAuthzExpired);

  // The grant lives ten minutes from the answer that gave it, and use does not extend it.
  clock_.Advance(9min);
  EXPECT_EQ(Outcome(Signed("GET", "/b/k")), LocalAuthOutcome::kSuccess);
  clock_.Advance(2min);
  EXPECT_EQ(Outcome(Signed("GET", "/b/k")), LocalAuthOutcome::kAuthzExpired);
}

TEST_F(HookTest, OnlyA2xxReadGrants) {
  SetAnswer(200, KeysFor(kClient));
  // A 2xx write still teaches the keys, but only reads grant.
  Forward(Signed("PUT", "/b/k"));  // a write the upstream allowed: keys, but no grant
  EXPECT_TRUE(f_.config->derived_key_store->HasKey(kClient.access_key));
  EXPECT_EQ(Outcome(Signed("GET", "/b/k")), LocalAuthOutcome::kAuthzExpired);

  // On a 404 the keys header is not read, so a test could not tell this from the earlier
  // grant-less state without the kAuthzExpired check.
  SetAnswer(404, KeysFor(kClient));  // a header on an error answer is dropped unread
  Forward(Signed("GET", "/b/k"));
  EXPECT_EQ(Outcome(Signed("GET", "/b/k")), LocalAuthOutcome::kAuthzExpired);

  SetAnswer(200, "");  // no header: nothing to learn from
  Forward(Signed("GET", "/b/k"));
  EXPECT_EQ(Outcome(Signed("GET", "/b/k")), LocalAuthOutcome::kAuthzExpired);
}

// A grant opens every cached object of the bucket to the client, so only an answer that shows the
// upstream let it read an object itself gives one: a listing may be allowed where object reads are
// not, and so may an object's ACL, tags or versions. Every 2xx with keys teaches the keys.
TEST_F(HookTest, OnlyAReadOfAnObjectItselfGrants) {
  struct Case {
    const char* name;
    const char* method;
    const char* bucket;  // one per case, so that one case's grant cannot decide another's
    const char* key;
    const char* query;
    bool grants;
  };
  // Each case checks its own bucket, so only a plain object GET or HEAD, with or without the SDK's
  // x-id marker, grants anything.
  const Case cases[] = {
      {"a listing", "GET", "list1", "", "", false},
      {"a listing (v2)", "GET", "list2", "", "list-type=2&prefix=a", false},
      {"a listing of versions", "GET", "list3", "", "versions", false},
      {"a bucket's head", "HEAD", "bhead", "", "", false},
      {"an object's ACL", "GET", "acl", "k", "acl", false},
      {"an object's tags", "GET", "tags", "k", "tagging", false},
      {"a version of an object", "GET", "version", "k", "versionId=3", false},
      {"a part of an object", "GET", "part", "k", "partNumber=2", false},
      {"a write", "PUT", "write", "k", "", false},
      {"an object", "GET", "object", "k", "", true},
      {"an object's head", "HEAD", "ohead", "dir/k", "", true},
      {"an object, with an SDK's operation marker", "GET", "marker", "k", "x-id=GetObject", true},
  };
  SetAnswer(200, KeysFor(kClient));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bucket = std::string("/") + c.bucket;
    RecordingWriter writer;
    // An empty key makes the request target the bucket itself.
    ClientRequest request = Signed(c.method, *c.key ? bucket + "/" + c.key : bucket, kClient, c.query);
    ASSERT_TRUE(f_.forwarder->Forward(Background(), writer, request.request).has_value());
    EXPECT_EQ(writer.Status(), 200);
    // Every 2xx answer with keys teaches them, whether it grants or not.
    EXPECT_TRUE(f_.config->derived_key_store->HasKey(kClient.access_key));
    EXPECT_EQ(Outcome(Signed("GET", bucket + "/cached")),
              c.grants ? LocalAuthOutcome::kSuccess : LocalAuthOutcome::kAuthzExpired);
  }
}

TEST_F(HookTest, A403RevokesTheGrantOnThatBucket) {
  SetAnswer(200, KeysFor(kClient));
  Forward(Signed("GET", "/b/k"));
  Forward(Signed("GET", "/c/k"));
  SetAnswer(403, "");
  // A 403 on bucket b revokes only b's grant, whatever the method, and c keeps its grant.
  Forward(Signed("DELETE", "/b/k"));  // whatever the operation
  EXPECT_EQ(Outcome(Signed("GET", "/b/k")), LocalAuthOutcome::kAuthzExpired);
  EXPECT_EQ(Outcome(Signed("GET", "/c/k")), LocalAuthOutcome::kSuccess);
}

TEST_F(HookTest, SpoiledHeadersAreIgnoredWithoutHarm) {
  const std::string good = KeysFor(kClient);
  std::string flipped = std::string(DecodeBase64Strict(good).value());
  // One bit in the middle of the decoded bytes is flipped, and the result is re-encoded below.
  flipped[flipped.size() / 2] ^= 1;
  const std::string spoiled[] = {
      EncodeBase64(flipped),                         // tampered
      good.substr(0, 36),                            // truncated: 27 bytes
      good.substr(0, good.size() - 1),               // padding gone
      "not base64 at all!",                          // garbage
      KeysFor(kClient, "SOMEONEELSE000000001"),      // sealed for another client
      auth::testing::SealSigningKeys(R"([{"date":"20240305","region":"us-east-1","key":"zz"}])",
                                     kGatewaySecret, kClient.access_key),  // bad key hex
      auth::testing::SealSigningKeys("{not json", kGatewaySecret, kClient.access_key),
  };
  // Each spoiled header still lets the answer's status and ETag through to the client unchanged,
  // and teaches nothing.
  for (const std::string& value : spoiled) {
    SCOPED_TRACE(value);
    SetAnswer(200, value);
    RecordingWriter writer = Forward(Signed("GET", "/b/k"));
    EXPECT_EQ(writer.Status(), 200);
    EXPECT_EQ(writer.headers().Get("ETag"), "\"e\"");
  }
  EXPECT_FALSE(f_.config->derived_key_store->HasKey(kClient.access_key));
  EXPECT_EQ(Outcome(Signed("GET", "/b/k")), LocalAuthOutcome::kUnknownKey);
}

TEST_F(HookTest, LocalValidationOutcomes) {
  SetAnswer(200, KeysFor(kClient));
  Forward(Signed("GET", "/b/k"));

  ClientRequest other_scheme = Anonymous("GET", "/b/k");
  // This scheme is not SigV4, so its credentials do not parse and validation returns an error
  // rather than an outcome.
  other_scheme.request.headers.Set("Authorization", "AWS AKIDEXAMPLE:c2lnbmF0dXJl");
  ClientRequest wrong_signature = Signed("GET", "/b/k", {kClient.access_key, "not-the-secret"});
  // A day's key in another region was never delivered.
  ClientRequest other_region = Signed("GET", "/b/k", {kClient.access_key, kClient.secret_key, "eu-west-1"});
  ClientRequest stranger = Signed("GET", "/b/k", {"STRANGER000000000001", "s"});

  struct Case {
    const char* label;
    ClientRequest* request;
    LocalAuthOutcome want;
    AuthResult want_result;
  };
  ClientRequest anonymous = Anonymous("GET", "/b/k");
  ClientRequest valid = Signed("GET", "/b/k");
  Case cases[] = {
      {"missing_auth", &anonymous, LocalAuthOutcome::kMissingAuth, AuthResult::kAuthNotValidated},
      {"unknown_key", &stranger, LocalAuthOutcome::kUnknownKey, AuthResult::kAuthNotValidated},
      {"signature_mismatch", &wrong_signature, LocalAuthOutcome::kSignatureMismatch,
       AuthResult::kAuthNotValidated},
      {"signature_mismatch", &other_region, LocalAuthOutcome::kSignatureMismatch,
       AuthResult::kAuthNotValidated},
      {"success", &valid, LocalAuthOutcome::kSuccess, AuthResult::kAuthValidated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each call of ValidateAndGetCredentials must add exactly one to the series named by the
    // outcome's label.
    const std::string series = std::string("kav_local_auth_validations_total{result=\"") + c.label + "\"}";
    const double before = testing::MetricValue(series);
    auto creds = f_.forwarder->ValidateAndGetCredentials(c.request->request);
    ASSERT_TRUE(creds.has_value()) << creds.error().What();
    EXPECT_EQ(creds->result, c.want_result);
    // The gateway signs its own requests for the client, validated or not, with its own key.
    EXPECT_EQ(creds->access_key, kGatewayKey);
    EXPECT_EQ(creds->secret_key, kGatewaySecret);
    EXPECT_EQ(testing::MetricValue(series), before + 1);
    // Outcome takes the request by value; each case's request is not used again after this call.
    EXPECT_EQ(Outcome(std::move(*c.request)), c.want);
  }

  // Only credentials that do not parse are refused, as malformed.
  auto refused = f_.forwarder->ValidateAndGetCredentials(other_scheme.request);
  ASSERT_FALSE(refused.has_value());
  const auth::AuthError* auth_error = auth::AsAuthError(refused.error());
  ASSERT_NE(auth_error, nullptr);
  EXPECT_EQ(auth_error->code, auth::AuthErrorCode::kErrCodeMalformedAuth);
}

TEST_F(HookTest, TheGatewaysOwnRequestsCarryNoProxyHeadersAndTeachNothing) {
  SetAnswer(200, KeysFor(kClient));
  // The gateway's own request goes path style without proxy headers, and its answer passes no
  // hook, so nothing is learned even though the answer carries keys.
  auto answer = f_.forwarder->DoFullObjectRequest(Background(), {"b", "k"}, {kGatewayKey, kGatewaySecret});
  ASSERT_TRUE(answer.has_value()) << answer.error().What();
  EXPECT_FALSE(answer->headers.Has(auth::kSigningKeysHeader));
  const auto received = upstream_.requests().back();
  EXPECT_FALSE(received.HasHeader(auth::kProxySignatureHeader));
  EXPECT_EQ(received.target, "/b/k");
  EXPECT_FALSE(f_.config->derived_key_store->HasKey(kClient.access_key));

  // DoRequestWithCreds sends the client's own request, and its answer teaches as Forward's does.
  ClientRequest request = Signed("GET", "/b/k");
  // The credentials passed in are ignored: the client's Authorization and the proxy headers go
  // upstream. The hook then teaches from the answer and removes the keys header from it.
  auto passed = f_.forwarder->DoRequestWithCreds(Background(), request.request, {"ignored", "ignored"});
  ASSERT_TRUE(passed.has_value()) << passed.error().What();
  EXPECT_FALSE(passed->headers.Has(auth::kSigningKeysHeader));
  EXPECT_EQ(upstream_.requests().back().Header("Authorization"), request.request.headers.Get("Authorization"));
  EXPECT_TRUE(upstream_.requests().back().HasHeader(auth::kProxySignatureHeader));
  EXPECT_EQ(Outcome(Signed("GET", "/b/k")), LocalAuthOutcome::kSuccess);
}

}  // namespace
}  // namespace kav::proxy
