// What the client sees when a proxy operation fails, before or after it committed the response.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <functional>
#include <future>

#include "auth/auth_error.h"
#include "handlers/testing/fake_service.h"
#include "http/testing/raw_client.h"
#include "metrics/gateway_metrics.h"
#include "support/log_capture.h"

namespace kav::handlers {
namespace {

using http::testing::RawClient;
using http::testing::RawResponse;
using auth::AuthErrorCode;
using kav::testing::LogCapture;
using testing::RunningFrontEnd;

// Sends one GET with Host plus any extra header lines (each ending in CRLF) and reads the reply. A
// failed send is recorded as a test failure, but the read still runs.
RawResponse Get(RunningFrontEnd& fe, const std::string& target, const std::string& headers = "") {
  RawClient client(fe.port());
  EXPECT_TRUE(client.Send("GET " + target + " HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n"));
  return client.ReadResponse();
}

TEST(ErrorHandling, AuthErrorsMapToTheirS3Codes) {
  // Each row pairs an AuthErrorCode value with the status and S3 code it must map to. The value 17
  // lies outside the enumeration and must fall to InternalError.
  struct Case {
    int code;  // AuthErrorCode value, also outside the enumeration
    int want_status;
    std::string want_code;
  };
  const Case cases[] = {
      {0, 403, "SignatureDoesNotMatch"},     {1, 403, "InvalidAccessKeyId"},
      {2, 403, "AccessDenied"},              {3, 400, "AuthorizationHeaderMalformed"},
      {4, 500, "InternalError"},             {17, 500, "InternalError"},
  };
  LogCapture logs;
  RunningFrontEnd fe;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_code);
    // Sets a header it never commits and returns an auth error wrapped once, so the mapping has to
    // find the AuthError inside the chain.
    fe.service().SetBehaviour([&](const std::string&, http::ResponseWriter& w, http::Request&) -> Result<void> {
      w.Header().Set("X-Before", "set but not committed");
      Error inner("signature check failed");
      return Fail(Wrap(auth::NewAuthError(static_cast<AuthErrorCode>(c.code), inner), "forward"));
    });
    // The X-Request-ID value is expected back as the RequestId element, and the path as the
    // Resource element.
    RawResponse r = Get(fe, "/b1k/key", "X-Request-ID: req-7\r\n");
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/xml");
    EXPECT_TRUE(r.body.starts_with("<Error><Code>" + c.want_code + "</Code><Message>")) << r.body;
    EXPECT_TRUE(r.body.ends_with("<Resource>/b1k/key</Resource><RequestId>req-7</RequestId></Error>")) << r.body;
  }
  // One warning per case, six in all, in case order: index 0 is SignatureDoesNotMatch and index 4
  // is the internal code.
  std::vector<nlohmann::json> warnings = logs.WithMessage("Auth error");
  ASSERT_EQ(warnings.size(), std::size(cases));
  EXPECT_EQ(warnings[0]["level"], "warn");
  // The logged error is the text of the whole chain, including the wrapper's "forward" prefix.
  EXPECT_EQ(warnings[0]["error"], "forward: signature check failed");
  EXPECT_EQ(warnings[0]["path"], "/b1k/key");
  EXPECT_EQ(warnings[0]["s3_code"], "SignatureDoesNotMatch");
  EXPECT_EQ(warnings[4]["s3_code"], "InternalError");
}

// A plain error with no AuthError in its chain must become 500 InternalError.
TEST(ErrorHandling, OtherErrorsBeforeCommitAreInternalErrors) {
  RunningFrontEnd fe;
  fe.service().SetBehaviour([](const std::string&, http::ResponseWriter&, http::Request&) -> Result<void> {
    return Fail("upstream unreachable");
  });
  RawResponse r = Get(fe, "/b1k/key");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("<Code>InternalError</Code>"), std::string::npos);
}

