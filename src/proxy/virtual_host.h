// Virtual-host addressing of the upstream: the bucket as the first label of the upstream's host
// instead of the first segment of the path. Transparent mode sends anonymous requests this way
// where the upstream host can take the label (a name, not an IP address or "localhost").
// Free functions; thread-safe, non-blocking.
#pragma once

#include <string>
#include <string_view>

namespace kav::proxy {

// False when `endpoint` does not parse as a URL, when its host (without port and IPv6 brackets) is
// empty, an IPv4 or IPv6 address, or exactly "localhost"; true otherwise.
bool SupportsVHost(std::string_view endpoint);

// Whether `bucket` can be the first host label for `endpoint`: not empty, and without "." when the
// endpoint is https, since a host with one more label does not match the upstream's wildcard
// certificate (S3 clients fall back to path style for such buckets too).
bool BucketFitsVHost(std::string_view endpoint, std::string_view bucket);

// `endpoint` with `bucket` + "." put before its host (the port kept); `endpoint` unchanged when the
// bucket is empty or the endpoint does not parse.
std::string VHostEndpoint(std::string_view endpoint, std::string_view bucket);

// `path` without a leading "/" + bucket segment: "/b" gives "/", "/b/k" gives "/k"; a path whose
// first segment is not exactly the bucket, or an empty bucket, leaves it unchanged.
std::string RemoveBucketPrefix(std::string_view path, std::string_view bucket);

}  // namespace kav::proxy
