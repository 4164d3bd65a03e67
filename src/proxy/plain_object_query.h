// Whether a GET's query asks for the stored object itself: every parameter is one of a presigned
// URL's ("X-Amz-" in any case) or the operation marker SDKs add ("x-id"). A version, a part or a
// response override asks for other bytes or headers than a cache entry holds.
//
// Reads the request's one parse of its query (the server parses it before the handler runs), so a
// cache hit decodes nothing again. Pure function; thread-safe.
#pragma once

#include "http/request.h"

namespace kav::proxy {

bool QueryNamesOnlyObject(const http::QueryValues& query);

}  // namespace kav::proxy
