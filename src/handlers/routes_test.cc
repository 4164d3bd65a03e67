// The route table driven over real sockets: which operation each request reaches, and the replies
// the front end makes itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handlers/testing/fake_service.h"
#include "http/testing/raw_client.h"
#include "support/log_capture.h"

namespace kav::handlers {
namespace {

using http::testing::RawClient;
using http::testing::RawResponse;
using kav::testing::LogCapture;
using testing::RunningFrontEnd;

// One reply together with the service calls recorded while it was handled.
struct Exchange {
  RawResponse response;
  std::vector<testing::Call> calls;
};

// Each request uses a fresh connection. The recorded calls are cleared first, so the calls
// returned belong to this request alone. Content-Length is added only for a non-empty body, so
// callers that need "Content-Length: 0" pass it in headers.
Exchange Send(RunningFrontEnd& fe, const std::string& method, const std::string& target,
              const std::string& headers = "", const std::string& body = "") {
  fe.service().ClearCalls();
  RawClient client(fe.port());
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  EXPECT_TRUE(client.Send(request));
  Exchange e;
  // A HEAD reply carries no body, so the reader must not wait for one.
  e.response = client.ReadResponse(method == "HEAD");
  e.calls = fe.service().Calls();
  return e;
}

std::string CodeOf(const RawResponse& r) {
  // Returns the text between the first "<Code>" and "</Code>" (6 is the length of "<Code>"), or ""
  // when the body has no "<Code>".
  size_t b = r.body.find("<Code>"), e = r.body.find("</Code>");
  return b == std::string::npos ? "" : r.body.substr(b + 6, e - b - 6);
}

// Each case sends one request and checks the status and the one service operation it reached, or
// that no operation ran when want_operation is "".
TEST(Routes, EachRequestReachesItsOperation) {
  struct Case {
    std::string method, target, headers;
    std::string want_operation;  // "" when the service is not called
    int want_status;
  };
  // Sent with the PUT cases so that the plain PUT path gets past the length check with no body.
  const std::string len = "Content-Length: 0\r\n";
  const Case cases[] = {
      // Multipart completion: uploadId without partNumber (or with an empty one) only.
      {"POST", "/b1k/k?uploadId=u1", "", "CompleteMultipartUpload", 200},
      {"POST", "/b1k/k?uploadId=u1&partNumber=", "", "CompleteMultipartUpload", 200},
      {"POST", "/b1k/k?uploadId=u1&partNumber=3", "", "Passthrough", 200},
      {"PUT", "/b1k/k?uploadId=u1&partNumber=3", len, "Passthrough", 200},
      {"GET", "/b1k/k?uploadId=u1", "", "Passthrough", 200},
      {"DELETE", "/b1k/k?uploadId=u1", "", "Passthrough", 200},
      {"POST", "/b1k/k?uploads", "", "Passthrough", 200},
      {"PUT", "/b1k/k?uploads", len, "PutObject", 200},  // uploads takes POST only
      {"GET", "/b1k/k?tagging", "", "Passthrough", 200},
      {"PUT", "/b1k/k?tagging", len, "Passthrough", 200},
      {"GET", "/b1k/k?acl", "", "Passthrough", 200},
      {"GET", "/b1k/k?versionId=3", "", "GetObject", 200},
      {"GET", "/b1k/k", "", "GetObject", 200},
      {"HEAD", "/b1k/k", "", "HeadObject", 200},
      {"PUT", "/b1k/k", len, "PutObject", 200},
      {"PUT", "/b1k/k", "X-Amz-Copy-Source: /src/k\r\n", "CopyObject", 200},  // no length needed
      {"DELETE", "/b1k/k", "", "DeleteObject", 200},
      {"POST", "/b1k/k", "", "", 405},
      // Buckets.
      {"GET", "/b1k?uploads", "", "Passthrough", 200},
      {"GET", "/b1k?list-type=2", "", "Passthrough", 200},
      {"GET", "/b1k?list-type=1", "", "Passthrough", 200},  // the plain bucket route
      {"GET", "/b1k?versioning", "", "Passthrough", 200},
      {"PUT", "/b1k?lifecycle", "", "Passthrough", 200},
      {"DELETE", "/b1k?policy", "", "Passthrough", 200},
      {"GET", "/b1k?cors", "", "Passthrough", 200},
      {"GET", "/b1k?tagging", "", "Passthrough", 200},
      {"POST", "/b1k?delete", "", "DeleteObjects", 200},
      {"POST", "/b1k/?delete", "", "DeleteObjects", 200},
      {"POST", "/b1k", "", "", 405},  // POST without delete
      {"PUT", "/b1k", "", "Passthrough", 200},
      {"HEAD", "/b1k/", "", "Passthrough", 200},
      {"GET", "/b1k/?list-type=2&prefix=a", "", "Passthrough", 200},
      {"GET", "/", "", "Passthrough", 200},
      {"PUT", "/", "", "", 405},
      // Service endpoints and their look-alikes.
      {"GET", "/health", "", "", 200},
      {"HEAD", "/health", "", "Passthrough", 200},  // a HEAD of the bucket "health"
      {"GET", "/metrics", "", "", 200},
      {"GET", "/metrics/", "", "Passthrough", 200},  // a listing of the bucket "metrics"
      {"GET", "/debug/pprof/", "", "GetObject", 200},  // profiling off: an object of bucket "debug"
      {"GET", "//k", "", "", 404},
  };
  // One front end serves every case; Send clears the recorded calls between them.
  RunningFrontEnd fe;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Exchange e = Send(fe, c.method, c.target, c.headers);
    EXPECT_EQ(e.response.status, c.want_status);
    if (c.want_operation.empty()) {
      EXPECT_TRUE(e.calls.empty());
    } else {
      ASSERT_EQ(e.calls.size(), 1u);
      EXPECT_EQ(e.calls[0].operation, c.want_operation);
    }
    // The router writes the 405 status alone, with no body.
    if (c.want_status == 405) {
      EXPECT_EQ(e.response.body, "");
    }
  }
}

// The path is matched without cleaning, so doubled slashes, dot segments and a trailing slash
// reach the service unchanged. For example, "/b1k/dir/" is the object "dir/" and "/b1k//lead" is
// the object "/lead".
TEST(Routes, KeysReachTheServiceUnchanged) {
  RunningFrontEnd fe;
  for (std::string path : {"/b1k/x//y", "/b1k/a/../b", "/b1k/dir/", "/b1k//lead"}) {
    SCOPED_TRACE(path);
    Exchange e = Send(fe, "GET", path);
    ASSERT_EQ(e.calls.size(), 1u);
    EXPECT_EQ(e.calls[0].operation, "GetObject");
    EXPECT_EQ(e.calls[0].path, path);
  }
}

TEST(Routes, NotFoundAndHealthReplies) {
  RunningFrontEnd fe;
  // "//" has an empty first segment, so it matches no pattern route and no exact one, which gives
  // the plain-text 404.
  Exchange missing = Send(fe, "GET", "//");
  EXPECT_EQ(missing.response.status, 404);
  EXPECT_EQ(missing.response.body, "404 page not found");
  EXPECT_EQ(missing.response.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  Exchange health = Send(fe, "GET", "/health");
  EXPECT_EQ(health.response.body, "OK");
  // The health reply sets no Content-Type, unlike the 404 and metrics replies.
  EXPECT_FALSE(health.response.headers.Has("Content-Type"));
  Exchange metrics = Send(fe, "GET", "/metrics");
  EXPECT_NE(metrics.response.body.find("kav_active_connections"), std::string::npos);
  EXPECT_EQ(metrics.response.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
}

TEST(Routes, BucketLocationIsAnsweredLocally) {
  RunningFrontEnd fe;
  // Both the bare "?location" and the blank "?location=" take the local location route, and
  // neither calls the service.
  for (std::string target : {"/b1k?location", "/b1k/?location="}) {
    SCOPED_TRACE(target);
    Exchange e = Send(fe, "GET", target);
    EXPECT_EQ(e.response.status, 200);
    EXPECT_TRUE(e.calls.empty());
    EXPECT_EQ(e.response.headers.Get("Content-Type"), "application/xml");
    EXPECT_EQ(e.response.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><LocationConstraint "
              "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">eu-test-1</LocationConstraint>");
  }
  // An uppercase name fails the bucket check before any location reply is built.
  EXPECT_EQ(CodeOf(Send(fe, "GET", "/Bad?location").response), "InvalidBucketName");
}

// Each name is tried as a bucket path, a bucket-slash path and an object path. Each failure must
// give a 400 InvalidBucketName naming the request target, with no service call and exactly one
// debug log record.
TEST(Routes, BucketNamesAreChecked) {
  struct Case {
    std::string bucket;
    std::string want_problem;  // the debug record of the first failing test; "" when valid
  };
  const std::string length = "Bucket name length invalid", format = "Bucket name format invalid";
  const std::string dots = "Bucket name contains consecutive dots";
  const std::string dot_dash = "Bucket name contains invalid dot-dash pattern";
  // Length is checked first, so "Ab" (2 characters) is reported for its length, not its capital,
  // while "Abc" reaches the format check. 63 characters pass and 64 fail.
  const Case cases[] = {
      {"ab", length},    {std::string(64, 'a'), length}, {std::string(63, 'a'), ""},
      {"Ab", length},    {"Abc", format},                {"a.-b", dot_dash},  {"a-.b", dot_dash},
      {"a..b", dots},    {"-ab", format},                {"ab-", format},
      {"a_b", format},   {"192.168.1.1", ""},            {"abc", ""},
      {"a-b.c", ""},
  };
  RunningFrontEnd fe;
  for (const Case& c : cases) {
    for (std::string target : {"/" + c.bucket, "/" + c.bucket + "/", "/" + c.bucket + "/key"}) {
      SCOPED_TRACE(target);
      // A fresh capture for each target, so records from earlier targets are not counted.
      LogCapture logs;
      Exchange e = Send(fe, "GET", target);
      if (c.want_problem.empty()) {
        EXPECT_EQ(e.response.status, 200);
        EXPECT_EQ(e.calls.size(), 1u);
        continue;
      }
      EXPECT_EQ(e.response.status, 400);
      EXPECT_EQ(CodeOf(e.response), "InvalidBucketName");
      EXPECT_NE(e.response.body.find("<Resource>" + target + "</Resource>"), std::string::npos);
      EXPECT_TRUE(e.calls.empty());
      std::vector<nlohmann::json> records = logs.WithMessage(c.want_problem);
      ASSERT_EQ(records.size(), 1u) << logs.All();
      EXPECT_EQ(records[0]["level"], "debug");
      EXPECT_EQ(records[0]["bucket"], c.bucket);
    }
  }
}

TEST(Routes, UploadLengthsAreChecked) {
  struct Case {
    std::string name, headers;
    std::string want_code;  // "" when the upload goes on
  };
  const std::string streaming = "X-Amz-Content-Sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD\r\n";
  const std::string trailer = "X-Amz-Content-Sha256: STREAMING-UNSIGNED-PAYLOAD-TRAILER\r\n";
  // The decoded-length header is required for the signed streaming name and its trailer variant.
  // It is read as a non-negative decimal that fits in 64 signed bits, so -1, 1e3 and
  // 9223372036854775808 (one past the largest such value) are rejected and "+7" is taken. Only the
  // first X-Amz-Content-Sha256 header is used.
  const Case cases[] = {
      {"plain length", "Content-Length: 0\r\n", ""},
      {"chunked without streaming name", "Transfer-Encoding: chunked\r\n", "MissingContentLength"},
      {"no length at all", "", "MissingContentLength"},
      {"streaming without decoded length", streaming + "Content-Length: 0\r\n", "MissingContentLength"},
      {"streaming with decoded length", streaming + "X-Amz-Decoded-Content-Length: 5\r\nContent-Length: 0\r\n", ""},
      {"trailer variant", trailer + "X-Amz-Decoded-Content-Length: 5\r\nContent-Length: 0\r\n", ""},
      {"decoded length -1", streaming + "X-Amz-Decoded-Content-Length: -1\r\nContent-Length: 0\r\n",
       "BadContentLength"},
      {"decoded length 1e3", streaming + "X-Amz-Decoded-Content-Length: 1e3\r\nContent-Length: 0\r\n",
       "BadContentLength"},
      {"decoded length past 64 bits",
       streaming + "X-Amz-Decoded-Content-Length: 9223372036854775808\r\nContent-Length: 0\r\n", "BadContentLength"},
      {"decoded length +7", streaming + "X-Amz-Decoded-Content-Length: +7\r\nContent-Length: 0\r\n", ""},
      {"other streaming names use Content-Length",
       "X-Amz-Content-Sha256: STREAMING-UNSIGNED-PAYLOAD\r\nContent-Length: 0\r\n", ""},
      {"the first sha header counts",
       "X-Amz-Content-Sha256: UNSIGNED-PAYLOAD\r\n" + streaming + "Content-Length: 0\r\n", ""},
  };
  RunningFrontEnd fe;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string headers = c.headers;
    std::string body_tail;
    // A chunked request gets its terminating zero-size chunk so that the request is complete on
    // the wire.
    if (c.headers.find("chunked") != std::string::npos) body_tail = "0\r\n\r\n";
    fe.service().ClearCalls();
    // A raw client rather than Send, so that no Content-Length is added behind the case's own
    // headers.
    RawClient client(fe.port());
    ASSERT_TRUE(client.Send("PUT /b1k/k HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n" + body_tail));
    RawResponse r = client.ReadResponse();
    if (c.want_code.empty()) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(fe.service().Calls().size(), 1u);
    } else {
      EXPECT_EQ(CodeOf(r), c.want_code);
      // A missing length is answered with 411, and a malformed one with 400.
      EXPECT_EQ(r.status, c.want_code == "MissingContentLength" ? 411 : 400);
      EXPECT_TRUE(fe.service().Calls().empty());
    }
  }
}

}  // namespace
}  // namespace kav::handlers
