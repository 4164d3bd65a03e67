// The key/value logger through which the gossip and ring facilities write their records: a list of
// alternating keys and values of mixed types, turned into one structured record by the bridge
// (log_adapter.h).
// Implementations are thread-safe and stateless.
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quarn::gossip {

// A value that renders itself as text (an address, a state, a duration).
struct TextRenderer {
  std::function<std::string()> render;
};

using KVArg = std::variant<std::string, const char*, bool, int, int64_t, double, kav::Error,
                           TextRenderer, nlohmann::json>;

class KVLogger {
 public:
  virtual ~KVLogger() = default;
  virtual kav::Result<void> Log(const std::vector<KVArg>& keyvals) const = 0;
};

}  // namespace quarn::gossip
