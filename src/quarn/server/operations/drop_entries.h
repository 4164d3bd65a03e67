// Dropping every entry of a node's store: a cluster-mode node's entries of an earlier run, and the
// entries a node may no longer trust after it lost an invalidation (KeptInvalidations).
// Thread-safe as the store is; blocks on it.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "quarn/storage/storage.h"

namespace quarn::server {

// Deletes every key of `store`, page after page; the number of keys deleted. Stops at the first
// failure (what it deleted so far stays deleted).
kav::Result<int64_t> DropEveryEntry(storage::Storage& store);

}  // namespace quarn::server
