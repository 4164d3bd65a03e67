// Test helper: the cache on a real embedded cache node (RocksDB, raw files, segments) in a
// temporary directory that goes away with this object. The node closes when the last copy of the
// cache (a Service holds one) is dropped, so this must outlive every holder.
// For tests only (header-only). Thread-safe as the cache is.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"
#include "cache/cache.h"
#include "quarn/embedded/client.h"
#include "quarn/storage/io/files_testing.h"

namespace kav::proxy::testing {

class TempCache {
 public:
  static Result<std::unique_ptr<TempCache>> Open() {
    auto opened = std::unique_ptr<TempCache>(new TempCache());
    quarn::embedded::Config node;
    node.disk_path = opened->dir_.Path();
    node.ttl = std::chrono::hours(1);
    node.node_id = "solo";
    KAV_ASSIGN_OR_RETURN(std::shared_ptr<quarn::embedded::Client> client, quarn::embedded::Client::New(node));
    opened->cache_.emplace(cache::Cache::NewCacheWithClient(std::move(client), nullptr));
    return opened;
  }

  const cache::Cache& cache() const { return *cache_; }

 private:
  TempCache() = default;

  quarn::storage::testing::TempDir dir_;
  std::optional<cache::Cache> cache_;
};

}  // namespace kav::proxy::testing
