#include "cmd/kav/embedded_cache.h"

#include "auth/rpc_token.h"
#include "base/log.h"
#include "cmd/kav/credentials.h"

namespace kav::startup {

std::unique_ptr<EmbeddedCache> EmbeddedCache::Open(const config::CacheConfig& cache) {
  if (!cache.IsEnabled()) {
    log::Info("Cache disabled, running in pass-through mode");
    return nullptr;
  }
  log::Info("Initializing embedded cache", {{"node_id", cache.node_id},
                                            {"disk_path", cache.disk_path},
                                            {"seed_nodes", cache.seed_nodes},
                                            {"grpc_auth", cache.IsGRPCAuthEnabled()}});
  std::string grpc_token;
  if (cache.IsGRPCAuthEnabled()) {
    // Required in re-signing mode as well: every node derives the same token from the same pair.
    const AwsKeyPair keys = AwsKeysFromEnvironment();
    if (!keys.Complete()) {
      log::Fatal(
          "Cache gRPC auth requires AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (set "
          "KAV_CACHE_GRPC_AUTH=false to disable)");
    }
    grpc_token = auth::DeriveGRPCAuthToken(keys.access_key, keys.secret_key);
    log::Info("Cache gRPC auth enabled");
  }
  // The node's settings are filled from `cache` and `grpc_token` here, the node is opened, its RPC
  // server started and the ring waited for, once the embedded cache node is part of the build.
  log::Fatal("Failed to initialize embedded cache",
             {{"error", "the embedded cache node is not part of this build; disable the cache"}});
}

cache::Cache EmbeddedCache::ObjectCache(const config::CacheConfig& cache) const {
  return cache::Cache::NewCacheWithClient(client_, &cache);
}

void EmbeddedCache::Close() {}

}  // namespace kav::startup
