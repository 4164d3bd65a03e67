// Reading the dates of HTTP headers and SigV4 requests, on one fixed-width scanner. Callers differ
// in the forms they accept: a recipient of HTTP/1.1 dates (Last-Modified, If-Modified-Since) reads
// exactly the three forms HTTP defines, while a request's signing date may also be a SigV4
// timestamp or an RFC 1123 date with another zone. Each entry point below is one such set.
// Free functions; thread-safe; never block. Only the errors allocate.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace kav {

// The Unix seconds of `text` read as, in this order, an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37
// GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT"; years 69-99 are 19xx, 00-68
// 20xx) or the asctime form ("Sun Nov  6 08:49:37 1994"): the forms HTTP/1.1 recipients accept.
// Any four-digit year reads. Nothing when no form reads the whole text or the date does not exist.
std::optional<int64_t> ParseRfc9110Date(std::string_view text);

// Reads `text` as, in this order: the SigV4 timestamp "20240305T102030Z" (UTC); an HTTP date with
// a zone name, "Tue, 05 Mar 2024 10:20:30 GMT" (GMT or UTC); the same with a numeric offset,
// "Tue, 05 Mar 2024 12:20:30 +0200". The result is the instant the text names; dates outside the
// clock's range (years 1677 to 2262) are refused rather than wrapped. Fails with
// "unrecognized date format: <text>".
Result<Clock::TimePoint> ParseHTTPDate(std::string_view text);

// Reads only the SigV4 timestamp form "20240305T102030Z"; fails as ParseHTTPDate does.
Result<Clock::TimePoint> ParseAmzDate(std::string_view text);

}  // namespace kav
