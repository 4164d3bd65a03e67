// Reading HTTP dates in the three forms that HTTP/1.1 recipients accept.
// Free function; thread-safe; never blocks or allocates.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kav::cache {

// The Unix seconds of `text` read as, in this order, an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37
// GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT"; years 69-99 are 19xx, 00-68
// 20xx) or the asctime form ("Sun Nov  6 08:49:37 1994"). Nothing when no form reads the whole text
// or the date does not exist.
std::optional<int64_t> ParseHttpDate(std::string_view text);

}  // namespace kav::cache
