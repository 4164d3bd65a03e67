// The YAML form of the configuration: sections at the top level, settings under them.
//
// Stateless and thread-safe; nothing blocks.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace kav::config {

// Reads `text` into a Config that holds only what the text sets (no defaults). Unknown keys are
// ignored; a missing or null setting stays zero. Fails on malformed YAML ("yaml: line N, column M:
// ...") and on a value of the wrong type, naming the setting: `cache.ttl (line 4): expected a
// duration such as 10m or 1h30m, got "30"`. Durations must be duration texts, a bare number is
// refused.
Result<Config> ParseYaml(std::string_view text);

}  // namespace kav::config
