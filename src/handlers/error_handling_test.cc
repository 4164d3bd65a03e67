// What the client sees when a proxy operation fails, before or after it committed the response.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <future>

#include "base/log.h"
#include "metrics/gateway_metrics.h"
#include "handlers/testing/fake_service.h"
#include "http/testing/raw_client.h"
#include "proxy/auth_error.h"

namespace kav::handlers {
namespace {

using http::testing::RawClient;
using http::testing::RawResponse;
using proxy::AuthErrorCode;
using testing::RunningFrontEnd;

// Collects log records for the duration of a test.
class LogCapture {
 public:
  LogCapture() {
    previous_ = log::SetSink([this](std::string_view record) {
      std::lock_guard lock(mu_);
      records_.emplace_back(record);
    });
  }
  ~LogCapture() { log::SetSink(previous_); }
  bool Contains(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const std::string& r : records_) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
  log::Sink previous_;
};

RawResponse Get(RunningFrontEnd& fe, const std::string& target, const std::string& headers = "") {
  RawClient client(fe.port());
  EXPECT_TRUE(client.Send("GET " + target + " HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n"));
  return client.ReadResponse();
}

TEST(ErrorHandling, AuthErrorsMapToTheirS3Codes) {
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
    fe.service().SetBehaviour([&](const std::string&, http::ResponseWriter& w, http::Request&) -> Result<void> {
      w.Header().Set("X-Before", "set but not committed");
      Error inner("signature check failed");
      return Fail(Wrap(proxy::NewAuthError(static_cast<AuthErrorCode>(c.code), inner), "forward"));
    });
    RawResponse r = Get(fe, "/b1k/key", "X-Request-ID: req-7\r\n");
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/xml");
    EXPECT_TRUE(r.body.starts_with("<Error><Code>" + c.want_code + "</Code><Message>")) << r.body;
    EXPECT_TRUE(r.body.ends_with("<Resource>/b1k/key</Resource><RequestId>req-7</RequestId></Error>")) << r.body;
  }
  EXPECT_TRUE(logs.Contains("\"message\":\"Auth error\""));
  EXPECT_TRUE(logs.Contains("\"s3_code\":\"SignatureDoesNotMatch\""));
}

TEST(ErrorHandling, OtherErrorsBeforeCommitAreInternalErrors) {
  RunningFrontEnd fe;
  fe.service().SetBehaviour([](const std::string&, http::ResponseWriter&, http::Request&) -> Result<void> {
    return Fail("upstream unreachable");
  });
  RawResponse r = Get(fe, "/b1k/key");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("<Code>InternalError</Code>"), std::string::npos);
}

TEST(ErrorHandling, ErrorsAfterCommitLeaveTheResponseAndAreLogged) {
  LogCapture logs;
  RunningFrontEnd fe;
  fe.service().SetBehaviour([](const std::string&, http::ResponseWriter& w, http::Request&) -> Result<void> {
    w.WriteHeader(200);
    return Fail(proxy::NewAuthError(AuthErrorCode::kErrCodeSignatureMismatch, Error("late")));
  });
  RawResponse r = Get(fe, "/b1k/key");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(logs.Contains("Error after response headers committed, cannot send error response"));
}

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
