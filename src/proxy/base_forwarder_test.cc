// What both forwarders share, against an upstream that shows what it received: when the response
// interceptor runs and what it sees, the records written to the log and the bytes counted.
#include "proxy/base_forwarder.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "proxy/testing/forwarder_testing.h"
#include "proxy/testing/observability_testing.h"
#include "support/raw_http_server.h"

namespace kav::proxy {
namespace {

using kav::testing::RawHttpServer;
using kav::testing::LogCapture;
using testing::MetricValue;
using testing::RecordingWriter;
using testing::StringBody;

// The wire name the fake upstream sends; the checks rely on it being the header the forwarder
// deletes.
constexpr const char* kSigningKeys = "X-Ostrel-Proxy-Signing-Keys";

// Region "us-east-1" and an idle-connection limit of 0. A creation failure fails the test with its
// message.
std::unique_ptr<BaseForwarder> NewBase(const std::string& endpoint) {
  auto base = BaseForwarder::Create(endpoint, "us-east-1", 0);
  EXPECT_TRUE(base.has_value()) << base.error().What();
  return std::move(*base);
}

// An empty body leaves content_length at its default and body null, so Send counts no request
// bytes for it. Any other body counts its size, e.g. "five!" counts 5.
upstream::UpstreamRequest Request(const std::string& method, const std::string& url,
                                  std::string body = "") {
  upstream::UpstreamRequest request;
  request.method = method;
  request.url = url;
  if (!body.empty()) {
    request.content_length = static_cast<int64_t>(body.size());
    request.body = std::make_unique<StringBody>(std::move(body));
  }
  return request;
}

// A client that goes away as soon as the body starts.
class FailingWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override { status_ = status; }
  // Every body write fails with "broken pipe", after WriteHeader has already committed the writer.
  // Relay's copy therefore fails at a point where an error reply is no longer possible.
  Result<void> Write(std::span<const char>) override { return Fail("broken pipe"); }
  Result<void> Flush() override { return {}; }
  bool Committed() const override { return status_ != 0; }
  int Status() const override { return status_; }
  // Only records the call, so tests can check that Relay aborted.
  void Abort() override { aborted_ = true; }
  bool aborted() const { return aborted_; }

 private:
  http::Headers headers_;
  int status_ = 0;
  bool aborted_ = false;
};

// Sends one request through each client-facing entry point. The interceptor must see exactly those
// three, in order, each with the client pointer passed in. The gateway's own requests must neither
// reach the interceptor nor carry the keys.
TEST(BaseForwarder, InterceptorSeesForwardedAnswersOnlyAndTheKeysNeverLeave) {
  RawHttpServer server([](RawHttpServer::Exchange& ex) {
    ex.Respond(200, "answer", {{kSigningKeys, "wrapped-keys"}});
  });
  std::unique_ptr<BaseForwarder> base = NewBase(server.url());
  struct Seen {
    const http::Request* client_request;
    std::string signing_keys;
  };
  std::vector<Seen> seen;
  base->SetResponseInterceptor([&](UpstreamResponse& response, const http::Request* client) {
    seen.push_back({client, std::string(response.headers.Get(kSigningKeys))});
    // This header must reach both the streamed client and the unread answer, which shows that the
    // interceptor's edits come before the headers are copied.
    response.headers.Set("X-Learned", "yes");
  });
  http::Request client;
  client.host = "bucket.gateway.test";
  const std::string url = server.url() + "/bucket/key";

  RecordingWriter streamed;
  ASSERT_TRUE(base->ExecuteAndStream(Background(), streamed, Request("GET", url), &client));
  EXPECT_EQ(streamed.body(), "answer");
  EXPECT_EQ(streamed.headers().Get("X-Learned"), "yes");
  EXPECT_FALSE(streamed.headers().Has(kSigningKeys));

  RecordingWriter captured_writer;
  // The null client request must reach the interceptor unchanged, checked as seen[1].
  auto captured = base->ExecuteAndCapture(Background(), captured_writer, Request("GET", url), nullptr);
  ASSERT_TRUE(captured.has_value()) << captured.error().What();
  EXPECT_FALSE(captured->headers.Has(kSigningKeys));
  EXPECT_FALSE(captured_writer.headers().Has(kSigningKeys));

  auto unread = base->ExecuteRequest(Background(), Request("GET", url), &client);
  ASSERT_TRUE(unread.has_value()) << unread.error().What();
  EXPECT_FALSE(unread->headers.Has(kSigningKeys));
  EXPECT_EQ(unread->headers.Get("X-Learned"), "yes");

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].client_request, &client);
  EXPECT_EQ(seen[1].client_request, nullptr);
  EXPECT_EQ(seen[2].client_request, &client);
  // The interceptor runs before the keys are removed, so each call saw the upstream's value.
  for (const Seen& s : seen) EXPECT_EQ(s.signing_keys, "wrapped-keys");  // it can learn them

  // The gateway's own requests are not a client's answers: no interceptor, and still no keys.
  const ObjectRef object{.bucket = "bucket", .key = "key"};
  const SigningCredentials credentials{.access_key = "ak", .secret_key = "sk"};
  auto revalidated =
      base->DoConditionalGetRequest(Background(), object, credentials, {.etag = "\"e\""}, "");
  ASSERT_TRUE(revalidated.has_value()) << revalidated.error().What();
  EXPECT_FALSE(revalidated->headers.Has(kSigningKeys));
  auto whole = base->DoFullObjectRequest(Background(), object, credentials);
  ASSERT_TRUE(whole.has_value()) << whole.error().What();
  EXPECT_FALSE(whole->headers.Has(kSigningKeys));
  // Still three: the conditional GET and the whole-object GET did not call the interceptor.
  EXPECT_EQ(seen.size(), 3u);
}

