// The checks that run before a request reaches the proxy: the bucket name and the declared length
// of an upload. Each returns true when the request may go on; when it returns false it has written
// the S3 error reply ("InvalidBucketName", "MissingContentLength" or "BadContentLength").
// Thread-safe (no state). The writers block while the reply is sent.
#pragma once

#include <optional>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"

namespace kav::handlers {

// Why `bucket` is not a valid name (the debug message), or nothing when it is.
std::optional<std::string_view> BucketNameProblem(std::string_view bucket);

bool ValidateBucketName(http::ResponseWriter& w, const http::Request& r, std::string_view bucket);

// The S3 error code for the declared upload length of `r`, or nothing when it is acceptable.
std::optional<std::string_view> ContentLengthProblem(const http::Request& r);

bool ValidateContentLength(http::ResponseWriter& w, const http::Request& r);

}  // namespace kav::handlers
