// Whether a GET's query string asks for the stored object itself: every parameter is one of a
// presigned URL's ("X-Amz-" in any case) or the operation marker SDKs add ("x-id"). A version, a
// part or a response override asks for other bytes or headers than a cache entry holds.
//
// Reads the raw query in place, as http::ParseQueryLenient would split and decode it (pairs on
// "&", the name up to the first "=", "+" as a space; a pair with a ";" or a bad escape in its name
// or value is no parameter), without building the parameter map: it runs on every cache hit.
//
// Pure function; thread-safe.
#pragma once

#include <string_view>

namespace kav::proxy {

bool QueryNamesOnlyObject(std::string_view raw_query);

}  // namespace kav::proxy