// A PUT with a client request and a GET without one. Both records need the decoded path without
// "?tagging". The host comes from the client or, when there is none, from the upstream. Status 207
// shows that the logged status is the upstream's.
TEST(BaseForwarder, LogsEachAnswerWithTheForwardedPathAndTheClientsHost) {
  RawHttpServer server([](RawHttpServer::Exchange& ex) { ex.Respond(207, "ok"); });
  std::unique_ptr<BaseForwarder> base = NewBase(server.url());
  http::Request client;
  client.host = "bucket.gateway.test";
  const std::string url = server.url() + "/bucket/a%20b%2Bc?tagging";
  LogCapture log;

  RecordingWriter with_client;
  ASSERT_TRUE(base->ExecuteAndStream(Background(), with_client, Request("PUT", url, "x"), &client));
  RecordingWriter without_client;
  ASSERT_TRUE(base->ExecuteAndCapture(Background(), without_client, Request("GET", url), nullptr));

  const auto records = log.WithMessage("Upstream response");
  ASSERT_EQ(records.size(), 2u);
  // The upstream's host:port, as LoggedUrlOf takes it from the forwarded URL.
  const std::string upstream_host = server.url().substr(std::string("http://").size());
  const char* methods[] = {"PUT", "GET"};
  const std::string hosts[] = {"bucket.gateway.test", upstream_host};
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(methods[i]);
    EXPECT_EQ(records[i].value("level", ""), "debug");
    EXPECT_EQ(records[i].value("method", ""), methods[i]);
    // "%20" decodes to a space and "%2B" to "+".
    EXPECT_EQ(records[i].value("path", ""), "/bucket/a b+c");  // decoded, without the query
    EXPECT_EQ(records[i].value("host", ""), hosts[i]);
    EXPECT_EQ(records[i].value("status", 0), 207);
    EXPECT_TRUE(records[i].contains("upstream_ms") && records[i]["upstream_ms"].is_number_integer());
  }
}

