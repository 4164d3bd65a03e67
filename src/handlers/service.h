// The proxy operations behind the S3 routes, as the front end sees them.
//
// Each operation answers one request through the response writer and returns an error only when it
// could not; the front end turns an error returned before anything was written into an S3 XML
// error reply (an AuthError payload into its mapped code, anything else into "InternalError") and
// only logs one returned later. Implementations must be safe for concurrent calls from many
// connection tasks; each call runs on its request's task and may block on the upstream and on the
// request body. The request's context ends when the client goes away or the server stops.
#pragma once

#include <string>

#include "base/error.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace kav::handlers {

class Service {
 public:
  virtual ~Service() = default;

  virtual Result<void> HandleGetObject(http::ResponseWriter& w, http::Request& r) = 0;
  virtual Result<void> HandleHeadObject(http::ResponseWriter& w, http::Request& r) = 0;
  virtual Result<void> HandlePutObject(http::ResponseWriter& w, http::Request& r) = 0;
  virtual Result<void> HandleDeleteObject(http::ResponseWriter& w, http::Request& r) = 0;
  // A PUT with a non-empty X-Amz-Copy-Source.
  virtual Result<void> HandleCopyObject(http::ResponseWriter& w, http::Request& r) = 0;
  // POST /{bucket}?delete (multi-object delete).
  virtual Result<void> HandleDeleteObjects(http::ResponseWriter& w, http::Request& r) = 0;
  // POST /{bucket}/{key}?uploadId=... without a partNumber.
  virtual Result<void> HandleCompleteMultipartUpload(http::ResponseWriter& w, http::Request& r) = 0;
  // Every other S3 operation: forwarded unchanged.
  virtual Result<void> HandlePassthrough(http::ResponseWriter& w, http::Request& r) = 0;

  // The configured upstream region, which the front end answers bucket-location requests with.
  virtual std::string GetRegion() const = 0;
};

}  // namespace kav::handlers
