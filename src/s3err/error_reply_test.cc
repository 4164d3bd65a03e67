/*
 * Checks the reply writers against a recording response writer: every table code with its status
 * and message, codes outside the table, which optional elements appear, how paths, request IDs,
 * codes and messages are escaped, and what gets logged, including a failed body write. Each case
 * builds a request with RequestFor, writes through the public functions and compares the whole
 * body byte for byte.
 */
#include "s3err/error_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace kav::s3err {
namespace {

// Records what a handler wrote; can be told to fail its writes like a client that went away.
class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  // Keeps only the first status, as a writer whose headers are already sent would, so a later call
  // cannot mask the first.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Result<void> Write(std::span<const char> data) override {
    // A body write without a prior WriteHeader commits status 200.
    if (status_ == 0) status_ = 200;
    // The status stays recorded even when the write fails, which the logging test relies on.
    if (fail_writes) return Fail("write tcp: broken pipe");
    body.append(data.data(), data.size());
    return {};
  }
  Result<void> Flush() override { return {}; }
  bool Committed() const override { return status_ != 0; }
  int Status() const override { return status_; }

  std::string body;
  bool fail_writes = false;
  http::Headers headers_;

 private:
  int status_ = 0;
};

using kav::testing::LogCapture;

http::Request RequestFor(std::string path, std::string request_id = "") {
  http::Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.raw_path = r.path;
  // The header is added only for a non-empty ID, so an empty ID stands for a request without
  // X-Request-ID, and the reply then has no RequestId element.
  if (!request_id.empty()) r.headers.Add("X-Request-ID", request_id);
  return r;
}

TEST(WriteError, EveryCodeOfTheTable) {
  struct Case {
    ErrorCode code;
    int status;
    std::string_view message;
  };
  // The lowercase "accessdenied" ends at 500 with the generic message, showing that Lookup matches
  // case-sensitively while the code itself is echoed unchanged in Code.
  const Case cases[] = {
      {"AccessDenied", 403, "Access Denied"},
      {"BucketNotEmpty", 409, "The bucket you tried to delete is not empty"},
      {"BucketAlreadyExists", 409, "The requested bucket name is not available"},
      {"BucketAlreadyOwnedByYou", 409, "Your previous request to create the named bucket succeeded"},
      {"NoSuchBucket", 404, "The specified bucket does not exist"},
      {"NoSuchKey", 404, "The specified key does not exist"},
      {"NoSuchUpload", 404, "The specified multipart upload does not exist"},
      {"InvalidAccessKeyId", 403, "The AWS access key ID you provided does not exist in our records"},
      {"SignatureDoesNotMatch", 403,
       "The request signature we calculated does not match the signature you provided"},
      {"InvalidBucketName", 400, "The specified bucket is not valid"},
      {"InvalidObjectName", 400, "Object name is not valid"},
      {"InvalidPart", 400, "One or more of the specified parts could not be found"},
      {"InvalidPartNumber", 400, "The part number you specified is not valid"},
      {"InvalidPartOrder", 400, "The list of parts was not in ascending order"},
      {"InternalError", 500, "We encountered an internal error. Please try again."},
      {"MalformedXML", 400, "The XML you provided was not well-formed"},
      {"MethodNotAllowed", 405, "The specified method is not allowed against this resource"},
      {"NotImplemented", 501, "A header you provided implies functionality that is not implemented"},
      {"RequestTimeout", 400,
       "Your socket connection to the server was not read from or written to within the timeout period"},
      {"ServiceUnavailable", 503, "Service is unable to handle request"},
      {"SlowDown", 503, "Please reduce your request rate"},
      {"InvalidRequest", 400, "Invalid Request"},
      {"MissingContentLength", 411, "You must provide the Content-Length HTTP header"},
      {"IncompleteBody", 400,
       "You did not provide the number of bytes specified by the Content-Length HTTP header"},
      {"InvalidRange", 416, "The requested range is not satisfiable"},
      {"AuthorizationHeaderMalformed", 400, "The authorization header is malformed"},
      {"InvalidArgument", 400, "Invalid argument"},
      {"BadContentLength", 400, "The Content-Length you specified is invalid"},
      // Outside the table: status 500, the code kept, a generic message.
      {"NoSuchThing", 500, "Internal Server Error"},
      {"accessdenied", 500, "Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    RecordingWriter w;
    WriteError(w, RequestFor("/bucket/key", "req-1"), c.code);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/xml");
    std::string want = "<Error><Code>" + std::string(c.code) + "</Code><Message>" + std::string(c.message) +
                       "</Message><Resource>/bucket/key</Resource><RequestId>req-1</RequestId></Error>";
    EXPECT_EQ(w.body, want);
    // Content-Length is compared with the expected body's byte size, so the header must count
    // exactly the bytes that were written.
    EXPECT_EQ(w.Header().Get("Content-Length"), std::to_string(want.size()));
  }
}

TEST(WriteError, OptionalElementsAndEscaping) {
  struct Case {
    std::string path;
    std::string request_id;
    std::string_view want;
  };
  // An empty path drops Resource while "/" keeps it; an empty ID drops RequestId; & < > " ' in
  // both path and ID become entities.
  const Case cases[] = {
      {"/ab/k", "",
       "<Error><Code>InvalidBucketName</Code><Message>The specified bucket is not valid</Message>"
       "<Resource>/ab/k</Resource></Error>"},
      {"/", "",
       "<Error><Code>InvalidBucketName</Code><Message>The specified bucket is not valid</Message>"
       "<Resource>/</Resource></Error>"},
      {"", "r",
       "<Error><Code>InvalidBucketName</Code><Message>The specified bucket is not valid</Message>"
       "<RequestId>r</RequestId></Error>"},
      {"/b/<a&b>\"c'", "<id&>",
       "<Error><Code>InvalidBucketName</Code><Message>The specified bucket is not valid</Message>"
       "<Resource>/b/&lt;a&amp;b&gt;&#34;c&#39;</Resource><RequestId>&lt;id&amp;&gt;</RequestId></Error>"},
      // Line breaks stay visible; bytes that XML cannot carry become U+FFFD.
      {"/b/a\tb\nc\rd", "",
       "<Error><Code>InvalidBucketName</Code><Message>The specified bucket is not valid</Message>"
       "<Resource>/b/a&#x9;b&#xA;c&#xD;d</Resource></Error>"},
      {"/b/\x01\xff\xc3(\xc3\xbc", "",
       "<Error><Code>InvalidBucketName</Code><Message>The specified bucket is not valid</Message>"
       "<Resource>/b/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD(\xc3\xbc</Resource></Error>"},
  };
  // In the last case \x01 is not an XML character, \xff cannot start a UTF-8 sequence and \xc3 is
  // followed by '(' instead of a continuation byte, so each gives one U+FFFD; '(' and the valid
  // two-byte sequence after it pass unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingWriter w;
    WriteError(w, RequestFor(c.path, c.request_id), kInvalidBucketName);
    EXPECT_EQ(w.Status(), 400);
    EXPECT_EQ(w.body, c.want);
  }
}