// The upstream refuses connections, so every send fails before an answer arrives. A forwarded
// request logs its method and decoded path. Each of the gateway's own requests logs its own
// message with the bucket and the raw key.
TEST(BaseForwarder, LogsFailuresWithTheirFields) {
  std::unique_ptr<BaseForwarder> base = NewBase(kav::testing::RefusingUrl());
  LogCapture log;
  // The URL goes through the signer's endpoint, the refusing address given to Create.
  const std::string url = base->signer().Endpoint() + "/bucket/a%20b";

  RecordingWriter writer;
  EXPECT_FALSE(base->ExecuteAndStream(Background(), writer, Request("DELETE", url), nullptr));
  // The failure came before Relay copied any headers or status, so the client can still get an
  // error reply.
  EXPECT_FALSE(writer.Committed());
  const auto forwarded = log.WithMessage("Failed to forward request");
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].value("level", ""), "error");
  EXPECT_EQ(forwarded[0].value("method", ""), "DELETE");
  EXPECT_EQ(forwarded[0].value("path", ""), "/bucket/a b");
  EXPECT_NE(forwarded[0].value("error", ""), "");

  const ObjectRef object{.bucket = "bucket", .key = "a b"};
  const SigningCredentials credentials{.access_key = "ak", .secret_key = "sk"};
  const Preconditions preconditions{.etag = "\"e\""};
  EXPECT_FALSE(base->DoConditionalGetRequest(Background(), object, credentials, preconditions, ""));
  EXPECT_FALSE(base->DoConditionalHeadRequest(Background(), object, credentials, preconditions));
  EXPECT_FALSE(base->DoFullObjectRequest(Background(), object, credentials));
  for (const char* message : {"Conditional GET failed", "Conditional HEAD failed", "Background fetch failed"}) {
    SCOPED_TRACE(message);
    const auto records = log.WithMessage(message);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value("level", ""), "error");
    EXPECT_EQ(records[0].value("bucket", ""), "bucket");
    EXPECT_EQ(records[0].value("key", ""), "a b");
    EXPECT_NE(records[0].value("error", ""), "");
  }
}

// The status is out when the client goes away: the stream ends with the error (the caller must not
// treat the operation as done) and the writer is aborted; the capture says it is incomplete.
TEST(BaseForwarder, ClientThatGoesAwayIsLoggedAndAbortsTheResponse) {
  RawHttpServer server([](RawHttpServer::Exchange& ex) { ex.Respond(200, "never delivered"); });
  std::unique_ptr<BaseForwarder> base = NewBase(server.url());
  LogCapture log;
  const std::string url = server.url() + "/bucket/key";

  FailingWriter streamed;
  Result<void> stream = base->ExecuteAndStream(Background(), streamed, Request("GET", url), nullptr);
  ASSERT_FALSE(stream.has_value());
  // The copy's own error reaches the stream's caller unchanged.
  EXPECT_EQ(stream.error().What(), "broken pipe");
  EXPECT_TRUE(streamed.aborted());
  FailingWriter captured_writer;
  auto captured = base->ExecuteAndCapture(Background(), captured_writer, Request("GET", url), nullptr);
  // Even though the copy failed, the capture is returned as a value; only complete reports the
  // failure.
  ASSERT_TRUE(captured.has_value()) << captured.error().What();
  EXPECT_FALSE(captured->complete);
  EXPECT_TRUE(captured_writer.aborted());

  // Each mode writes its own warning exactly once, carrying the writer's error.
  for (const char* message : {"Failed to copy response body to client", "Failed to fully capture response body"}) {
    SCOPED_TRACE(message);
    const auto records = log.WithMessage(message);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value("level", ""), "warn");
    EXPECT_EQ(records[0].value("error", ""), "broken pipe");
  }
}

