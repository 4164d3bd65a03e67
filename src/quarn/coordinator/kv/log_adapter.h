// The bridge from the key/value logger of the gossip and ring facilities to the structured logger.
//
// Each Log call writes at most one record with the fixed message kLogAdapterLabel. A "level" pair
// picks the level and starts the record over ("debug" maps to trace, below every level the logger
// can be set to, so such records are never written; "info", "warn", "error" map to themselves; any
// other text to debug). Other pairs become fields by their value's type (a JSON value nested as a
// structured field, a self-rendering value as its text); an error goes to the standard "error"
// field. Malformed lists never fail and never lose the record: a key without a value and pairs
// whose key is not text are skipped.
// Stateless; thread-safe; one value serves every user (DefaultKVLogger).
#pragma once

#include "quarn/coordinator/kv/kv_logger.h"

namespace quarn::kv {

inline constexpr std::string_view kLogAdapterLabel = "[gossip-ring]";

class StructuredLogAdapter final : public KVLogger {
 public:
  kav::Result<void> Log(const std::vector<KVArg>& keyvals) const override;
};

// The bridge, for components that are handed no logger of their own.
const KVLogger& DefaultKVLogger();

}  // namespace quarn::kv
