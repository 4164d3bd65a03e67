// S3 XML error replies written by the gateway itself (upstream errors pass through untouched).
//
// The functions are thread-safe. The writers block while the response writer sends, cannot fail
// towards their caller (a write failure is only logged), and must be called before anything of the
// response was written.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "s3err/error_codes.h"

namespace kav::s3err {

inline constexpr std::string_view kContentType = "application/xml";

// A reply as a value: its status and the XML document.
struct ErrorReply {
  int status = 0;
  std::string body;
};

// The reply for `code` with `message`: the table's status (500 for a code outside it) and
// <Error><Code/><Message/><Resource/><RequestId/></Error> on one line, without an XML declaration;
// Resource and RequestId are left out when empty.
ErrorReply BuildErrorReply(ErrorCode code, std::string_view message, std::string_view resource,
                           std::string_view request_id);

// Writes the reply for `code` with the table's message ("Internal Server Error" outside it).
void WriteError(http::ResponseWriter& w, const http::Request& r, ErrorCode code);

// Writes the reply for `code` with `message`; Resource is the request path, RequestId the
// X-Request-ID header.
void WriteErrorWithMessage(http::ResponseWriter& w, const http::Request& r, ErrorCode code,
                           std::string_view message);

// Logs `error` and writes "InternalError" (500).
void WriteInternalError(http::ResponseWriter& w, const http::Request& r, const Error& error);

}  // namespace kav::s3err