// A capture keeps at most kMaxCapturedBody bytes: a longer answer still reaches the client whole,
// but its capture says it is not the whole body.
TEST(BaseForwarder, CaptureKeepsABoundedBody) {
  // Exactly kMaxCapturedBody bytes must still be complete, and one more byte cuts the capture.
  // Three times the limit checks that later pieces add nothing to the capture.
  struct Case {
    size_t size;
    bool want_complete;
  };
  const Case cases[] = {{kMaxCapturedBody, true}, {kMaxCapturedBody + 1, false}, {3 * kMaxCapturedBody, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // A new server and forwarder per case, so each answer has exactly c.size bytes.
    RawHttpServer server([&](RawHttpServer::Exchange& ex) { ex.Respond(200, std::string(c.size, 'c')); });
    std::unique_ptr<BaseForwarder> base = NewBase(server.url());
    const double out_before = MetricValue("kav_bytes_transferred_total{direction=\"out\"}");
    // The writer keeps only a byte count (body_bytes), so the client's side is checked by size
    // rather than content.
    RecordingWriter writer(/*keep_body=*/false);
    auto captured = base->ExecuteAndCapture(Background(), writer, Request("GET", server.url() + "/b/k"), nullptr);
    ASSERT_TRUE(captured.has_value()) << captured.error().What();
    EXPECT_EQ(captured->complete, c.want_complete);
    EXPECT_EQ(captured->body, std::string(std::min(c.size, kMaxCapturedBody), 'c'));
    // The client gets every byte even when the capture stops at the limit.
    EXPECT_EQ(writer.body_bytes(), c.size);
    EXPECT_FALSE(writer.aborted());
    // Outgoing bytes come from tee.offered, so the whole body counts, not just the captured part.
    EXPECT_EQ(MetricValue("kav_bytes_transferred_total{direction=\"out\"}") - out_before,
              static_cast<double>(c.size));
  }
}

// Three PATCH requests, one per entry point, with bodies of 5, 7 and 5 bytes, then a fourth to a
// refusing upstream. The upstream answers with a 12-byte body.
TEST(BaseForwarder, CountsBytesAndUpstreamRequests) {
  RawHttpServer server([](RawHttpServer::Exchange& ex) { ex.Respond(200, "twelve bytes"); });
  std::unique_ptr<BaseForwarder> base = NewBase(server.url());
  const std::string url = server.url() + "/bucket/key";
  const std::string patch_count = "kav_upstream_request_duration_seconds_count{method=\"PATCH\"}";
  const double in_before = MetricValue("kav_bytes_transferred_total{direction=\"in\"}");
  const double out_before = MetricValue("kav_bytes_transferred_total{direction=\"out\"}");
  const double patches_before = MetricValue(patch_count);
  const double errors_before = MetricValue("kav_upstream_errors_total{method=\"PATCH\"}");

  RecordingWriter streamed;
  ASSERT_TRUE(base->ExecuteAndStream(Background(), streamed, Request("PATCH", url, "five!"), nullptr));
  RecordingWriter captured;
  ASSERT_TRUE(base->ExecuteAndCapture(Background(), captured, Request("PATCH", url, "seven!!"), nullptr));
  auto unread = base->ExecuteRequest(Background(), Request("PATCH", url, "three"), nullptr);
  ASSERT_TRUE(unread.has_value());

  // "three" is 5 bytes long, so incoming bytes grow by 5 + 7 + 5 = 17.
  EXPECT_EQ(MetricValue("kav_bytes_transferred_total{direction=\"in\"}") - in_before, 5 + 7 + 5);
  // Only what went to a client counts as out; the unread answer went nowhere yet.
  EXPECT_EQ(MetricValue("kav_bytes_transferred_total{direction=\"out\"}") - out_before, 12 + 12);
  // Each send adds one to the duration count; none of these three is an error.
  EXPECT_EQ(MetricValue(patch_count) - patches_before, 3);
  EXPECT_EQ(MetricValue("kav_upstream_errors_total{method=\"PATCH\"}"), errors_before);

  // A refused send still adds one duration count and one error for its method.
  std::unique_ptr<BaseForwarder> refused = NewBase(kav::testing::RefusingUrl());
  EXPECT_FALSE(refused->ExecuteRequest(Background(), Request("PATCH", refused->signer().Endpoint() + "/b/k"),
                                       nullptr));
  EXPECT_EQ(MetricValue("kav_upstream_errors_total{method=\"PATCH\"}") - errors_before, 1);
  EXPECT_EQ(MetricValue(patch_count) - patches_before, 4);
}

}  // namespace
}  // namespace kav::proxy
