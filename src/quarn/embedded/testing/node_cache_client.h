// The CacheClient of one test node (quarn/server/testing/node_testing.h): the calls a gateway makes
// go to that node's operations, as the embedded client's go to its own, so a test can put the
// gateway in front of a cluster whose nodes, ring and links it controls (an owner that stops
// answering, a relay). Thread-safe as the operations are. For tests only (header-only).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/embedded/cache_client.h"
#include "quarn/embedded/context_reader.h"
#include "quarn/server/operations/operations.h"

namespace quarn::embedded::testing {

class NodeCacheClient final : public CacheClient {
 public:
  // `ops` must outlive this client.
  explicit NodeCacheClient(server::Operations& ops) : ops_(ops) {}

  kav::Result<std::optional<std::string>> Get(const kav::Context& ctx, std::string_view key) override {
    return ops_.GetBytes(ctx, key);
  }
  kav::Result<common::LinkedValues> GetLinked(const kav::Context& ctx, std::string_view key,
                                              common::LinkedKeys& next) override {
    return ops_.GetLinked(ctx, key, next);
  }
  kav::Result<std::unique_ptr<kav::Reader>> GetStream(const kav::Context& ctx, std::string_view key) override {
    return ops_.Get(ctx, key, 0, std::nullopt);
  }
  kav::Result<std::unique_ptr<kav::Reader>> GetRangeStream(const kav::Context& ctx, std::string_view key,
                                                           int64_t start, std::optional<int64_t> end) override {
    return ops_.Get(ctx, key, start, end);
  }
  kav::Result<void> Put(const kav::Context& ctx, std::string_view key, std::string_view value,
                        int64_t ttl_seconds) override {
    return ops_.PutBytes(ctx, key, value, ttl_seconds);
  }
  kav::Result<void> PutStream(const kav::Context& ctx, std::string_view key, kav::Reader& value,
                              int64_t ttl_seconds) override {
    ContextReader body(ctx, value);
    return ops_.Put(ctx, key, body, ttl_seconds);
  }
  kav::Result<void> PutInvalidation(const kav::Context& ctx, std::string_view key, std::string_view value,
                                    int64_t ttl_seconds) override {
    return ops_.Invalidate(ctx, router::Invalidation{std::string(key), std::string(value), ttl_seconds});
  }
  kav::Result<void> Delete(const kav::Context& ctx, std::string_view key) override {
    return ops_.Invalidate(ctx, router::Invalidation{std::string(key), std::nullopt, 0});
  }

 private:
  server::Operations& ops_;
};

}  // namespace quarn::embedded::testing