TEST(WriteErrorWithMessage, MessageAndCodeAreEscapedToo) {
  RecordingWriter w;
  // The code is outside the table, hence 500, and it is escaped like the message because
  // AppendElement escapes every element's text.
  WriteErrorWithMessage(w, RequestFor("/b"), "Odd<Code>", "size > limit & \"quoted\"");
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.body,
            "<Error><Code>Odd&lt;Code&gt;</Code><Message>size &gt; limit &amp; &#34;quoted&#34;</Message>"
            "<Resource>/b</Resource></Error>");
}

TEST(WriteErrorWithMessage, LogsTheReplyAndAFailedWrite) {
  LogCapture logs;
  RecordingWriter w;
  w.fail_writes = true;
  // With fail_writes set, the status is still recorded as 404 because WriteHeader comes before the
  // failing Write; the log must hold the debug record of the reply and an error-level record
  // carrying the write error.
  WriteErrorWithMessage(w, RequestFor("/b/k"), kNoSuchKey, "gone");
  EXPECT_EQ(w.Status(), 404);
  std::string all = logs.All();
  EXPECT_NE(all.find("\"message\":\"S3 error response\",\"status\":404,\"code\":\"NoSuchKey\","
                     "\"message\":\"gone\",\"path\":\"/b/k\""),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("\"level\":\"error\""), std::string::npos) << all;
  EXPECT_NE(all.find("\"message\":\"Failed to encode error response\",\"error\":\"write tcp: broken pipe\""),
            std::string::npos)
      << all;
}

TEST(WriteInternalError, LogsTheCauseAndAnswers500) {
  LogCapture logs;
  RecordingWriter w;
  // The wrapped text "upstream: connection refused" must reach the log, while the body keeps only
  // the generic InternalError message; RequestId is absent because the request has no
  // X-Request-ID.
  WriteInternalError(w, RequestFor("/b/k"), Wrap(Error("connection refused"), "upstream"));
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.body,
            "<Error><Code>InternalError</Code><Message>We encountered an internal error. Please try "
            "again.</Message><Resource>/b/k</Resource></Error>");
  EXPECT_NE(logs.All().find("\"message\":\"Internal error\",\"error\":\"upstream: connection refused\","
                            "\"path\":\"/b/k\""),
            std::string::npos)
      << logs.All();
}

}  // namespace
}  // namespace kav::s3err
