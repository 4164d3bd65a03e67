// Test helper: the cache on a real embedded cache node (RocksDB, raw files, segments) in a
// temporary directory that goes away with this object. The node closes when the last copy of the
// cache (a Service holds one) is dropped, so this must outlive every holder.
// For tests only (header-only). Thread-safe as the cache is.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/readers.h"
#include "cache/cache.h"
#include "quarn/embedded/client.h"
#include "quarn/storage/io/testing/files_testing.h"

namespace kav::proxy::testing {

class TempCache {
  struct Key {};  // only Open makes one

 public:
  explicit TempCache(Key /*only Open*/) {}

  // The node's data directory is `disk_path`, or by default a temporary one of its own; its disk
  // budget `max_disk_usage` bytes (0: none).
  static Result<std::unique_ptr<TempCache>> Open(std::string disk_path = {}, int64_t max_disk_usage = 0) {
    auto opened = std::make_unique<TempCache>(Key{});
    quarn::embedded::Config node;
    node.disk_path = disk_path.empty() ? opened->dir_.Path() : std::move(disk_path);
    node.max_disk_usage = max_disk_usage;
    node.ttl = std::chrono::hours(1);
    node.node_id = "solo";
    KAV_ASSIGN_OR_RETURN(opened->client_, quarn::embedded::Client::New(node));
    opened->cache_.emplace(cache::Cache::NewCacheWithClient(opened->client_, nullptr));
    return opened;
  }

  const cache::Cache& cache() const { return *cache_; }
  // The node itself, for tests that reach its store (quarn::embedded::ClientTestPeer).
  quarn::embedded::Client& client() const { return *client_; }

  // Stores `content` as the whole object bucket/key (status 200, ETag "\"<key>\"") with a fill
  // that starts now, as a GET's fill would.
  Result<void> StoreObject(std::string_view bucket, std::string_view key, const std::string& content) const {
    cache::CachedObjectMeta meta;
    meta.bucket = bucket;
    meta.key = key;
    meta.etag = "\"" + std::string(key) + "\"";
    meta.content_length = static_cast<int64_t>(content.size());
    meta.status_code = 200;
    BytesReader value(content);
    return cache_->PutWithMetaStreamTombstoneAware(*Background(), bucket, key, meta, value, 0, cache_->NowUnixNanos());
  }

 private:
  quarn::storage::testing::TempDir dir_;
  std::shared_ptr<quarn::embedded::Client> client_;
  std::optional<cache::Cache> cache_;
};

}  // namespace kav::proxy::testing
