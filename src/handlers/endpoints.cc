/*
 * Writes the replies the front end answers itself, each with status 200. Health logs a failed
 * write at debug level, while metrics and location discard the write result. The location reply
 * XML-escapes the region before embedding it.
 */
#include "handlers/endpoints.h"

#include <string>

#include "base/log.h"
#include "base/metrics/registry.h"
#include "s3err/xml_escape.h"

namespace kav::handlers {

void ServeHealth(http::ResponseWriter& w, const http::Request&) {
  w.WriteHeader(200);
  if (auto wrote = w.WriteString("OK"); !wrote) {
    log::Debug("Failed to write health response", {{"error", wrote.error()}});
  }
}

void ServeMetrics(http::ResponseWriter& w, const http::Request&) {
  std::string text = metrics::RenderText();
  w.Header().Set("Content-Type", metrics::kTextContentType);
  // Declared from the rendered text and set before WriteHeader, because headers go out with the
  // status.
  w.Header().Set("Content-Length", std::to_string(text.size()));
  w.WriteHeader(200);
  (void)w.WriteString(text);
}

void ServeBucketLocation(http::ResponseWriter& w, std::string_view region) {
  std::string body =
      R"(<?xml version="1.0" encoding="UTF-8"?><LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)";
  s3err::AppendXmlEscaped(body, region);
  body += "</LocationConstraint>";
  w.Header().Set("Content-Type", "application/xml");
  w.WriteHeader(200);
  (void)w.WriteString(body);
}

}  // namespace kav::handlers
