// Small reads of a client request (and of an answer status) that the proxy operations share.
// Free functions; thread-safe; never block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "http/request.h"

namespace kav::proxy {

struct BucketKey {
  std::string bucket;
  std::string key;  // may be empty, may contain "/"
};

// The decoded path without its leading "/", split at the first "/": "/b/x/y" gives (b, x/y); "/b"
// and "/b/" give (b, ""); "/" gives ("", "").
BucketKey ParseBucketKey(const http::Request& request);

// True for an anonymous request: no (or an empty) Authorization header and no (or an empty)
// X-Amz-Credential query parameter.
bool HasNoAuthCredentials(const http::Request& request);

// The total size after the last "/" of a Content-Range value ("bytes 0-99/1234" gives 1234); 0
// when there is none, it is "*", or it does not parse.
int64_t ExtractTotalSizeFromContentRange(std::string_view content_range);

// A 2xx status: the upstream did what was asked.
inline bool IsSuccessStatus(int status) { return status >= 200 && status <= 299; }

}  // namespace kav::proxy
