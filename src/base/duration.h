// Durations in Go's text grammar, as configuration files and logs use them:
// "300ms", "-1.5h", "2h45m", "24h0m0s". Units: ns, us (or µs/μs), ms, s, m, h.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kav {

using Duration = std::chrono::nanoseconds;

// Parses a signed sequence of decimal numbers, each with an optional fraction and a unit suffix.
// "0" alone needs no unit. Fails with `time: invalid duration "<text>"` (or a missing or unknown
// unit, or an overflow).
Result<Duration> ParseDuration(std::string_view text);

// Go's canonical form: "0s", "1.5s", "500ms", "1h30m0s", "24h0m0s".
std::string FormatDuration(Duration d);

}  // namespace kav
