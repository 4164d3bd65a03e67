// The key/value logger through which the gossip and ring facilities write their records: a list of
// alternating keys and values of mixed types, turned into one structured record by the bridge
// (log_adapter.h). It lives beside the replicated store's interface because both facilities that
// sit on the store log through it, and neither may depend on the other.
// Implementations are thread-safe and stateless.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quarn::kv {

// A value that renders itself as text (an address, a state, a duration).
struct TextRenderer {
  std::function<std::string()> render;
};

using KVArg = std::variant<std::string, const char*, bool, int, int64_t, uint64_t, double, kav::Error,
                           TextRenderer, nlohmann::json>;

class KVLogger {
 public:
  virtual ~KVLogger() = default;
  virtual kav::Result<void> Log(const std::vector<KVArg>& keyvals) const = 0;
};

// One record through `logger`: the level ("info", "warn", "error"; "debug" is never shown), the
// message under "msg", then `pairs` (alternating keys and values).
inline void LogRecord(const KVLogger& logger, std::string_view level, std::string_view msg,
                      std::initializer_list<KVArg> pairs = {}) {
  std::vector<KVArg> keyvals{"level", std::string(level), "msg", std::string(msg)};
  keyvals.insert(keyvals.end(), pairs);
  (void)logger.Log(keyvals);  // the bridge never fails
}

}  // namespace quarn::kv