// Headers the operation set for the answer it meant to give must not describe the error document:
// a Content-Encoding, for one, would make the client fail to read it.
TEST(ErrorHandling, HeadersOfTheFailedOperationAreNotInTheErrorReply) {
  RunningFrontEnd fe;
  // Sets entity headers and a Content-Length of 100 before failing; none of them may describe the
  // error reply.
  fe.service().SetBehaviour([](const std::string&, http::ResponseWriter& w, http::Request&) -> Result<void> {
    w.Header().Set("Content-Encoding", "gzip");
    w.Header().Set("Content-Range", "bytes 0-99/1000");
    w.Header().Set("ETag", "\"abc\"");
    w.Header().Set("Content-Length", "100");
    return Fail("cache read failed");
  });
  RawResponse r = Get(fe, "/b1k/key");
  EXPECT_EQ(r.status, 500);
  for (const char* name : {"Content-Encoding", "Content-Range", "ETag"}) EXPECT_FALSE(r.headers.Has(name)) << name;
  // Content-Length must match the error body, not the 100 the operation set.
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(r.body.size()));
  EXPECT_TRUE(r.body.starts_with("<Error><Code>InternalError</Code>")) << r.body;
}

// After the status went out no error reply is possible; what was sent must not pass for a whole
// answer either: the transfer breaks off (no last chunk, fewer bytes than declared) and the
// connection closes.
TEST(ErrorHandling, ErrorsAfterCommitBreakTheTransferAndAreLogged) {
  struct Case {
    std::string name;
    std::function<void(http::ResponseWriter&)> commit;
    std::string want_failure;  // how the client's read of the reply ends
  };
  // Each case commits the response differently. want_failure is the message of the runtime_error
  // that ReadResponse throws when the transfer breaks.
  const Case cases[] = {
      {"status written", [](http::ResponseWriter& w) { w.WriteHeader(200); },
       "connection ended inside a chunk size"},
      // A flush sends the status 200 of its own: the response is as committed as by WriteHeader.
      {"flushed without a status", [](http::ResponseWriter& w) { (void)w.Flush(); },
       "connection ended inside a chunk size"},
      {"part of the body written",
       [](http::ResponseWriter& w) {
         w.WriteHeader(200);
         (void)w.WriteString("partial");
       },
       "connection ended inside a chunk size"},
      {"fewer bytes than declared",
       [](http::ResponseWriter& w) {
         // With a declared length the body is not chunked, so the break shows as a body shorter
         // than the 100 bytes announced.
         w.Header().Set("Content-Length", "100");
         w.WriteHeader(200);
         (void)w.WriteString("partial");
       },
       "connection ended inside a body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log capture and front end for each case keep the count of exactly one warning per
    // case.
    LogCapture logs;
    RunningFrontEnd fe;
    fe.service().SetBehaviour([&](const std::string&, http::ResponseWriter& w, http::Request&) -> Result<void> {
      c.commit(w);
      // An auth error, so the case also proves that after commit neither the auth mapping nor its
      // "Auth error" log runs.
      return Fail(auth::NewAuthError(AuthErrorCode::kErrCodeSignatureMismatch, Error("late")));
    });
    RawClient client(fe.port());
    ASSERT_TRUE(client.Send("GET /b1k/key HTTP/1.1\r\nHost: h\r\n\r\n"));
    // Stays empty if the read completes, and the comparison with want_failure then fails.
    std::string failure;
    try {
      client.ReadResponse();
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, c.want_failure);
    std::vector<nlohmann::json> warnings =
        logs.WithMessage("Error after response headers committed, cannot send error response");
    ASSERT_EQ(warnings.size(), 1u) << logs.All();
    EXPECT_EQ(warnings[0]["level"], "warn");
    // Only the inner message is logged, since this error is not wrapped.
    EXPECT_EQ(warnings[0]["error"], "late");
    EXPECT_EQ(warnings[0]["path"], "/b1k/key");
    EXPECT_TRUE(logs.WithMessage("Auth error").empty());
  }
}

// Samples the gauge inside the operation and again after the reply: it must be exactly one higher
// during the route and back to its prior value afterwards.
TEST(ErrorHandling, ActiveConnectionsGaugeCoversTheRouteOnly) {
  RunningFrontEnd fe;
  std::promise<double> during;
  fe.service().SetBehaviour([&](const std::string&, http::ResponseWriter& w, http::Request&) -> Result<void> {
    during.set_value(metrics::ActiveConnections().Value());
    return w.WriteString("x");
  });
  double before = metrics::ActiveConnections().Value();
  Get(fe, "/b1k/key");
  EXPECT_EQ(during.get_future().get(), before + 1);
  EXPECT_EQ(metrics::ActiveConnections().Value(), before);
}

}  // namespace
}  // namespace kav::handlers
