// Decimal integers as configuration texts write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kav::config {

// A decimal number with an optional sign ("+5", "-12", "0"), nothing else: no blanks, no
// underscores, no base prefix. Nothing when the text is not such a number or overflows 64 bits.
std::optional<int64_t> ParseDecimalInt64(std::string_view text);

}  // namespace kav::config
