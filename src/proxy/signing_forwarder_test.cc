// The re-signing forwarder against an upstream that shows exactly what it received.
#include "proxy/signing_forwarder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>

#include "auth/auth_error.h"
#include "auth/request_validator.h"
#include "base/sync.h"
#include "proxy/new_forwarder.h"
#include "proxy/testing/forwarder_testing.h"
#include "proxy/transparent_forwarder.h"
#include "support/raw_http_server.h"

namespace kav::proxy {
namespace {

using auth::AsAuthError;
using auth::AuthError;
using auth::AuthErrorCode;

using kav::testing::RawHttpServer;
using kav::testing::RawRequest;
using testing::ClientCredentials;
using testing::ClientRequest;
using testing::ClientRequestSpec;
using testing::RecordingWriter;
using testing::SignClientRequest;
using namespace std::chrono_literals;

// Clients sign with this same pair, and the gateway store holds it, so the upstream's check and
// the gateway's check agree.
constexpr const char* kAccessKey = "AKIDGATEWAYEXAMPLE";
constexpr const char* kSecretKey = "gateway/secret+key";

std::shared_ptr<auth::CredentialStore> GatewayCredentials() {
  // Overwrites any existing value in the process environment, because the third argument is 1. The
  // store built below reads these variables.
  setenv("AWS_ACCESS_KEY_ID", kAccessKey, 1);
  setenv("AWS_SECRET_ACCESS_KEY", kSecretKey, 1);
  auto store = std::make_shared<auth::CredentialStore>();
  store->LoadFromEnv();
  return store;
}

// The upstream's view of a request it received, as the validator reads requests.
http::Request AsReceived(const RawRequest& raw) {
  http::Request r;
  r.method = raw.method;
  const size_t q = raw.target.find('?');
  r.raw_path = raw.target.substr(0, q);
  // The target is split at the first '?'. Everything after it, '?' excluded, is the raw query.
  r.raw_query = q == std::string::npos ? "" : raw.target.substr(q + 1);
  // A path that fails to unescape becomes "?", so a later signature check fails instead of the
  // test crashing.
  r.path = http::Unescape(r.raw_path, false).value_or("?");
  for (const auto& [name, value] : raw.headers) r.headers.Add(name, value);
  r.host = raw.Header("Host");
  r.ctx = Background();
  return r;
}

class SigningForwarderTest : public ::testing::Test {
 protected:
  SigningForwarderTest()
      : server_([this](RawHttpServer::Exchange& ex) {
          std::lock_guard lock(mu_);
          handler_(ex);
        }) {}

  void SetUp() override {
    store_ = GatewayCredentials();
    ForwarderSettings settings;
    settings.credential_store = store_;
    settings.upstream_endpoint = server_.url() + "/";  // the trailing "/" is dropped
    settings.region = "us-east-1";
    settings.client_options.timeout = 20s;
    // With a credential store and no proxy signer, NewForwarder builds the re-signing forwarder,
    // as the last test checks.
    auto forwarder = NewForwarder(settings);
    ASSERT_TRUE(forwarder.has_value()) << forwarder.error().What();
    forwarder_ = std::move(*forwarder);
  }

