// The gateway's embedded cache node, as start-up opens it and shutdown closes it.
//
// With the cache enabled the node needs both AWS variables while cluster RPC authentication is on
// (its token is derived from them, so every node of a cluster derives the same one); then it opens
// its store (and, in cluster mode, its coordinator), starts its RPC server, and waits at most 30 s
// for the ring to make it active. With the cache disabled nothing of it is built. The cache client
// is the one thing the caching proxy gets from here.
//
// Open and Close run on the main task and block (storage, network). The client itself is
// thread-safe and shared with the cached-object layer.
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "cache/cache.h"
#include "config/config.h"
#include "quarn/embedded/client.h"

namespace kav::startup {

// How long start-up waits for a cluster node to become active in the ring.
inline constexpr std::chrono::seconds kClusterReadyTimeout{30};

class EmbeddedCache {
 public:
  // Opens the node for `cache`, or returns nullptr after logging "Cache disabled, running in
  // pass-through mode" when the cache is disabled. Every failure is a fatal record. The readiness
  // wait ends early when `root` ends.
  static std::unique_ptr<EmbeddedCache> Open(const config::CacheConfig& cache, const ContextPtr& root);

  // The cached-object layer over this node's cache client, with the settings of `cache`.
  cache::Cache ObjectCache(const config::CacheConfig& cache) const;

  // Closes the RPC server (gracefully), the coordinator and the storage engine, in this order.
  // Call only once no request can reach the cache any more. Errors are ignored. Idempotent.
  void Close();

 private:
  explicit EmbeddedCache(std::shared_ptr<quarn::embedded::Client> client) : client_(std::move(client)) {}

  const std::shared_ptr<quarn::embedded::Client> client_;
};

}  // namespace kav::startup
