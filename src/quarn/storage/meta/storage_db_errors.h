// Turns a failure of the metadata database into the store's error for an operation.
#pragma once

#include <string_view>

#include "base/error.h"

namespace quarn::storage {

// By RocksDB's status: no space -> kind 2 (full), a refusal for a background error the database
// resumes from (soft or hard severity) -> the retryable kind 4, then not found -> kind 0,
// corruption -> 3, I/O -> 5, anything else -> 4. ErrStorageClosed passes through unchanged
// (retrying cannot help).
kav::Error MapRocksDBError(std::string_view op, std::string_view key, const kav::Error& err);

}  // namespace quarn::storage
