/*
 * Opens the embedded cache node. NodeSettings copies the gateway's cache settings, and Open adds
 * the cluster key pair when gRPC auth is on. Open then creates the client, starts its RPC server
 * and waits for readiness, bounded by kClusterReadyTimeout and by the root context. ObjectCache
 * wraps the shared client for the object layer, and Close hands shutdown to the client.
 */
#include "cmd/kav/embedded_cache.h"

#include "base/log.h"
#include "cmd/kav/credentials.h"

namespace kav::startup {
namespace {

// The node's settings, field by field from the gateway's; everything else keeps the node's own
// defaults.
quarn::embedded::Config NodeSettings(const config::CacheConfig& cache) {
  quarn::embedded::Config settings;
  settings.disk_path = cache.disk_path;
  settings.ttl = cache.ttl;
  settings.max_disk_usage = cache.max_disk_usage_bytes;
  settings.node_id = cache.node_id;
  settings.cluster_addr = cache.cluster_addr;
  settings.grpc_addr = cache.grpc_addr;
  settings.advertise_addr = cache.advertise_addr;
  settings.seed_nodes = cache.seed_nodes;
  return settings;
}

}  // namespace

std::unique_ptr<EmbeddedCache> EmbeddedCache::Open(const config::CacheConfig& cache, const ContextPtr& root) {
  // A disabled cache yields nullptr, which the caller reads as pass-through mode.
  if (!cache.IsEnabled()) {
    log::Info("Cache disabled, running in pass-through mode");
    return nullptr;
  }
  log::Info("Initializing embedded cache", {{"node_id", cache.node_id},
                                            {"disk_path", cache.disk_path},
                                            {"seed_nodes", cache.seed_nodes},
                                            {"grpc_auth", cache.IsGRPCAuthEnabled()}});
  quarn::embedded::Config settings = NodeSettings(cache);
  if (cache.IsGRPCAuthEnabled()) {
    // Required in re-signing mode as well: every node derives the same token from the same pair.
    const AwsKeyPair keys = AwsKeysFromEnvironment();
    // Fatal here even though re-signing mode otherwise runs without credentials.
    if (!keys.Complete()) {
      log::Fatal(
          "Cache gRPC auth requires AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (set "
          "KAV_CACHE_GRPC_AUTH=false to disable)");
    }
    // The node derives its RPC token and gossip frame key from the pair.
    settings.cluster_auth = quarn::embedded::ClusterAuth{keys.access_key, keys.secret_key};
    log::Info("Cache gRPC auth enabled");
  }

  auto client = quarn::embedded::Client::New(std::move(settings));
  // Failure is fatal, so past this point the client always exists.
  if (!client) log::Fatal("Failed to initialize embedded cache", {{"error", client.error()}});
  std::unique_ptr<EmbeddedCache> opened(new EmbeddedCache(std::move(*client)));
  if (auto started = opened->client_->StartGRPCServer(); !started) {
    log::Fatal("Failed to start embedded cache gRPC server", {{"error", started.error()}});
  }
  ContextPtr ready_ctx = WithTimeout(root, kClusterReadyTimeout);
  // A failed or timed-out wait, including the root context ending, only warns; start-up goes on
  // with whatever nodes are connected.
  if (auto ready = opened->client_->WaitReady(*ready_ctx); !ready) {
    log::Warn("Embedded cache not fully ready, continuing anyway", {{"error", ready.error()}});
  }
  // Frees the timeout context as soon as the wait is over, instead of at the end of Open.
  ready_ctx.reset();
  log::Info("Embedded cache ready",
            {{"node_id", cache.node_id}, {"nodes", opened->client_->GetConnectedNodes()}});
  return opened;
}

cache::Cache EmbeddedCache::ObjectCache(const config::CacheConfig& cache) const {
  // Shares client_ with the returned cache and passes it a pointer to `cache`, not a copy.
  return cache::Cache::NewCacheWithClient(client_, &cache);
}

// The client's result is discarded, so Close reports no error.
void EmbeddedCache::Close() { (void)client_->Close(); }

}  // namespace kav::startup
