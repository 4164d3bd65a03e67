// Parsing of the dates that S3 clients put on requests.
// Free functions; thread-safe, non-blocking.
#pragma once

#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace kav::auth {

// Reads `text` as, in this order: the SigV4 timestamp "20240305T102030Z" (UTC); an HTTP date with
// a zone name, "Tue, 05 Mar 2024 10:20:30 GMT" (GMT or UTC); the same with a numeric offset,
// "Tue, 05 Mar 2024 12:20:30 +0200". The result is the instant the text names. Fails with
// "unrecognized date format: <text>".
Result<Clock::TimePoint> ParseHTTPDate(std::string_view text);

// Reads only the SigV4 timestamp form "20240305T102030Z"; fails as ParseHTTPDate does.
Result<Clock::TimePoint> ParseAmzDate(std::string_view text);

}  // namespace kav::auth
