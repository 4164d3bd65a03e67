// Dropping every entry of a node's store: a cluster-mode node's entries of an earlier run, and the
// entries a node may no longer trust after it lost an invalidation (KeptInvalidations).
// Thread-safe as the store is; blocks on it.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "quarn/storage/storage.h"

namespace quarn::server {

// Deletes every key of `store`, page after page; the number of keys deleted. Stops at the first
// failure, or between two pages once `ctx` ended (what it deleted so far stays deleted).
kav::Result<int64_t> DropEveryEntry(const kav::Context& ctx, storage::Storage& store);

}  // namespace quarn::server
