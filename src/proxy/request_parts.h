// What the proxy reads off an S3 request before it decides where the request goes: the bucket and
// key of its path, and whether it carries credentials at all.
// Free functions; thread-safe, non-blocking.
#pragma once

#include <string>

#include "http/request.h"

namespace kav::proxy {

struct BucketKey {
  std::string bucket;  // empty for "/"
  std::string key;     // empty for a bucket-level request; may hold further "/"
};

// The decoded path without one leading "/", split at its first "/": bucket before, key after.
BucketKey ParseBucketKey(const http::Request& request);

// True for an anonymous request: no (or an empty) Authorization header, and no X-Amz-Credential
// query parameter or an empty first value of it.
bool HasNoAuthCredentials(const http::Request& request);

}  // namespace kav::proxy
