// The replies the front end makes itself: health, metrics, and bucket location.
// Thread-safe (no state). Block while the reply is written.
#pragma once

#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"

namespace kav::handlers {

// 200 and the two-byte body "OK".
void ServeHealth(http::ResponseWriter& w, const http::Request& r);

// The Prometheus text exposition of the process-wide registry.
void ServeMetrics(http::ResponseWriter& w, const http::Request& r);

// 200, application/xml, the XML declaration directly followed by
// <LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/">region</LocationConstraint>.
void ServeBucketLocation(http::ResponseWriter& w, std::string_view region);

}  // namespace kav::handlers
