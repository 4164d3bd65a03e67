// The gateway's embedded cache node, as start-up opens it and shutdown closes it.
//
// With the cache enabled the node needs both AWS variables while cluster RPC authentication is on
// (its token is derived from them), then opens its storage, starts its RPC server and waits (at
// most 30 s) for the ring; with the cache disabled nothing of it is built. The cache client is the
// one thing the caching proxy gets from here.
//
// This build has no embedded cache node yet: an enabled cache ends start-up with the fatal record
// "Failed to initialize embedded cache", after the authentication checks, so a configuration that
// asks for a cache never runs without one unnoticed. Run with the cache disabled meanwhile.
//
// Open and Close run on the main task and block (storage, network).
#pragma once

#include <memory>

#include "cache/cache.h"
#include "config/config.h"
#include "quarn/embedded/cache_client.h"

namespace kav::startup {

class EmbeddedCache {
 public:
  // Opens the node for `cache`, or returns nullptr after logging "Cache disabled, running in
  // pass-through mode" when the cache is disabled. Every failure is a fatal record.
  static std::unique_ptr<EmbeddedCache> Open(const config::CacheConfig& cache);

  // The cached-object layer over this node's cache client, with the settings of `cache`.
  cache::Cache ObjectCache(const config::CacheConfig& cache) const;

  // Closes the RPC server (gracefully), the coordinator and the storage engine, in this order.
  // Call only once no request can reach the cache any more. Idempotent.
  void Close();

 private:
  explicit EmbeddedCache(std::shared_ptr<quarn::embedded::CacheClient> client) : client_(std::move(client)) {}

  const std::shared_ptr<quarn::embedded::CacheClient> client_;
};

}  // namespace kav::startup
