/*
 * Builds S3 XML error documents and writes them as complete responses. WriteError takes the
 * message from the Lookup table and hands over to WriteErrorWithMessage, which builds the body
 * with BuildErrorReply and then sends headers, status and body in that order; WriteInternalError
 * logs the cause first.
 */
#include "s3err/error_reply.h"

#include <span>

#include "base/log.h"
#include "s3err/xml_escape.h"

namespace kav::s3err {
namespace {

// Only the text is escaped; the element name goes out raw, so callers pass fixed names only.
void AppendElement(std::string& out, std::string_view name, std::string_view text) {
  out += '<';
  out += name;
  out += '>';
  AppendXmlEscaped(out, text);
  out += "</";
  out += name;
  out += '>';
}

}  // namespace

ErrorReply BuildErrorReply(ErrorCode code, std::string_view message, std::string_view resource,
                           std::string_view request_id) {
  const ErrorInfo* info = Lookup(code);
  ErrorReply reply;
  reply.status = info ? info->http_status : kUnknownCodeStatus;
  std::string& body = reply.body;
  // Only a size hint: 128 covers the fixed markup, and escaping may still grow the body past it.
  body.reserve(128 + message.size() + resource.size() + request_id.size());
  body += "<Error>";
  AppendElement(body, "Code", code);
  AppendElement(body, "Message", message);
  if (!resource.empty()) AppendElement(body, "Resource", resource);
  if (!request_id.empty()) AppendElement(body, "RequestId", request_id);
  body += "</Error>";
  return reply;
}

void WriteError(http::ResponseWriter& w, const http::Request& r, ErrorCode code) {
  const ErrorInfo* info = Lookup(code);
  WriteErrorWithMessage(w, r, code, info ? info->message : kUnknownCodeMessage);
}

void WriteErrorWithMessage(http::ResponseWriter& w, const http::Request& r, ErrorCode code,
                           std::string_view message) {
  ErrorReply reply = BuildErrorReply(code, message, r.path, r.headers.Get("X-Request-ID"));
  log::Debug("S3 error response",
             {{"status", reply.status}, {"code", code}, {"message", message}, {"path", r.path}});
  w.Header().Set("Content-Type", std::string(kContentType));
  // Content-Length counts the finished body's bytes, so it is set after the body is built and
  // before WriteHeader sends the headers.
  w.Header().Set("Content-Length", std::to_string(reply.body.size()));
  w.WriteHeader(reply.status);
  // The status has already gone out, so a failed body write can only be logged.
  if (auto written = w.Write(std::span<const char>(reply.body.data(), reply.body.size())); !written) {
    log::Error("Failed to encode error response", {{"error", written.error()}});
  }
}

void WriteInternalError(http::ResponseWriter& w, const http::Request& r, const Error& error) {
  log::Error("Internal error", {{"error", error}, {"path", r.path}});
  WriteError(w, r, kInternalError);
}

}  // namespace kav::s3err