  void Answer(std::function<void(RawHttpServer::Exchange&)> handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  // The only request the upstream received; fails the test otherwise.
  RawRequest OnlyUpstreamRequest() {
    // Uses EXPECT rather than ASSERT, so an empty list yields a default RawRequest and the test
    // keeps running.
    const auto requests = server_.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RawRequest{} : requests.front();
  }

  // Whether the upstream would accept the request's signature as the gateway's.
  void ExpectSignedByGateway(const RawRequest& raw) {
    const http::Request received = AsReceived(raw);
    // Checks the received request with a validator over the same store, just as the gateway checks
    // clients. This passes only if the gateway's new signature is genuine.
    auth::RequestValidator validator(store_);
    const auth::Validation v = validator.ValidateRequest(received);
    EXPECT_TRUE(v.Valid()) << v.error->What();
    EXPECT_EQ(v.access_key, kAccessKey);
  }

  ClientCredentials creds_{kAccessKey, kSecretKey};
  std::mutex mu_;
  // Default answer, used until a test calls Answer: status 200 with an empty body.
  std::function<void(RawHttpServer::Exchange&)> handler_ = [](RawHttpServer::Exchange& ex) {
    ex.Respond(200, "");
  };
  // Declared after mu_ and handler_, so both exist before the server can call the handler and are
  // still alive when it is destroyed.
  RawHttpServer server_;
  std::shared_ptr<auth::CredentialStore> store_;
  std::unique_ptr<RequestForwarder> forwarder_;
};

TEST_F(SigningForwarderTest, ForwardsAReSignedRequestAndStreamsTheAnswer) {
  Answer([](RawHttpServer::Exchange& ex) {
    ex.Respond(200, "stored", {{"ETag", "\"e1\""}, {"X-Amz-Meta-Color", "blue"}});
  });
  ClientRequestSpec wanted;
  wanted.method = "PUT";
  wanted.path = "/bucket/dir//a b+c?d";  // a key with a space, a plus, a double slash and a "?"
  // X-Amz-Security-Token is a presign parameter and must be stripped. The bare "tagging" and the
  // encoded versionId must pass through unchanged.
  wanted.raw_query = "tagging&X-Amz-Security-Token=tok&versionId=v%2F1";
  wanted.headers.Set("X-Amz-Meta-Note", "two  spaces");
  wanted.headers.Set("Content-Type", "text/plain");
  // The forwarded request must not carry User-Agent, as checked below.
  wanted.headers.Set("User-Agent", "client/1.0");
  ClientRequest client = SignClientRequest(wanted, creds_, "object body");
  RecordingWriter writer;
  ASSERT_TRUE(forwarder_->Forward(Background(), writer, client.request).has_value());

  EXPECT_EQ(writer.Status(), 200);
  EXPECT_EQ(writer.body(), "stored");
  EXPECT_EQ(writer.headers().Get("ETag"), "\"e1\"");
  EXPECT_EQ(writer.headers().Get("x-amz-meta-color"), "blue");

  const RawRequest up = OnlyUpstreamRequest();
  EXPECT_EQ(up.method, "PUT");
  // The decoded key is re-encoded, with space, plus and '?' escaped and the double slash kept. The
  // query keeps its original order and encoding, minus the token.
  EXPECT_EQ(up.target, "/bucket/dir//a%20b%2Bc%3Fd?tagging&versionId=v%2F1");
  EXPECT_EQ(up.body, "object body");
  // Host names the upstream endpoint, not whatever the client sent.
  EXPECT_EQ(up.Header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(up.Header("X-Amz-Meta-Note"), "two  spaces");
  EXPECT_FALSE(up.HasHeader("User-Agent"));
  EXPECT_FALSE(up.HasHeader("X-Amz-Security-Token"));
  ExpectSignedByGateway(up);
}

TEST_F(SigningForwarderTest, RefusesBadCredentialsWithoutAskingTheUpstream) {
  // A clock 20 minutes behind, so the signature counts as expired.
  FakeClock past(std::chrono::system_clock::now() - 20min);
  struct Case {
    const char* name;
    ClientCredentials creds;
    const Clock* clock;
    bool anonymous;
    AuthErrorCode code;
  };
  const Case cases[] = {
      {"wrong secret", {kAccessKey, "not-the-secret"}, nullptr, false,
       AuthErrorCode::kErrCodeSignatureMismatch},
      {"unknown access key", {"AKIDSOMEONEELSE", kSecretKey}, nullptr, false,
       AuthErrorCode::kErrCodeInvalidAccessKey},
      {"signed 20 minutes ago", {kAccessKey, kSecretKey}, &past, false,
       AuthErrorCode::kErrCodeExpiredRequest},
      {"anonymous", {kAccessKey, kSecretKey}, nullptr, true, AuthErrorCode::kErrCodeMalformedAuth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequestSpec wanted;
    wanted.method = "GET";
    wanted.path = "/bucket/key";
    wanted.clock = c.clock;
    ClientRequest client = SignClientRequest(wanted, c.creds);
    // Authorization is removed after signing, which leaves an unsigned request.
    if (c.anonymous) client.request.headers.Del("Authorization");
    RecordingWriter writer;
    Result<void> forwarded = forwarder_->Forward(Background(), writer, client.request);
    ASSERT_FALSE(forwarded.has_value());
    const AuthError* auth_error = AsAuthError(forwarded.error());
    ASSERT_NE(auth_error, nullptr) << forwarded.error().What();
    EXPECT_EQ(auth_error->code, c.code);
    // The error must come before any status is written to the client.
    EXPECT_FALSE(writer.Committed());

    // The credentials-only path runs the same validation and must fail with the same code.
    auto credentials = forwarder_->ValidateAndGetCredentials(client.request);
    ASSERT_FALSE(credentials.has_value());
    EXPECT_EQ(AsAuthError(credentials.error())->code, c.code);
  }
  // No case may reach the upstream.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SigningForwarderTest, ValidatedClientsGetTheirCredentials) {
  ClientRequest client = SignClientRequest({.method = "HEAD", .path = "/bucket/key"}, creds_);
  auto credentials = forwarder_->ValidateAndGetCredentials(client.request);
  ASSERT_TRUE(credentials.has_value()) << credentials.error().What();
  EXPECT_EQ(credentials->result, AuthResult::kAuthValidated);
  EXPECT_EQ(credentials->access_key, kAccessKey);
  EXPECT_EQ(credentials->secret_key, kSecretKey);
}

TEST_F(SigningForwarderTest, DecodesSignedStreamingUploads) {
  struct Case {
    const char* content_encoding;
    const char* want_encoding;  // nullptr: header removed
  };
  // Only the aws-chunked coding is removed. Another coding listed with it stays in
  // Content-Encoding.
  const Case cases[] = {{"aws-chunked", nullptr}, {"gzip,aws-chunked", "gzip"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_encoding);
    ClientRequestSpec wanted{.method = "PUT", .path = "/bucket/streamed"};
    wanted.headers.Set("Content-Encoding", c.content_encoding);
    // The final empty chunk ends the stream. The decoded body is "abc" + "de" = "abcde", hence
    // Content-Length 5 below.
    ClientRequest client = testing::SignChunkedUpload(wanted, creds_, {"abc", "de", ""});
    RecordingWriter writer;
    ASSERT_TRUE(forwarder_->Forward(Background(), writer, client.request).has_value());
    EXPECT_EQ(writer.Status(), 200);

    const RawRequest up = server_.requests().back();
    EXPECT_EQ(up.body, "abcde");
    EXPECT_EQ(up.Header("Content-Length"), "5");
    // The decoded body is not hashed, so the new signature covers it as UNSIGNED-PAYLOAD.
    EXPECT_EQ(up.Header("X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");
    EXPECT_FALSE(up.HasHeader("X-Amz-Decoded-Content-Length"));
    EXPECT_EQ(up.HasHeader("Content-Encoding"), c.want_encoding != nullptr);
    if (c.want_encoding) {
      EXPECT_EQ(up.Header("Content-Encoding"), c.want_encoding);
    }
    ExpectSignedByGateway(up);
  }
}

TEST_F(SigningForwarderTest, RefusesAStreamingUploadWithABadChunkSignature) {
  ClientRequestSpec wanted{.method = "PUT", .path = "/bucket/streamed"};
  ClientRequest client = testing::SignChunkedUpload(wanted, creds_, {"good", "evil", ""}, 1);
  RecordingWriter writer;
  Result<void> forwarded = forwarder_->Forward(Background(), writer, client.request);
  ASSERT_FALSE(forwarded.has_value());
  const AuthError* auth_error = AsAuthError(forwarded.error());
  ASSERT_NE(auth_error, nullptr) << forwarded.error().What();
  // A bad chunk signature fails with the same code as a bad request signature.
  EXPECT_EQ(auth_error->code, AuthErrorCode::kErrCodeSignatureMismatch);
  EXPECT_FALSE(writer.Committed());
  // The upstream never received a whole request.
  EXPECT_TRUE(server_.requests().empty());
}

// An upstream error status is an answer, not a failure: Forward succeeds and relays it as is.
TEST_F(SigningForwarderTest, PassesUpstreamErrorsThroughUnchanged) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code></Error>";
  Answer([xml](RawHttpServer::Exchange& ex) {  // by value: the handler may outlive this scope
    ex.Respond(404, xml, {{"Content-Type", "application/xml"},
                          {"X-Ostrel-Proxy-Signing-Keys", "must-not-leak"}});
  });
  ClientRequest client = SignClientRequest({.path = "/bucket/missing"}, creds_);
  RecordingWriter writer;
  ASSERT_TRUE(forwarder_->Forward(Background(), writer, client.request).has_value());
  EXPECT_EQ(writer.Status(), 404);
  EXPECT_EQ(writer.body(), xml);
  EXPECT_EQ(writer.headers().Get("Content-Type"), "application/xml");
  // The internal header in the upstream answer must be dropped before the client sees it.
  EXPECT_FALSE(writer.headers().Has("X-Ostrel-Proxy-Signing-Keys"));
}

TEST_F(SigningForwarderTest, CapturesTheWholeAnswer) {
  Answer([](RawHttpServer::Exchange& ex) {
    ex.Respond(200, "<CompleteMultipartUploadResult/>", {{"ETag", "\"m-2\""}});
  });
  ClientRequest client = SignClientRequest(
      {.method = "POST", .path = "/bucket/key", .raw_query = "uploadId=u1"}, creds_, "<parts/>");
  RecordingWriter writer;
  auto capture = forwarder_->ForwardWithCapture(Background(), writer, client.request);
  ASSERT_TRUE(capture.has_value()) << capture.error().What();
  EXPECT_TRUE(capture->complete);
  EXPECT_EQ(capture->status_code, 200);
  EXPECT_EQ(capture->body, "<CompleteMultipartUploadResult/>");
  // 32 is the length of "<CompleteMultipartUploadResult/>": 1 + 29 + 2 characters.
  EXPECT_EQ(capture->ContentLength(), 32);
  EXPECT_EQ(capture->headers.Get("ETag"), "\"m-2\"");
  EXPECT_EQ(writer.body(), capture->body);
  EXPECT_EQ(OnlyUpstreamRequest().body, "<parts/>");
}

// The status is out when the answer breaks off: the bytes that arrived are relayed, the response is
// aborted so that they cannot pass for the whole body, and the stream returns the error.
TEST_F(SigningForwarderTest, AnswerCutShortAbortsTheResponse) {
  Answer([](RawHttpServer::Exchange& ex) {
    // Promises 100 bytes, sends only the 9 bytes of "only-this", then resets the connection.
    ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly-this");
    ex.Reset();
  });
  ClientRequest client = SignClientRequest({.path = "/bucket/key"}, creds_);
  RecordingWriter writer;
  EXPECT_FALSE(forwarder_->Forward(Background(), writer, client.request).has_value());
  EXPECT_EQ(writer.Status(), 200);
  EXPECT_EQ(writer.body(), "only-this");
  EXPECT_TRUE(writer.aborted());

  // Unlike Forward, a capture of a cut answer succeeds and reports complete == false.
  RecordingWriter capture_writer;
  auto capture = forwarder_->ForwardWithCapture(Background(), capture_writer, client.request);
  ASSERT_TRUE(capture.has_value());
  EXPECT_FALSE(capture->complete);
  EXPECT_EQ(capture->body, "only-this");
  EXPECT_TRUE(capture_writer.aborted());
}

TEST_F(SigningForwarderTest, ConditionalRequestsCarryOnlyWhatIsGiven) {
  struct Case {
    const char* name;
    const char* method;
    const char* etag;
    int64_t last_modified;
    const char* range;
    std::vector<std::pair<const char*, const char*>> want;  // header -> value, nullptr: absent
  };
  // A last_modified of 0 means no If-Modified-Since. An empty etag means no If-None-Match, and an
  // empty range means no Range. A null etag selects the full-object request.
  const Case cases[] = {
      {"etag only", "GET", "\"e1\"", 0, "",
       {{"If-None-Match", "\"e1\""}, {"If-Modified-Since", nullptr}, {"Range", nullptr}}},
      {"everything", "GET", "\"e1\"", 784111777, "bytes=0-9",
       {{"If-None-Match", "\"e1\""},
        {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"Range", "bytes=0-9"}}},
      {"head by date", "HEAD", "", 784111777, "",
       {{"If-None-Match", nullptr}, {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}},
      {"whole object", "GET", nullptr, 0, "",
       {{"If-None-Match", nullptr}, {"If-Modified-Since", nullptr}, {"Range", nullptr}}},
  };
  Answer([](RawHttpServer::Exchange& ex) {
    ex.Respond(304, "", {{"X-Ostrel-Proxy-Signing-Keys", "must-not-leak"}});
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts requests before each case, so that each case can check it sent exactly one.
    const size_t before = server_.requests().size();
    const ObjectRef object{.bucket = "bucket", .key = "a b"};
    const SigningCredentials credentials{.access_key = kAccessKey, .secret_key = kSecretKey};
    const Preconditions preconditions{.etag = c.etag == nullptr ? "" : c.etag,
                                      .last_modified_unix = c.last_modified};
    // A null etag selects DoFullObjectRequest; otherwise HEAD or GET selects the conditional head
    // or get request.
    Result<UpstreamResponse> response =
        c.etag == nullptr ? forwarder_->DoFullObjectRequest(Background(), object, credentials)
        : std::string_view(c.method) == "HEAD"
            ? forwarder_->DoConditionalHeadRequest(Background(), object, credentials, preconditions)
            : forwarder_->DoConditionalGetRequest(Background(), object, credentials, preconditions,
                                                  c.range);
    ASSERT_TRUE(response.has_value()) << response.error().What();
    EXPECT_EQ(response->status_code, 304);
    EXPECT_FALSE(response->headers.Has("X-Ostrel-Proxy-Signing-Keys"));
    ASSERT_EQ(server_.requests().size(), before + 1);
    const RawRequest up = server_.requests().back();
    EXPECT_EQ(up.method, c.method);
    // The key "a b" is escaped in the target, and all four cases use the same object.
    EXPECT_EQ(up.target, "/bucket/a%20b");
    // These requests have no body, so they are signed with UNSIGNED-PAYLOAD.
    EXPECT_EQ(up.Header("X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");
    for (const auto& [name, value] : c.want) {
      EXPECT_EQ(up.HasHeader(name), value != nullptr) << name;
      if (value) {
        EXPECT_EQ(up.Header(name), value);
      }
    }
    ExpectSignedByGateway(up);
  }
}

TEST_F(SigningForwarderTest, RequestWithCredsHandsTheAnswerBackUnread) {
  Answer([](RawHttpServer::Exchange& ex) { ex.Respond(200, "payload"); });
  ClientRequest client = SignClientRequest({.path = "/bucket/key"}, creds_);
  auto response = forwarder_->DoRequestWithCreds(Background(), client.request,
                                                 {.access_key = kAccessKey, .secret_key = kSecretKey});
  ASSERT_TRUE(response.has_value()) << response.error().What();
  EXPECT_EQ(response->status_code, 200);
  // The test relies on one Read returning all 7 bytes of "payload". The 32-byte buffer leaves room
  // for that.
  char buf[32];
  auto n = response->body->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "payload");
  ExpectSignedByGateway(OnlyUpstreamRequest());
}

// Passes everything on to `inner` and tells when the first body bytes reached it.
class SignallingWriter final : public http::ResponseWriter {
 public:
  explicit SignallingWriter(http::ResponseWriter& inner) : inner_(inner) {}
  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  Result<void> Write(std::span<const char> data) override {
    Result<void> written = inner_.Write(data);
    // Set only after the inner write returns, so a waiter finds the bytes already in the inner
    // writer.
    body_started.Set();
    return written;
  }
  Result<void> Flush() override { return inner_.Flush(); }
  bool Committed() const override { return inner_.Committed(); }
  int Status() const override { return inner_.Status(); }
  void Abort() override { inner_.Abort(); }

  Event body_started;

 private:
  http::ResponseWriter& inner_;
};

TEST_F(SigningForwarderTest, CancelledContextEndsAStalledTransfer) {
  Answer([](RawHttpServer::Exchange& ex) {
    ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nstart");
    // Keeps the connection open with 995 of the 1000 promised bytes still owed, until server_.Stop
    // releases it.
    ex.WaitUntilStopped();
  });
  ClientRequest client = SignClientRequest({.path = "/bucket/key"}, creds_);
  ContextPtr ctx = WithCancel(Background());
  RecordingWriter writer;
  SignallingWriter signalling(writer);
  auto forwarding = std::async(std::launch::async, [&] {
    return forwarder_->Forward(ctx, signalling, client.request);
  });
  // Cancelled only once the answer is being relayed, so the stall is in the body.
  ASSERT_TRUE(signalling.body_started.WaitFor(10s));
  ctx->Cancel();
  ASSERT_EQ(forwarding.wait_for(10s), std::future_status::ready) << "cancellation did not end it";
  EXPECT_FALSE(forwarding.get().has_value());  // after the status: returned, and the response aborted
  EXPECT_EQ(writer.Status(), 200);
  EXPECT_EQ(writer.body(), "start");
  EXPECT_TRUE(writer.aborted());
  // Stopping the server releases the handler, which is still blocked in WaitUntilStopped.
  server_.Stop();
}

TEST(SigningForwarderUnreachable, RefusedUpstreamFailsBeforeAnythingIsWritten) {
  ForwarderSettings settings;
  settings.credential_store = GatewayCredentials();
  // Nothing listens on port 1, so the connection is refused.
  settings.upstream_endpoint = "http://127.0.0.1:1";
  settings.region = "us-east-1";
  auto forwarder = NewForwarder(settings);
  ASSERT_TRUE(forwarder.has_value());
  ClientRequest client = SignClientRequest({.path = "/bucket/key"}, {kAccessKey, kSecretKey});
  RecordingWriter writer;
  Result<void> forwarded = (*forwarder)->Forward(Background(), writer, client.request);
  ASSERT_FALSE(forwarded.has_value());
  // A transport failure must not look like an authentication error, and nothing may be written
  // before it.
  EXPECT_EQ(AsAuthError(forwarded.error()), nullptr);
  EXPECT_FALSE(writer.Committed());
}

TEST(StripPresignParams, KeepsEverythingElseAsEncoded) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"uploads", "uploads"},
      {"X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=a%2Fb&X-Amz-Date=1&X-Amz-Expires=60"
       "&X-Amz-SignedHeaders=host&X-Amz-Signature=ff&X-Amz-Security-Token=t",
       ""},
      {"prefix=a%2Fb&x-amz-signature=ff&list-type=2", "prefix=a%2Fb&list-type=2"},
      {"X%2DAmz%2DDate=1&partNumber=2&&uploadId=u+1", "partNumber=2&uploadId=u+1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StripPresignParams(c.in), c.want) << c.in;
  }
}

TEST(NewForwarder, AProxySignerSelectsTransparentMode) {
  // No credential store is set, so only the proxy signer decides which mode is built.
  ForwarderSettings settings;
  settings.upstream_endpoint = "http://127.0.0.1:1";
  settings.proxy_signer = std::make_shared<auth::ProxySigner>("ak", "sk");
  auto transparent = NewForwarder(settings);  // needs no credential store
  ASSERT_TRUE(transparent.has_value()) << transparent.error().What();
  EXPECT_NE(dynamic_cast<TransparentForwarder*>(transparent->get()), nullptr);

  settings.proxy_signer = nullptr;
  EXPECT_FALSE(NewForwarder(settings).has_value());  // re-signing mode without credentials
  settings.credential_store = GatewayCredentials();
  auto signing = NewForwarder(settings);
  ASSERT_TRUE(signing.has_value()) << signing.error().What();
  EXPECT_NE(dynamic_cast<SigningForwarder*>(signing->get()), nullptr);
}

}  // namespace
}  // namespace kav::proxy
