// Small reads of an upstream answer that the proxy operations share (the request's own parts are in
// request_parts.h).
// Free functions; thread-safe; never block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "http/headers.h"
#include "proxy/request_parts.h"

namespace kav::proxy {

// The total size after the last "/" of a Content-Range value ("bytes 0-99/1234" gives 1234); 0
// when there is none, it is "*", or it does not parse.
int64_t ExtractTotalSizeFromContentRange(std::string_view content_range);

// The body length an answer declares in Content-Length; nothing when it declares none, or one that
// is no plain decimal.
std::optional<int64_t> DeclaredContentLength(const http::Headers& headers);

// A 2xx status: the upstream did what was asked.
inline bool IsSuccessStatus(int status) { return status >= 200 && status <= 299; }

}  // namespace kav::proxy
